// The fixture of the downloader window's screenshot tests: a temporary game
// folder as the current folder, LOCALAPPDATA in a temporary folder, a shell
// that opens nothing (the launcher is not really started) and the log started
// afresh. With where the screenshots go and a build served by nginx.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloader/DownloaderUI.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeShell.h"
#include "ui/Application.h"
#include "ui/qt/QtBackend.h"

#ifndef VELMORAN_DEFAULT_BINARY_DIR
#define VELMORAN_DEFAULT_BINARY_DIR "."
#endif

namespace dltest {

// $VELMORAN_BINARY_DIR/screenshots, the build folder's when it is not set; a
// person looks at them.
inline std::string ScreenshotFolder() {
  const char* dir = std::getenv("VELMORAN_BINARY_DIR");
  return std::string(dir && *dir ? dir : VELMORAN_DEFAULT_BINARY_DIR) + "/screenshots";
}

// nginx at 256 KiB/s a connection: a download that lasts long enough to be seen.
inline testsupport::NginxServer::Options SlowServer() {
  testsupport::NginxServer::Options options;
  options.ServerConfig = "limit_rate 256k;";
  return options;
}

// Serves the files and their manifest, and points the engine at the server.
inline void ServeBuild(testsupport::NginxServer& nginx, const std::vector<ManifestFile>& files) {
  for (const auto& f : files) nginx.WriteFile("distribution/" + f.Path, f.Bytes);
  nginx.WriteFile("distribution/public.xml", Manifest(files));
  engine::ManifestURL = nginx.URL("/distribution/public.xml?rnd=1");
  engine::DistributionURL = nginx.URL("/distribution/");
}

// Runs the downloader window on Qt through its whole road, at most 60 s.
// `tick` is called ten times a second on the window's own loop (it may save a
// screenshot through the backend and end the run); `atEnd` after the loop has
// returned, while the window still stands. Returns the run's exit code; the
// engine is left as a next test expects it (no shutdown, no pause, a fresh log).
using WindowStep = std::function<void(ui::Application&, ui::Backend&, downloader::TfrmDownloader&)>;
inline int RunDownloaderWindow(const WindowStep& tick, const WindowStep& atEnd = {}) {
  char name[] = "downloader_screenshot";
  char* argv[] = {name, nullptr};
  int argc = 1;
  std::unique_ptr<ui::Backend> backend = ui::CreateQtBackend(argc, argv);
  int exitCode = -1;
  {
    ui::Application app(*backend);
    app.SetTitle("Velmoran - Downloader");
    auto& form = app.CreateForm<downloader::TfrmDownloader>();
    const auto started = std::chrono::steady_clock::now();
    ui::Timer& watcher = form.AddTimer("Watcher");
    watcher.SetInterval(100);
    watcher.OnTimer = [&](ui::Timer&) {
      tick(app, *backend, form);
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) app.Terminate();
    };
    exitCode = app.Run();
    if (atEnd) atEnd(app, *backend, form);
    engine::RequestShutdown();
  }
  backend.reset();
  engine::PauseTransfers(false);
  engine::ResetShutdownForTesting();
  engine::ResetLogForTesting();
  return exitCode;
}

class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() : localAppData_("LOCALAPPDATA", appData_.Path()), cwd_(game_.Path()) {}
  void SetUp() override { engine::ResetLogForTesting(); }

  testsupport::TempDir game_, appData_;
  testsupport::ScopedEnv localAppData_;
  testsupport::ScopedCurrentDirectory cwd_;
  doubles::FakeShell shell_;
};

}  // namespace dltest
