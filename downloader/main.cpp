// VelmoranDownloader: fetches the distribution manifest, downloads and installs
// every file that is missing or out of date, then starts the launcher again.
//
//   VelmoranDownloader [/debug] [/limit=KBPS]
//   VelmoranDownloader --help | --version
//   VelmoranDownloader /verify    reads every game file, whatever the installed-state
//                                 record says, and repairs what is damaged or missing
//
// A window by default (ui/RunApplication.h chooses: the Win32 window on Windows;
// elsewhere the Qt window when there is a display, else the terminal front end);
// VELMORAN_UI=terminal runs the same window logic in the
// terminal: status lines are printed, a progress line is drawn on a TTY, and the
// program ends with exit code 0 after "Done" (or after handing over to the game,
// the launcher or an installer), 1 when it ends on an error text and 130 after
// Ctrl-C (partial downloads stay and are resumed by the next start). After
// "Done" the launcher it starts runs in the same terminal; the program waits for
// it and ends with its exit code.
//
// The log says how each run ended.
#include <string>

#include "downloader/DownloaderUI.h"
#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "engine/UpdateCheck.h"
#include "ui/Application.h"
#include "ui/ProgramEntry.h"
#include "ui/ProgramRun.h"
#include "ui/RunApplication.h"

namespace {

const char kHelp[] =
    "Usage: VelmoranDownloader [/debug] [/verify] [/limit=KBPS]\n"
    "       VelmoranDownloader --help | --version\n"
    "\n"
    "Brings the game in the current folder up to date: fetches the list of the game's\n"
    "files from the distribution server, downloads every file that is missing or out of\n"
    "date (several at once, resuming partial downloads), checks each file's SHA-1,\n"
    "installs the files and starts VelmoranLauncher again. VelmoranLauncher starts it\n"
    "when an update is needed.\n"
    "\n"
    "  /debug        a message instead of starting the game at the end\n"
    "  /verify       read every game file, whatever the record of the last install\n"
    "                says, and repair what is damaged or missing\n"
    "  /limit=KBPS   all downloads together at most KBPS kilobytes (1024 bytes) a\n"
    "                second, for this run; 0 = no limit (the window's own choice is\n"
    "                kept in the settings)\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "\n"
    "Environment:\n"
    "  VELMORAN_UI=terminal|qt     the terminal front end or the window (default: the\n"
    "                              window when there is a display)\n"
    "  VELMORAN_DISTRIBUTION_ROOT  the distribution server instead of the built-in one\n"
    "                              (several separated by \";\", tried in order)\n"
    "  VELMORAN_VENDOR_ROOT        the vendor web site instead of the built-in one\n"
    "\n"
    "In the terminal, p pauses and resumes the downloads (Ctrl-Z pauses them too\n"
    "before the program stops; fg resumes them).\n"
    "In the terminal the exit code is that of the launcher started after \"Done\" (0 when\n"
    "it offers \"Play\"), 1 after an error, 130 after Ctrl-C and 143 after SIGTERM; partial\n"
    "downloads are kept and the next start resumes them.\n"
    "The log: Velmoran/Saved/logs/ in the local application-data folder\n"
    "(%LOCALAPPDATA% on Windows; $LOCALAPPDATA, $XDG_DATA_HOME or ~/.local/share on Linux).\n";

std::string CheckSwitch(const std::string& arg) {
  if (arg == "/debug" || arg == "/verify") return "";
  if (arg.rfind("/limit=", 0) == 0) {
    if (downloader::SpeedLimitArgument(arg)) return "";
    return arg + ": the limit must be a whole number of KB/s from 0 to 2097152";
  }
  return "unknown option " + arg;
}

std::string HowTheRunEnded(const ui::Application& app, int exitCode) {
  const std::string code = ui::ExitCodeText(exitCode);
  if (ui::IsInterruptExitCode(exitCode)) return "Run ended: stopped by " + platform::InterruptName() + code;
  if (const auto& state = app.FinalStateReached()) {
    if (state->State == ui::FinalState::Error) return "Run ended on the error: " + state->Text + code;
    return "Run ended: " + state->Text + code;
  }
  return "Run ended" + code;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = ui::AnswerInformationRequest(argc, argv, {"VelmoranDownloader", kHelp, CheckSwitch})) return *code;
  engine::SetCommandLine(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "/verify") engine::SetVerifyAll(true);
  }
  if (!ui::StartEngine("VelmoranDownloader")) return 1;

  // Transfers still running at the end are abandoned; their partial files are
  // resumed on the next run.
  std::int64_t launcher = 0;
  int exitCode = ui::RunMainForm<downloader::TfrmDownloader>(
      argc, argv, "Velmoran - Downloader",
      [&](const ui::Application& app, const downloader::TfrmDownloader& form, int code) {
        launcher = form.LauncherProcess;
        ui::LogRunLine(HowTheRunEnded(app, code));
      },
      /*vendorSite=*/false);
  exitCode = ui::AwaitHandedOverProgram(launcher, "launcher", exitCode);
  engine::EngineFinalization();
  return exitCode;
}
