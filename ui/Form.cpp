/*
 * Keeps a window's state and links it to the backend, the application and the platform's message
 * dispatch. Construction registers a handle whose messages go to Dispatch, which looks up the
 * handler by number and runs it guarded. Showing and closing update the flags first and then
 * notify the backend, so handlers that call back in find the new state.
 */
#include "ui/Form.h"

#include "ui/Application.h"
#include "ui/Backend.h"
#include "ui/Label.h"

namespace ui {

Form::Form(Application& app) : app_(app) {
  // Gives the form a font of its own, which ends the parent lookup for controls without one.
  SetFont(ui::Font{});
  // Controls start visible; a form stays hidden until ShowForm.
  SetVisible(false);
  handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) { Dispatch(m); });
  app_.GetBackend().FormCreated(*this);
}

// Runs before the members are destroyed, so the callback holding `this` is gone while the handler
// map still exists.
Form::~Form() { platform::UnregisterWindow(handle_); }

void Form::SetCaption(std::string caption) {
  if (caption == caption_) return;
  caption_ = std::move(caption);
  Changed(Property::Caption);
}

void Form::SetBorderStyle(ui::BorderStyle style) {
  if (style == border_) return;
  border_ = style;
  Changed(Property::Geometry);
}

void Form::SetPosition(FormPosition position) {
  if (position == position_) return;
  position_ = position;
  Changed(Property::Geometry);
}

void Form::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Changed(Property::Color);
}

void Form::SetDoubleBuffered(bool on) {
  if (on == doubleBuffered_) return;
  doubleBuffered_ = on;
  Changed(Property::Color);
}

void Form::SetActiveControl(Control* control) {
  if (control == activeControl_) return;
  activeControl_ = control;
  Changed(Property::Default);
}

void Form::ShowForm() {
  closed_ = false;
  SetVisible(true);
  app_.GetBackend().FormShown(*this);
  if (!shown_) {
    // Set before OnShow runs, so a handler calling ShowForm again does not start it twice.
    shown_ = true;
    if (OnShow) app_.Guard([&] { OnShow(*this); });
  }
}

void Form::Close() {
  // Makes a repeated or nested Close harmless; ShowForm clears the flag, so a reopened form can be
  // closed again.
  if (closed_) return;
  closed_ = true;
  SetVisible(false);
  app_.GetBackend().FormClosed(*this);
  app_.FormClosed(*this);
}

void Form::BringToFront() { app_.GetBackend().FormToFront(*this); }

Timer& Form::AddTimer(std::string name) {
  timers_.push_back(std::make_unique<Timer>(*this, std::move(name)));
  return *timers_.back();
}

std::vector<Timer*> Form::Timers() const {
  std::vector<Timer*> out;
  for (auto& t : timers_) out.push_back(t.get());
  return out;
}

void Form::OnMessage(std::uint32_t msg, MessageHandler handler) {
  // An empty handler removes the entry, so Dispatch never finds one it cannot call.
  if (handler)
    messageHandlers_[msg] = std::move(handler);
  else
    messageHandlers_.erase(msg);
}

void Form::Dispatch(const platform::WindowMessage& message) {
  auto it = messageHandlers_.find(message.Msg);
  if (it == messageHandlers_.end()) return;
  // A copy: the handler may replace itself while it runs.
  MessageHandler handler = it->second;
  app_.Guard([&] { handler(message); });
}

void Form::ReportProgress(std::int64_t done, std::int64_t total, const std::string& text) {
  app_.GetBackend().ProgressChanged(*this, done, total, text);
}

void Form::ReachedFinalState(FinalState state, std::optional<std::string> text) {
  // A given text wins even when empty; the label's caption is read only when no text was passed.
  std::string t = text ? *text : (statusLabel_ ? statusLabel_->Caption() : std::string());
  app_.ReachFinalState(*this, state, t);
}

}  // namespace ui
