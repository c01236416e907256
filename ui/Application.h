// Application: the program's one application object. It owns the forms, knows
// the title and the main form (the first form created), runs the message loop of
// its backend, and is the engine's AppControl (installed with
// engine::SetAppControl for its lifetime).
//
// Typical program entry:
//
//   auto backend = ui::CreateBackendFromEnvironment(argc, argv);  // ui/RunApplication.h
//   ui::Application app(*backend);
//   app.SetTitle("Velmoran");
//   app.CreateForm<TfrmMainFrame>();   // constructor builds the components, then OnCreate
//   return app.Run();                  // shows the main form (OnShow), loops, exit code
//
// Contract:
// - Terminate() is queued: it takes effect when control returns to the
//   outermost message loop (no handler running, no modal dialog open); the
//   caller's remaining statements still run first.
// - Run() returns when termination was requested or the main form was closed.
//   Its result is the exit code: the one given to SetExitCode or by a form's
//   final state when there was one; otherwise 1 when the main form's status label
//   is visible and red (the program ended on an error text), else 0.
// - Guard() runs a handler; an exception escaping it is shown in the standard
//   error box (Error dialog, captioned with the title, the exception's message as
//   text) and the loop goes on.
// - Everything runs on the GUI thread; other threads only post window messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/AppControl.h"
#include "ui/Dialogs.h"
#include "ui/Form.h"

namespace ui {

class Backend;

struct FinalStateRecord {
  FinalState State = FinalState::Success;
  std::string Text;
};

class Application : public engine::AppControl {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // Installs itself as engine::App() until destroyed. One at a time.
  explicit Application(Backend& backend);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application alive now, or null.
  static Application* Current();

  Backend& GetBackend() const { return backend_; }

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title);

  // Creates a form of class T (constructed as T(app, args...)), then runs its
  // OnCreate (guarded). The first form created is the main form.
  template <class T, class... Args>
  T& CreateForm(Args&&... args) {
    auto form = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T& ref = *form;
    AdoptForm(std::move(form));
    return ref;
  }
  Form* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }
  std::vector<Form*> Forms() const;

  // Shows the main form and runs the message loop; returns the exit code.
  int Run();

  // --- engine::AppControl
  void Terminate() override;
  // Modal box: the text and an OK button, captioned with the title, no icon.
  void ShowMessage(const std::string& text) override;

  bool TerminateRequested() const { return terminateRequested_; }
  // Termination requested or main form closed: the outermost loop should end.
  bool ShouldQuit() const;

  // --- dialogs (modal; nested loop)
  DialogButton ShowDialog(const DialogRequest& request);
  // Warning dialog, caption "Warning", buttons "&Yes" and "&No"; true on Yes.
  bool AskYesNoWarning(const std::string& text, DialogButton defaultButton = DialogButton::Yes);
  int ModalDepth() const { return modalDepth_; }

  // --- exceptions
  template <class F>
  void Guard(F&& handler) noexcept {
    try {
      std::forward<F>(handler)();
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
  void HandleException(std::exception_ptr error) noexcept;
  // The standard error box with that text.
  void ShowException(const std::string& message) noexcept;

  // --- log of the form layer's own events (a missing picture, for instance).
  // Default: engine::addToLog, any error of it ignored.
  void SetLogSink(LogSink sink) { logSink_ = std::move(sink); }
  void Log(const std::string& line) noexcept;

  // --- exit code and final states
  void SetExitCode(int code) { exitCode_ = code; }
  int ExitCode() const;
  const std::optional<FinalStateRecord>& FinalStateReached() const { return finalState_; }
  void ReachFinalState(Form& form, FinalState state, const std::string& text);

  // --- loop machinery, for backends and headless tests
  // Dispatches posted messages until the queue is empty (also those posted by the
  // handlers). Returns the number dispatched.
  std::size_t DispatchPostedMessages();
  // Runs every timer due at the backend's Now() once, earliest first. Returns the
  // number of ticks run.
  std::size_t FireDueTimers();
  // When the next enabled timer is due (backend clock), if any.
  std::optional<std::chrono::milliseconds> NextTimerDue() const;
  // Called by Timer when its schedule changed.
  void TimersChanged();
  // Backends: counts a modal dialog as open for its lifetime.
  class ModalScope {
   public:
    explicit ModalScope(Application& app) : app_(app) { ++app_.modalDepth_; }
    ~ModalScope() { --app_.modalDepth_; }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

   private:
    Application& app_;
  };
  // Shows the main form if it was not shown yet (Run does this first).
  void ShowMainForm();

 private:
  friend class Form;
  void AdoptForm(std::unique_ptr<Form> form);
  void FormClosed(Form& form);

  Backend& backend_;
  std::string title_;
  std::vector<std::unique_ptr<Form>> forms_;
  bool terminateRequested_ = false;
  bool mainFormClosed_ = false;
  int modalDepth_ = 0;
  std::optional<int> exitCode_;
  std::optional<FinalStateRecord> finalState_;
  LogSink logSink_;
};

}  // namespace ui
