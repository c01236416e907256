// RunProgram: runs a program to its end for a test (the built programs, the
// tools, a stub script): in a given folder, with the environment the test
// chooses, its output captured, bounded in time (killed with everything it
// started when the bound passes). POSIX.
//
//   testsupport::ProgramRequest request;
//   request.Argv = {program, "/verify"};
//   request.Folder = game.Path();
//   request.Env = {{"VELMORAN_UI", "terminal"}, {"DISPLAY", std::nullopt}};
//   const testsupport::ProgramResult result = testsupport::RunProgram(request);
//   EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
//
// The program runs in a process group of its own, with /dev/null as its input.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// What to run, and how.
struct ProgramRequest {
  std::vector<std::string> Argv;  // Argv[0]: the program's path (no PATH look-up)
  std::string Folder;             // working folder; empty: this process's
  // The environment: this process's with Env on top (a value sets, nullopt
  // removes), or, with InheritEnvironment false, only PATH and Env.
  bool InheritEnvironment = true;
  std::map<std::string, std::optional<std::string>> Env;
  // stderr into Out, interleaved as written (Err stays empty).
  bool MergeOutput = false;
  std::chrono::milliseconds Limit = std::chrono::seconds(120);
  // Ctrl-C: SIGINT once this says so (polled while the program runs), to the
  // program's process group as a terminal sends it, or with
  // InterruptWholeGroup false to the program alone (as `kill -INT` does).
  std::function<bool()> InterruptWhen;
  bool InterruptWholeGroup = true;
  // Called with the program's process id at each look while it runs (every
  // 10 ms), for tests that signal it themselves.
  std::function<void(int pid)> WhileRunning;
};

// How it ended, and what it wrote.
struct ProgramResult {
  int ExitCode = -1;      // its exit status; -1 when a signal ended it or it was killed at the limit
  int Signal = 0;         // the signal that ended it, 0 when it exited
  bool TimedOut = false;  // killed when the limit passed
  std::string Out;
  std::string Err;
};

// Raises std::runtime_error when the program cannot be started at all (no
// fork); a program that cannot be executed ends with exit code 127.
ProgramResult RunProgram(const ProgramRequest& request);

}  // namespace testsupport
