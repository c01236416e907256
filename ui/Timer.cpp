/*
 * Keeps a timer's due time on the backend's clock. A real change of interval or enabled state
 * restarts the full wait and tells the application.
 */
#include "ui/Timer.h"

#include "ui/Application.h"
#include "ui/Backend.h"
#include "ui/Form.h"

namespace ui {

Timer::Timer(Form& owner, std::string name) : owner_(owner), name_(std::move(name)) { Reschedule(); }

Timer::~Timer() = default;

void Timer::SetInterval(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  // Setting the same interval again must not postpone a tick already waited for.
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  Reschedule();
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Reschedule();
}

void Timer::Reschedule() {
  Application& app = owner_.GetApplication();
  due_ = app.GetBackend().Now() + std::chrono::milliseconds(interval_);
  app.TimersChanged();
}

}  // namespace ui
