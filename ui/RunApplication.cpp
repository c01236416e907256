/*
 * Turns VELMORAN_UI and the display variables into one backend, then runs an application on it.
 * WillShowWindows makes the same choice without building anything, so that a failure before any
 * backend exists is still reported in the right place. Its tests must stay in step with those of
 * CreateBackendFromEnvironment.
 */
#include "ui/RunApplication.h"

#include <cstdio>
#include <string>

#include "platform/Environment.h"
#include "ui/headless/HeadlessBackend.h"
#include "ui/terminal/TerminalBackend.h"
#ifdef VELMORAN_HAVE_QT
#include "ui/qt/QtBackend.h"
#endif
#ifdef VELMORAN_HAVE_WIN32
#include "ui/win32/Win32Backend.h"
#endif

namespace ui {

namespace {

// A variable set to an empty string counts as unset, so DISPLAY="" does not select Qt.
[[maybe_unused]] bool Set(const char* name) {
  auto v = platform::GetEnvironmentVariable(name);
  return v && !v->empty();
}

}  // namespace

bool HaveQtBackend() {
#ifdef VELMORAN_HAVE_QT
  return true;
#else
  return false;
#endif
}

bool WillShowWindows() {
  const std::string choice = platform::GetEnvironmentVariable("VELMORAN_UI").value_or("");
  // These two come first because they win even when a display is there.
  if (choice == "terminal" || choice == "headless") return false;
#ifdef VELMORAN_HAVE_WIN32
  if (choice.empty() || choice == "win32") return true;
#endif
#ifdef VELMORAN_HAVE_QT
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
#else
  return false;
#endif
}

void ReportStartupFailure(const std::string& program, const std::string& text) {
  platform::ShowSystemMessage(program, text, WillShowWindows());
}

std::unique_ptr<Backend> CreateBackendFromEnvironment([[maybe_unused]] int& argc, [[maybe_unused]] char** argv) {
  std::string choice = platform::GetEnvironmentVariable("VELMORAN_UI").value_or("");
  if (choice == "terminal") return std::make_unique<TerminalBackend>();
  if (choice == "headless") return std::make_unique<HeadlessBackend>();
#ifdef VELMORAN_HAVE_WIN32
  // Windows: real windows unless the terminal or headless backend is asked for.
  if (choice.empty() || choice == "win32") return CreateWin32Backend();
#endif
  // In a build without Win32 windows, "win32" also lands here and gets the note before the
  // fallback.
  if (!choice.empty() && choice != "qt")
    std::fputs(("VELMORAN_UI=" + choice + " is not known (qt, terminal, headless); using the default\n").c_str(),
               stderr);
#ifdef VELMORAN_HAVE_QT
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return CreateQtBackend(argc, argv);
  std::fputs("No display found: running in the terminal\n", stderr);
#else
  if (choice == "qt") std::fputs("This build has no Qt windows: running in the terminal\n", stderr);
#endif
  return std::make_unique<TerminalBackend>();
}

int RunApplication(int& argc, char** argv, const std::string& title,
                   const std::function<void(Application&)>& createForms) {
  // Declared before the application, so it is destroyed after it: the application refers to the
  // backend for its whole life.
  std::unique_ptr<Backend> backend = CreateBackendFromEnvironment(argc, argv);
  Application app(*backend);
  app.SetTitle(title);
  createForms(app);
  return app.Run();
}

}  // namespace ui
