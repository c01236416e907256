// VelmoranLauncher: checks the player's machine, rates the video card online,
// keeps the game's video settings, checks for updates, and then offers "Play" or
// hands over to VelmoranDownloader.
//
//   VelmoranLauncher [/debug]
//   VelmoranLauncher --help | --version
//
// A window by default (ui/RunApplication.h chooses: the Win32 window on Windows;
// elsewhere the Qt window when there is a display, else the terminal front end);
// VELMORAN_UI=terminal runs the same window logic in the
// terminal: every status text is printed as a line, questions are answered from
// VELMORAN_ANSWER ("yes"/"no") when nobody sits at the terminal, and the program
// ends with exit code 0 once it offers "Play" (after printing that state), 1 when
// it ends on an error text, 130 after Ctrl-C and 143 after SIGTERM. When it hands over, the
// downloader runs in the same terminal, the launcher waits for it and ends with
// the downloader's exit code.
//
// The log says how each run ended. The window's pictures are read from
// resources/launcher/ next to this program (the build copies them there), else
// from the source tree's resources/launcher/.
#include <cstdint>
#include <string>

#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "launcher/MainFrame.h"
#include "ui/Application.h"
#include "ui/ProgramEntry.h"
#include "ui/ProgramRun.h"
#include "ui/RunApplication.h"

namespace {

const char kHelp[] =
    "Usage: VelmoranLauncher [/debug]\n"
    "       VelmoranLauncher --help | --version\n"
    "\n"
    "Checks this computer and rates its video card online, writes the game's graphics\n"
    "settings, checks the distribution server for updates, and then offers \"Play\" or\n"
    "starts VelmoranDownloader to bring the game up to date. Start it in the game folder.\n"
    "\n"
    "  /debug      \"Play\" shows a message instead of starting the game\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "\n"
    "Environment:\n"
    "  VELMORAN_UI=terminal|qt     the terminal front end or the window (default: the\n"
    "                              window when there is a display)\n"
    "  VELMORAN_ANSWER=yes|no      the answer to questions when nobody is at the terminal\n"
    "  VELMORAN_DISTRIBUTION_ROOT  the distribution server instead of the built-in one\n"
    "                              (several separated by \";\", tried in order)\n"
    "  VELMORAN_VENDOR_ROOT        the vendor web site instead of the built-in one\n"
    "\n"
    "In the terminal the exit code is 0 when \"Play\" is offered, the downloader's own\n"
    "code when it was started, 1 after an error, 130 after Ctrl-C and 143 after SIGTERM.\n"
    "The log: Velmoran/Saved/logs/ in the local application-data folder\n"
    "(%LOCALAPPDATA% on Windows; $LOCALAPPDATA, $XDG_DATA_HOME or ~/.local/share on Linux).\n";

// The last line of a run in the log.
std::string HowTheRunEnded(const ui::Application& app, const launcher::TfrmMainFrame& form, int exitCode) {
  const std::string code = ui::ExitCodeText(exitCode);
  if (form.HandedOver) return "Run ended: handed over to the downloader" + code;
  if (ui::IsInterruptExitCode(exitCode)) return "Run ended: stopped by " + platform::InterruptName() + code;
  if (const auto& state = app.FinalStateReached()) {
    if (state->State == ui::FinalState::Success) return "Run ended: \"" + state->Text + "\" offered" + code;
    return "Run ended on the error: " + state->Text + code;
  }
  return "Run ended: the window was closed" + code;
}

}  // namespace

int main(int argc, char** argv) {
  const ui::ProgramDescription program{"VelmoranLauncher", kHelp, [](const std::string& arg) {
                                         return arg == "/debug" ? std::string() : "unknown option " + arg;
                                       }};
  if (auto code = ui::AnswerInformationRequest(argc, argv, program)) return *code;
  engine::SetCommandLine(argc, argv);
  if (!ui::StartEngine("VelmoranLauncher")) return 1;

  std::int64_t downloader = 0;
  int exitCode = ui::RunMainForm<launcher::TfrmMainFrame>(argc, argv, "Velmoran",
                                                          [&](const ui::Application& app,
                                                              const launcher::TfrmMainFrame& form, int code) {
                                                            downloader = form.DownloaderProcess;
                                                            ui::LogRunLine(HowTheRunEnded(app, form, code));
                                                          });
  exitCode = ui::AwaitHandedOverProgram(downloader, "downloader", exitCode);
  engine::EngineFinalization();
  return exitCode;
}
