// VelmoranLauncher: checks the player's machine, rates the video card online,
// keeps the game's video settings, checks for updates, and then offers "Play" or
// hands over to VelmoranDownloader.
//
//   VelmoranLauncher [/debug]
//
// A Qt window by default; VELMORAN_UI=terminal runs the same window logic in the
// terminal: every status text is printed as a line, questions are answered from
// VELMORAN_ANSWER ("yes"/"no") when nobody sits at the terminal, and the program
// ends with exit code 0 once it offers "Play" (after printing that state) or has
// handed over to the downloader, and 1 when it ends on an error text.
//
// The window's pictures are read from resources/launcher/ next to this program
// (the build copies them there), else from the source tree's resources/launcher/.
#include <cstdio>
#include <exception>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "launcher/MainFrame.h"
#include "ui/Application.h"
#include "ui/RunApplication.h"

int main(int argc, char** argv) {
  engine::SetCommandLine(argc, argv);
  try {
    engine::EngineStartup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VelmoranLauncher: cannot start: %s\n", e.what());
    return 1;
  }

  int exitCode = 1;
  {
    auto backend = ui::CreateBackendFromEnvironment(argc, argv);
    ui::Application app(*backend);
    app.SetTitle("Velmoran");
    app.CreateForm<launcher::TfrmMainFrame>();
    exitCode = app.Run();
    // A transfer still running is abandoned with the process.
    engine::RequestShutdown();
  }
  engine::EngineFinalization();
  return exitCode;
}
