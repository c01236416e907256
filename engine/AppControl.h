// What the engine needs of the application object: ending the program and the
// standard modal message box. The window layer's application implements it;
// tests install a double.
#pragma once

#include <string>

namespace engine {

class AppControl {
 public:
  virtual ~AppControl() = default;
  // Queued: takes effect when control returns to the message loop.
  virtual void Terminate() = 0;
  // Modal box with an OK button, titled with the application title.
  virtual void ShowMessage(const std::string& text) = 0;
};

// The installed application; until one is installed (nullptr restores that), a
// default that only remembers a terminate request and prints message boxes to
// standard error.
AppControl& App();
void SetAppControl(AppControl* app);
// Whether the default application was asked to terminate.
bool DefaultAppTerminateRequested();

}  // namespace engine
