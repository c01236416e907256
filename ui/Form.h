// Form: a top-level window with named components at fixed positions. A window
// class derives from Form, builds its components in its constructor
// (Label1 = &Add<ui::Label>("Label1"); ...), sets its handlers, and is created
// through Application::CreateForm<T>(), which then runs OnCreate.
//
// Contract:
// - Client size, caption, fixed single border, centred on the screen, colour,
//   default font (inherited by every control without a font of its own) and
//   double buffering are plain settings the backends honour.
// - Showing a form the first time runs OnShow (guarded) after the backend has
//   shown it. Close() hides the form; closing the main form ends the application
//   (Application::Run returns).
// - Window handle and messages: the form registers a window handle when created
//   (platform::RegisterWindow) and keeps it until destroyed. Messages posted or
//   sent to the handle are dispatched by number to the handlers set with
//   OnMessage(); a message without a handler is ignored. Handlers run on the GUI
//   thread, posted ones in posting order, and are guarded like events.
// - Status label, progress and final states serve the terminal front end and do
//   nothing visible on a windowed backend:
//   * SetStatusLabel(label): every change of that label's caption is printed as
//     one line (with the colour it has when printed: red = error);
//   * ReportProgress(done, total, text): one updating progress line on a
//     terminal; `text` is the status text that reports the same progress: on a
//     terminal it is shown in that line rather than as a line of its own, so
//     call it before (or while) the status label gets that text;
//   * ReachedFinalState(...): "nothing will change this any more": the terminal
//     front end prints the text (unless it was just printed) and ends the program
//     with exit code 0 (Success) or 1 (Error). Windowed backends keep the window
//     open for the user; the state is recorded for tests;
//   * OnInterrupt: Ctrl-C in the terminal front end ends the run; the main
//     form's OnInterrupt gives the line printed last (where the run stopped and
//     what the next start does) and may log it. Unset, the line names the last
//     status text.
//   * OnPauseKey / OnTerminalStop: the main form's answers to the `p` key and
//     to a stop (Ctrl-Z, SIGTSTP) and continue (SIGCONT) of the terminal job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/WindowMessages.h"
#include "ui/Control.h"
#include "ui/Timer.h"

namespace ui {

class Label;

enum class BorderStyle { Sizeable, Single };
enum class FormPosition { Designed, ScreenCenter };
enum class FinalState { Success, Error };

class Form : public Control {
 public:
  using MessageHandler = std::function<void(const platform::WindowMessage&)>;
  using Event = std::function<void(Control& sender)>;

  explicit Form(Application& app);
  ~Form() override;
  const char* KindName() const override { return "Form"; }

  // --- window settings
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);
  // The client area; the form's Width/Height are the same (no frame is counted).
  int ClientWidth() const override { return Width(); }
  int ClientHeight() const override { return Height(); }
  void SetClientSize(int width, int height) { SetBounds(Left(), Top(), width, height); }
  void SetClientWidth(int width) { SetClientSize(width, Height()); }
  void SetClientHeight(int height) { SetClientSize(Width(), height); }
  ui::BorderStyle GetBorderStyle() const { return border_; }
  void SetBorderStyle(ui::BorderStyle style);
  FormPosition Position() const { return position_; }
  void SetPosition(FormPosition position);
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool DoubleBuffered() const { return doubleBuffered_; }
  void SetDoubleBuffered(bool on);
  // The control that has the keyboard focus when the form is shown.
  Control* ActiveControl() const { return activeControl_; }
  void SetActiveControl(Control* control);

  // --- life cycle
  Event OnCreate;  // run by Application::CreateForm once the constructor is done
  Event OnShow;    // run the first time the form is shown
  // Shows the form (runs OnShow the first time).
  void ShowForm();
  // Hides the form; for the main form the application ends.
  void Close();
  bool IsClosed() const { return closed_; }
  bool WasShown() const { return shown_; }
  // Makes the window the foreground window.
  void BringToFront() override;

  // --- timers (owned by the form)
  Timer& AddTimer(std::string name = {});
  std::vector<Timer*> Timers() const;

  // --- window handle and messages
  platform::WindowHandle Handle() const { return handle_; }
  void OnMessage(std::uint32_t msg, MessageHandler handler);
  // Dispatches one message to its handler now (guarded). Used by the window
  // handle; tests may call it directly.
  void Dispatch(const platform::WindowMessage& message);

  // --- terminal front end
  void SetStatusLabel(Label* label) { statusLabel_ = label; }
  Label* StatusLabel() const { return statusLabel_; }
  void ReportProgress(std::int64_t done, std::int64_t total, const std::string& text = std::string());
  std::function<std::string()> OnInterrupt;
  // The `p` key on a TTY (the terminal front end reads keys only while set).
  std::function<void()> OnPauseKey;
  // The terminal job is being stopped (true; the process stops when this
  // returns) or was continued (false).
  std::function<void(bool stopping)> OnTerminalStop;
  // Text defaults to the status label's caption.
  void ReachedFinalState(FinalState state, std::optional<std::string> text = std::nullopt);

  Application& GetApplication() const { return app_; }

 private:
  friend class Application;
  friend class Timer;

  Application& app_;
  std::string caption_;
  ui::BorderStyle border_ = ui::BorderStyle::Sizeable;
  FormPosition position_ = FormPosition::Designed;
  TColor color_ = clBtnFace;
  bool doubleBuffered_ = false;
  Control* activeControl_ = nullptr;
  bool shown_ = false;
  bool closed_ = false;
  Label* statusLabel_ = nullptr;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::unordered_map<std::uint32_t, MessageHandler> messageHandlers_;
  platform::WindowHandle handle_ = 0;
};

}  // namespace ui
