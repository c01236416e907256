#include "ui/ProgramRun.h"

#include <exception>
#include <string>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/Environment.h"
#include "platform/Shell.h"
#include "platform/WindowMessages.h"
#include "platform/Text.h"
#include "ui/RunApplication.h"
#include "ui/terminal/TerminalBackend.h"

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

std::string ServerLine(bool vendorSite) {
  auto chosen = [](const char* variable) {
    const auto value = platform::GetEnvironmentVariable(variable);
    return value && !value->empty();
  };
  auto origin = [&](const char* variable) {
    return chosen(variable) ? std::string(" (") + variable + ")" : std::string(" (built in)");
  };
  // A run pointed at its servers on purpose needs no reminder; one from the
  // build folder without settings talks to the production hosts, and says so.
  if (chosen("VELMORAN_DISTRIBUTION_ROOT") && (!vendorSite || chosen("VELMORAN_VENDOR_ROOT"))) return "";
  std::string roots;  // the list, in the order it is tried
  for (const std::string& root : engine::DistributionServerRoots()) roots += (roots.empty() ? "" : ";") + root;
  std::string line = "Distribution server: " + roots + origin("VELMORAN_DISTRIBUTION_ROOT");
  if (vendorSite) line += "; vendor site: " + engine::VendorSiteRoot() + origin("VELMORAN_VENDOR_ROOT");
  return line;
}

void PrintServerLine(Backend& backend, bool vendorSite) {
  auto* terminal = dynamic_cast<TerminalBackend*>(&backend);
  if (!terminal) return;
  const std::string line = ServerLine(vendorSite);
  if (!line.empty()) terminal->PrintNote(line);
}

InterruptsEndTheRun::InterruptsEndTheRun(Application& app, Backend& backend) {
  const std::string name = backend.Name();
  if (name == "terminal" || name == "headless") return;
  handle_ = platform::RegisterWindow([&app](const platform::WindowMessage&) {
    if (app.ShouldQuit()) return;
    Form* main = app.MainForm();
    const std::string text = main && main->OnInterrupt ? main->OnInterrupt()
                                                       : "Stopped by " + platform::InterruptName();
    if (!main || !main->OnInterrupt) LogRunLine(text);
    app.SetExitCode(InterruptExitCode());
    app.Terminate();
  });
  const auto handle = handle_;
  platform::SetInterruptHandler([handle] { platform::PostMessage(handle, platform::WM_USER, 0, 0); });
}

InterruptsEndTheRun::~InterruptsEndTheRun() {
  if (handle_ == 0) return;
  // The run is over: an interrupt now has nothing to stop.
  platform::SetInterruptHandler(nullptr);
  platform::UnregisterWindow(handle_);
}

int AwaitHandedOverProgram(std::int64_t process, const std::string& what, int exitCode) {
  if (process == 0) return exitCode;
  // The terminal stays with that program until it ends; its code is the run's.
  const int code = platform::TheShell().WaitForProgram(process);
  LogRunLine("The " + what + " ended with exit code " + platform::DecimalText(code));
  return code;
}

}  // namespace ui
