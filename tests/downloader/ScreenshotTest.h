// The fixture of the downloader window's screenshot tests: a temporary game
// folder as the current folder, LOCALAPPDATA in a temporary folder, a shell
// that opens nothing (the launcher is not really started) and the log started
// afresh. With where the screenshots go and a build served by nginx.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeShell.h"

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
