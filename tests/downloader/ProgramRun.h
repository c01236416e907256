// Runs a program to its end for an end-to-end test: in a given folder, with
// extra environment variables, its output captured, bounded in time (killed
// when the bound passes). POSIX.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dltest {

struct ProgramResult {
  int ExitCode = -1;     // -1 when it was killed or ended by a signal
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};

struct ProgramRun {
  std::vector<std::string> Argv;  // Argv[0]: the program's path
  std::string Folder;             // working folder
  // Set (value) or removed (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> Env;
  std::chrono::milliseconds Limit = std::chrono::seconds(120);
  // Ctrl-C: SIGINT to the program's process group (as a terminal sends it) once
  // this says so (polled while the program runs).
  std::function<bool()> InterruptWhen;
  // Called with the program's process id at each look while it runs (every
  // 20 ms), for tests that signal it themselves.
  std::function<void(int pid)> WhileRunning;
};

ProgramResult Run(const ProgramRun& run);

}  // namespace dltest
