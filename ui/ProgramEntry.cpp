/*
 * Answers command-line requests that need no window, and maps interrupts to exit codes. Arguments
 * are read left to right and the first help, version or refused option decides the result; an
 * empty result tells the caller to carry on starting.
 */
#include "ui/ProgramEntry.h"

#include <cstdio>

#include "engine/ManifestTrust.h"
#include "platform/Environment.h"

#ifndef VELMORAN_VERSION
#define VELMORAN_VERSION "unknown"
#endif

namespace ui {

namespace {

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Follows the shell convention of 128 plus the signal number: 128 + 15 = 143 for SIGTERM, and 130
// (128 + 2, SIGINT) for any other name.
int InterruptExitCode() { return platform::InterruptName() == "SIGTERM" ? 143 : 130; }

bool IsInterruptExitCode(int exitCode) { return exitCode == 130 || exitCode == 143; }

std::string ProgramVersion() { return VELMORAN_VERSION; }

std::optional<int> AnswerInformationRequest(int argc, char** argv, const ProgramDescription& program,
                                            const std::function<void(std::string_view)>& out,
                                            const std::function<void(std::string_view)>& err) {
  auto print = [&](std::string_view text) { out ? out(text) : Write(stdout, text); };
  auto complain = [&](std::string_view text) { err ? err(text) : Write(stderr, text); };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      print(program.Help);
      return 0;
    }
    if (arg == "--version") {
      print(program.Name + " " + ProgramVersion() + "\n");
      if (const std::string notice = engine::UnsignedBuildNotice(); !notice.empty()) print(notice + "\n");
      return 0;
    }
    std::string refusal;
    // A bare "--" or "/" and single-dash arguments other than -h pass without refusal.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      refusal = "unknown option " + arg;
    } else if (arg.size() > 1 && arg[0] == '/') {
      refusal = program.CheckSwitch ? program.CheckSwitch(arg) : "unknown option " + arg;
    }
    if (!refusal.empty()) {
      // The first line of Help with its newline; without a newline, npos + 1 wraps to 0 and the
      // usage is empty.
      const std::string usage = program.Help.substr(0, program.Help.find('\n') + 1);
      complain(program.Name + ": " + refusal + " (see " + program.Name + " --help)\n" + usage);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace ui
