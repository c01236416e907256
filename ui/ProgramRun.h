// The frame both programs' main() share around their window: the engine's
// start-up, the log lines of how the run ended, and the wait for the program a
// run handed over to in the terminal. Main thread only.
//
//   engine::SetCommandLine(argc, argv);
//   if (!ui::StartEngine("VelmoranLauncher")) return 1;
//   int exitCode = ui::RunMainForm<TfrmMainFrame>(argc, argv, "Velmoran",
//       [&](ui::Application& app, TfrmMainFrame& form, int code) { ...log how it ended... });
//   exitCode = ui::AwaitHandedOverProgram(process, "downloader", exitCode);
//   engine::EngineFinalization();
#pragma once

#include <cstdint>
#include <string>

#include "engine/Shutdown.h"
#include "platform/WindowMessages.h"
#include "ui/Application.h"
#include "ui/ProgramEntry.h"
#include "ui/RunApplication.h"

namespace ui {

// engine::EngineStartup; when it raises, "<program>: cannot start: <why>" goes to
// the player (ReportStartupFailure) and the result is false.
bool StartEngine(const std::string& program);

// The terminal's first line when a run asks a server the build chose (no
// VELMORAN_DISTRIBUTION_ROOT, or, with `vendorSite`, no VELMORAN_VENDOR_ROOT):
// which distribution server (and vendor site) it asks, and where each choice
// comes from. "" when the environment chose every one.
std::string ServerLine(bool vendorSite);

// While it lives, in the windowed backends (Qt, Win32): Ctrl-C and SIGTERM (on
// Windows the console's events) no longer end the process at once; they end the
// run through its message loop, with the main form's OnInterrupt line logged, so
// the run's last log line is still written. The terminal front end does the
// same itself; with the headless backend nothing is changed.
class InterruptsEndTheRun {
 public:
  InterruptsEndTheRun(Application& app, Backend& backend);
  ~InterruptsEndTheRun();
  InterruptsEndTheRun(const InterruptsEndTheRun&) = delete;
  InterruptsEndTheRun& operator=(const InterruptsEndTheRun&) = delete;

 private:
  platform::WindowHandle handle_ = 0;
};

// Before the loop of a terminal run: ServerLine as its first line, when there is one.
void PrintServerLine(Backend& backend, bool vendorSite);

// The window part of a run: the backend the environment asks for, the
// application titled `title` with the main form F, its message loop; then, while
// the application and the form still exist, ended(app, form, exitCode) (the log
// line of how the run ended, what the run handed over to), and the engine's
// shutdown request: a transfer still running is abandoned with the process.
// `vendorSite`: the program talks to the vendor site too (ServerLine).
// Returns the loop's exit code.
template <class F, class Ended>
int RunMainForm(int& argc, char** argv, const std::string& title, Ended ended, bool vendorSite = true) {
  auto backend = CreateBackendFromEnvironment(argc, argv);
  Application app(*backend);
  app.SetTitle(title);
  F& form = app.CreateForm<F>();
  PrintServerLine(*backend, vendorSite);
  int exitCode = 0;
  {
    InterruptsEndTheRun interrupts(app, *backend);
    exitCode = app.Run();
  }
  ended(app, form, exitCode);
  engine::RequestShutdown();
  return exitCode;
}

// A line for the log once the engine has started: a log that fails now only
// loses this line.
void LogRunLine(const std::string& line);

// " (exit code N)", as the run's last log line ends.
std::string ExitCodeText(int exitCode);

// With a program started attached to the terminal (process != 0): waits for it,
// logs "The <what> ended with exit code N" and returns its code, which is the
// run's. Without one: exitCode as it is.
int AwaitHandedOverProgram(std::int64_t process, const std::string& what, int exitCode);

}  // namespace ui
