#include "ui/ProgramRun.h"

#include <exception>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "ui/RunApplication.h"

namespace ui {

bool StartEngine(const std::string& program) {
  try {
    engine::EngineStartup();
    // A run logs several lines per file: they reach the disk together, not one flush each.
    engine::SetLogBuffered(true);
    return true;
  } catch (const std::exception& e) {
    ReportStartupFailure(program, std::string("cannot start: ") + e.what());
    return false;
  }
}

void LogRunLine(const std::string& line) {
  try {
    engine::addToLog(line);
  } catch (const engine::IOError&) {
    // Start-up has written to the log; a log that fails now only loses this line.
  }
}

std::string ExitCodeText(int exitCode) { return " (exit code " + platform::DecimalText(exitCode) + ")"; }

int AwaitHandedOverProgram(std::int64_t process, const std::string& what, int exitCode) {
  if (process == 0) return exitCode;
  // The terminal stays with that program until it ends; its code is the run's.
  const int code = platform::TheShell().WaitForProgram(process);
  LogRunLine("The " + what + " ended with exit code " + platform::DecimalText(code));
  return code;
}

}  // namespace ui
