// The frame both programs' main() share around their window: the engine's
// start-up, the log lines of how the run ended, and the wait for the program a
// run handed over to in the terminal. Main thread only.
//
//   engine::SetCommandLine(argc, argv);
//   if (!ui::StartEngine("VelmoranLauncher")) return 1;
//   ... the application runs; ui::LogRunLine("Run ended..." + ui::ExitCodeText(code)) ...
//   exitCode = ui::AwaitHandedOverProgram(process, "downloader", exitCode);
//   engine::EngineFinalization();
#pragma once

#include <cstdint>
#include <string>

namespace ui {

// engine::EngineStartup; when it raises, "<program>: cannot start: <why>" goes to
// the player (ReportStartupFailure) and the result is false.
bool StartEngine(const std::string& program);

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
