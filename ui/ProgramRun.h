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
#include "ui/Application.h"
#include "ui/RunApplication.h"

namespace ui {

// engine::EngineStartup; when it raises, "<program>: cannot start: <why>" goes to
// the player (ReportStartupFailure) and the result is false.
bool StartEngine(const std::string& program);

// The window part of a run: the backend the environment asks for, the
// application titled `title` with the main form F, its message loop; then, while
// the application and the form still exist, ended(app, form, exitCode) (the log
// line of how the run ended, what the run handed over to), and the engine's
// shutdown request: a transfer still running is abandoned with the process.
// Returns the loop's exit code.
template <class F, class Ended>
int RunMainForm(int& argc, char** argv, const std::string& title, Ended ended) {
  auto backend = CreateBackendFromEnvironment(argc, argv);
  Application app(*backend);
  app.SetTitle(title);
  F& form = app.CreateForm<F>();
  const int exitCode = app.Run();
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
