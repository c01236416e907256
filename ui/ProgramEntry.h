// The first thing a program entry does: answer the command line's requests for
// information. `--help` (also `-h`, `/?`) prints the program's help text and
// `--version` its name and version, both on standard output; neither starts a
// run, writes a file or makes a window, and the program ends with exit code 0.
// Any other argument beginning with "--", and any "/" switch the program does
// not know (or whose value it cannot take), is refused with the usage line and
// a pointer to --help and exit code 2, so a mistyped option never starts a real
// run. Everything else (options the window toolkit takes) is left to the run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

struct ProgramDescription {
  std::string Name;  // "VelmoranLauncher"
  std::string Help;  // the whole --help text, ending with a line end; its first line is the usage line
  // The program's "/" switches: "" when the argument is one it takes, else why
  // not ("unknown option /x", "/limit=abc: ..."). Unset: no "/" switch at all.
  std::function<std::string(const std::string&)> CheckSwitch;
};

// The exit code of a run that an interrupt ended (platform::InterruptName):
// 143 after SIGTERM, 130 after Ctrl-C (and on Windows Ctrl-Break or the console
// closing), as a shell reports a program those signals ended.
int InterruptExitCode();
bool IsInterruptExitCode(int exitCode);

// The version the build was made with ("1.0.2.13").
std::string ProgramVersion();

// The exit code to end with at once, or nothing when the program should run.
// Out and Err default to standard output and standard error.
std::optional<int> AnswerInformationRequest(int argc, char** argv, const ProgramDescription& program,
                                            const std::function<void(std::string_view)>& out = nullptr,
                                            const std::function<void(std::string_view)>& err = nullptr);

}  // namespace ui
