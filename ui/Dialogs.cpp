// The dialog helpers of ui/Dialogs.h; the dialogs themselves run in Application.
#include "ui/Dialogs.h"

#include <stdexcept>

#include "ui/Application.h"

namespace ui {

// None, or a number outside the enumeration, gives an empty string, never null. The strings are
// literals, so callers need not free or copy them.
const char* ButtonCaption(DialogButton button) {
  switch (button) {
    case DialogButton::Ok: return "OK";
    case DialogButton::Cancel: return "Cancel";
    case DialogButton::Yes: return "&Yes";
    case DialogButton::No: return "&No";
    case DialogButton::None: break;
  }
  return "";
}

namespace {
// Both shorthands below go through here, so without a current application they throw before a
// dialog is requested.
Application& CurrentOrThrow() {
  Application* app = Application::Current();
  if (!app) throw std::logic_error("no application is running");
  return *app;
}
}  // namespace

void ShowMessage(const std::string& text) { CurrentOrThrow().ShowMessage(text); }

bool AskYesNoWarning(const std::string& text, DialogButton defaultButton) {
  return CurrentOrThrow().AskYesNoWarning(text, defaultButton);
}

}  // namespace ui
