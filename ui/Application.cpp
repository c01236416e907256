/*
 * Ties forms, timers, posted messages and dialogs to a backend that supplies the loop. Run hands
 * control to the backend, whose loop calls back into the dispatch and timer methods here. A
 * request to quit is only a flag plus a Wake, and modalDepth_ keeps nested dialog loops working
 * while that flag is set. Create and timer handlers run through Guard, which turns an exception
 * into an error dialog.
 */
#include "ui/Application.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/Log.h"
#include "platform/WindowMessages.h"
#include "ui/Backend.h"
#include "ui/Label.h"

namespace ui {

namespace {
Application* g_current = nullptr;
}

Application::Application(Backend& backend) : backend_(backend) {
  // Checked before anything is stored, so a rejected second instance leaves the first one current;
  // its destructor never runs.
  if (g_current) throw std::logic_error("only one Application may exist at a time");
  g_current = this;
  backend_.Attached(*this);
  engine::SetAppControl(this);
}

Application::~Application() {
  // Forms go first, while the backend is still attached and Current() still answers, because
  // destroying them may call back into either.
  forms_.clear();
  engine::SetAppControl(nullptr);
  backend_.Detached(*this);
  g_current = nullptr;
}

Application* Application::Current() { return g_current; }

void Application::SetTitle(std::string title) { title_ = std::move(title); }

std::vector<Form*> Application::Forms() const {
  std::vector<Form*> out;
  for (auto& f : forms_) out.push_back(f.get());
  return out;
}

void Application::AdoptForm(std::unique_ptr<Form> form) {
  Form& ref = *form;
  forms_.push_back(std::move(form));
  // Timers made in the form's constructor were not yet reachable through forms_, so the backend is
  // told to look again now.
  TimersChanged();
  if (ref.OnCreate) Guard([&] { ref.OnCreate(ref); });
}

void Application::FormClosed(Form& form) {
  // The closed form stays in forms_, so MainForm() does not move on to the next form and ExitCode
  // can still read its status label.
  if (&form == MainForm()) {
    mainFormClosed_ = true;
    backend_.Wake();
  }
}

void Application::ShowMainForm() {
  Form* main = MainForm();
  if (main && !main->WasShown() && !main->IsClosed()) main->ShowForm();
}

int Application::Run() { return backend_.Run(*this); }

void Application::Terminate() {
  terminateRequested_ = true;
  backend_.Wake();
}

bool Application::ShouldQuit() const { return terminateRequested_ || mainFormClosed_; }

void Application::ShowMessage(const std::string& text) {
  DialogRequest request;
  request.Kind = DialogKind::Message;
  request.Caption = title_;
  request.Text = text;
  ShowDialog(request);
}

DialogButton Application::ShowDialog(const DialogRequest& request) {
  DialogButton answer;
  {
    ModalScope modal(*this);
    answer = backend_.ShowDialog(*this, request);
  }
  // A quit requested during the dialog may have woken only the nested loop. Once the scope above
  // has brought the depth back to 0, the outer loop needs its own wake.
  if (modalDepth_ == 0 && ShouldQuit()) backend_.Wake();
  return answer;
}

bool Application::AskYesNoWarning(const std::string& text, DialogButton defaultButton) {
  DialogRequest request;
  request.Kind = DialogKind::Warning;
  request.Caption = "Warning";
  request.Text = text;
  request.Buttons = {DialogButton::Yes, DialogButton::No};
  request.DefaultButton = defaultButton == DialogButton::No ? DialogButton::No : DialogButton::Yes;
  return ShowDialog(request) == DialogButton::Yes;
}

void Application::HandleException(std::exception_ptr error) noexcept {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown exception";
  }
  ShowException(message);
}

void Application::ShowException(const std::string& message) noexcept {
  try {
    DialogRequest request;
    request.Kind = DialogKind::Error;
    request.Caption = title_;
    request.Text = message;
    ShowDialog(request);
  } catch (...) {
    std::fputs(("Error: " + message + "\n").c_str(), stderr);
  }
}

void Application::Log(const std::string& line) noexcept {
  try {
    if (logSink_)
      logSink_(line);
    else
      engine::addToLog(line);
  } catch (...) {
    // The log is a witness, never a reason to stop.
  }
}

// The first source that has a value wins: after SetExitCode(3), even a Success final state gives
// 3.
int Application::ExitCode() const {
  if (exitCode_) return *exitCode_;
  if (finalState_) return finalState_->State == FinalState::Success ? 0 : 1;
  Form* main = MainForm();
  Label* status = main ? main->StatusLabel() : nullptr;
  if (status && status->Visible() && status->FontColor() == clRed) return 1;
  return 0;
}

void Application::ReachFinalState(Form& form, FinalState state, const std::string& text) {
  finalState_ = FinalStateRecord{state, text};
  backend_.FinalStateReached(form, state, text);
}

// The quit test is repeated before each message, so outside a dialog the messages after a
// Terminate stay in the queue.
std::size_t Application::DispatchPostedMessages() {
  std::size_t n = 0;
  while ((modalDepth_ > 0 || !ShouldQuit()) && platform::DispatchOnePostedMessage()) ++n;
  return n;
}

std::size_t Application::FireDueTimers() {
  // Due timers are collected before any handler runs, since a handler may create a form and so
  // invalidate an iteration over forms_.
  std::vector<Timer*> due;
  auto now = backend_.Now();
  for (auto& form : forms_)
    for (Timer* t : form->Timers())
      if (t->Scheduled() && t->Due() <= now) due.push_back(t);
  // Stable, so timers due at the same moment run in form order, then in timer order.
  std::stable_sort(due.begin(), due.end(), [](Timer* a, Timer* b) { return a->Due() < b->Due(); });
  std::size_t n = 0;
  for (Timer* t : due) {
    if (modalDepth_ == 0 && ShouldQuit()) break;
    // An earlier tick may have switched this one off or moved it.
    if (!t->Scheduled() || t->Due() > now) continue;
    // Moved on before the handler, so a nested dialog loop inside it does not see the same tick as
    // still due. Counting from now drops missed ticks: due at 100 with interval 50 and now 230, it
    // runs once and is next due at 280.
    t->SetDue(now + std::chrono::milliseconds(t->Interval()));
    ++n;
    if (t->OnTimer) Guard([&] { t->OnTimer(*t); });
  }
  return n;
}

// The result is a point on the backend's clock, not a delay, and may already be past.
std::optional<std::chrono::milliseconds> Application::NextTimerDue() const {
  std::optional<std::chrono::milliseconds> next;
  for (auto& form : forms_)
    for (Timer* t : form->Timers())
      if (t->Scheduled() && (!next || t->Due() < *next)) next = t->Due();
  return next;
}

void Application::TimersChanged() { backend_.TimersChanged(); }

}  // namespace ui
