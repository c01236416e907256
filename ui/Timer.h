// Timer: runs OnTimer every Interval milliseconds while Enabled, on the GUI
// thread, from the application's message loop (also from a modal dialog's nested
// loop). The first tick comes one interval after the timer is enabled (or after
// its interval changes); a tick that comes late does not pile up: the next one is
// due one interval after it ran. Timers belong to a form: form.AddTimer("Timer1").
// A timer may disable itself or change its interval inside OnTimer.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ui {

class Application;
class Form;

class Timer {
 public:
  using Handler = std::function<void(Timer& sender)>;

  explicit Timer(Form& owner, std::string name = {});
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const std::string& Name() const { return name_; }
  int Interval() const { return interval_; }
  void SetInterval(int milliseconds);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  Handler OnTimer;

  Form& Owner() const { return owner_; }

  // The scheduler of Application only.
  std::chrono::milliseconds Due() const { return due_; }
  void SetDue(std::chrono::milliseconds due) { due_ = due; }
  bool Scheduled() const { return enabled_ && interval_ > 0; }

 private:
  void Reschedule();

  Form& owner_;
  std::string name_;
  int interval_ = 1000;
  bool enabled_ = true;
  std::chrono::milliseconds due_{0};
};

}  // namespace ui
