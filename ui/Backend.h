// Backend: what renders the component model and runs its message loop. The model
// calls it; it never calls toolkit code itself. Four implementations:
// ui/qt (Qt windows, the default on Linux), ui/win32 (Win32/GDI windows, the
// default on Windows), ui/headless (tests drive clock, messages and dialogs) and
// ui/terminal (the headless model in a real loop on a terminal).
//
// Contract for implementers:
// - Now() is the clock of timers, in milliseconds from any fixed origin.
// - Run() shows the main form (Application::ShowMainForm), then loops until
//   Application::ShouldQuit() while no modal dialog is open: it dispatches posted
//   window messages (Application::DispatchPostedMessages), fires due timers
//   (Application::FireDueTimers) and paints. It returns the exit code
//   (Application::ExitCode()).
// - Wake() may be called from the GUI thread when something the loop waits for
//   changed (a timer rescheduled, termination requested).
// - ShowDialog() is modal: it returns the answer only after running a nested loop
//   (posted messages and timers handled) for as long as the dialog is open.
// - Control notifications come after the model changed; the backend reads the
//   new state from the control.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ui/Control.h"
#include "ui/Dialogs.h"
#include "ui/Form.h"

namespace ui {

class Application;
class Form;
class Label;
class PaintBox;

class Backend {
 public:
  virtual ~Backend() = default;

  // "qt", "win32", "headless" or "terminal".
  virtual const char* Name() const = 0;
  virtual std::chrono::milliseconds Now() = 0;

  // Called by the Application's constructor and destructor.
  virtual void Attached(Application&) {}
  virtual void Detached(Application&) {}

  virtual int Run(Application& app) = 0;
  virtual void Wake() {}
  virtual void TimersChanged() { Wake(); }

  // --- forms and controls
  virtual void FormCreated(Form&) {}
  virtual void FormShown(Form&) {}
  virtual void FormClosed(Form&) {}
  virtual void FormToFront(Form&) {}
  virtual void ControlAdded(Control&) {}
  virtual void ControlChanged(Control&, Property) {}
  // Loads a picture file; true when it could be read. The model has already
  // checked that the file exists.
  virtual bool LoadPicture(Control& image, const std::string& path) = 0;
  // Paints the box now (runs its OnPaint before returning).
  virtual void RepaintNow(PaintBox& box) = 0;
  // Paints the control later.
  virtual void Invalidate(Control&) {}

  // --- dialogs and errors
  virtual DialogButton ShowDialog(Application& app, const DialogRequest& request) = 0;

  // --- terminal front end
  // The caption or the font colour of a form's status label changed.
  virtual void StatusChanged(Form&, Label&) {}
  // `text`: the status text that reports the same progress (may be empty).
  virtual void ProgressChanged(Form&, std::int64_t /*done*/, std::int64_t /*total*/, const std::string& /*text*/) {}
  // A form reached a state nothing will change: Application has recorded it.
  virtual void FinalStateReached(Form&, FinalState, const std::string& /*text*/) {}

  // --- screenshots: saves the form's client area as a PNG; false when this
  // backend cannot draw (headless, terminal).
  virtual bool SaveScreenshot(Form&, const std::string& /*pngPath*/) { return false; }
};

}  // namespace ui
