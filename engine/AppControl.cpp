#include "engine/AppControl.h"

#include <atomic>
#include <cstdio>

namespace engine {
namespace {

// Stands in until the window layer installs the real application: remembers a
// terminate request and prints message boxes to standard error.
class DefaultAppControl : public AppControl {
 public:
  void Terminate() override { terminateRequested_.store(true); }
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  bool TerminateRequested() const { return terminateRequested_.load(); }

 private:
  std::atomic<bool> terminateRequested_{false};
};

DefaultAppControl& defaultApp() {
  static DefaultAppControl app;
  return app;
}

std::atomic<AppControl*> installed{nullptr};

}  // namespace

AppControl& App() {
  if (AppControl* app = installed.load()) return *app;
  return defaultApp();
}

void SetAppControl(AppControl* app) { installed.store(app); }

bool DefaultAppTerminateRequested() { return defaultApp().TerminateRequested(); }

}  // namespace engine
