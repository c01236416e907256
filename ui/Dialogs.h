// Modal dialogs: the standard message box (text and OK), the warning dialog
// (caption "Warning", buttons "&Yes" and "&No", one of them the default) and the
// standard error box of exceptions. A modal dialog runs a nested message loop:
// posted messages and timers keep being handled while it is open, and the
// caller's code goes on only when it is closed.
//
// How a backend answers: Qt shows a real dialog; the headless backend takes the
// next scripted answer (or the default button) and records the request; the
// terminal front end prints the text and asks yes/no questions on a terminal,
// else answers from VELMORAN_ANSWER ("yes"/"no"), else with the default button.
#pragma once

#include <string>
#include <vector>

namespace ui {

// Button identifiers; the numbers are the Windows dialog results.
enum class DialogButton { None = 0, Ok = 1, Cancel = 2, Yes = 6, No = 7 };

enum class DialogKind {
  Message,  // no icon: ShowMessage and the job error box
  Warning,  // warning icon, caption "Warning"
  Error,    // the standard error box of an exception
  Information,
  Confirmation,
};

struct DialogRequest {
  DialogKind Kind = DialogKind::Message;
  std::string Caption;  // window title
  std::string Text;     // CR, LF or CR LF break lines
  std::vector<DialogButton> Buttons{DialogButton::Ok};
  DialogButton DefaultButton = DialogButton::Ok;
};

// The label a backend shows for a button, with its "&" mnemonic: "&Yes", "&No",
// "OK", "Cancel".
const char* ButtonCaption(DialogButton button);

// Shorthands on the running application (Application::Current()).
void ShowMessage(const std::string& text);
// Warning dialog with Yes and No; true when the answer is Yes.
bool AskYesNoWarning(const std::string& text, DialogButton defaultButton = DialogButton::Yes);

}  // namespace ui
