// VelmoranDownloader: fetches the distribution manifest, downloads and installs
// every file that is missing or out of date, then starts the launcher again.
//
//   VelmoranDownloader [/debug]
//   VelmoranDownloader /verify    reads every game file, whatever the installed-state
//                                 record says, and repairs what is damaged or missing
//
// A Qt window by default; VELMORAN_UI=terminal runs the same window logic in the
// terminal: status lines are printed, a progress line is drawn on a TTY, and the
// program ends with exit code 0 after "Done" (or after handing over to the game,
// the launcher or an installer) and 1 when it ends on an error text.
#include <cstdio>
#include <exception>
#include <string>

#include "downloader/DownloaderUI.h"
#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "engine/UpdateCheck.h"
#include "ui/Application.h"
#include "ui/RunApplication.h"

int main(int argc, char** argv) {
  engine::SetCommandLine(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "/verify") engine::SetVerifyAll(true);
  }
  try {
    engine::EngineStartup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VelmoranDownloader: cannot start: %s\n", e.what());
    return 1;
  }

  int exitCode = 1;
  {
    auto backend = ui::CreateBackendFromEnvironment(argc, argv);
    ui::Application app(*backend);
    app.SetTitle("Velmoran - Downloader");
    app.CreateForm<downloader::TfrmDownloader>();
    exitCode = app.Run();
    // Transfers still running are abandoned; their partial files are resumed on
    // the next run.
    engine::RequestShutdown();
  }
  engine::EngineFinalization();
  return exitCode;
}
