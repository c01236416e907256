// The fixture of the job tests: a temporary game folder as the current
// directory, the engine's doubles, the log, nginx or the fault server as the
// download server, and a manifest of one part per file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "engine/Xml.h"
#include "platform/FileSystem.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/JobManifest.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"

namespace enginetest {

class Jobs : public ::testing::Test {
 protected:
  void TearDown() override {
    // Jobs whose worker may still be waiting for a dead server are not waited for.
    engine::RequestShutdown();
    list.reset();
    engine::ResetShutdownForTesting();
  }

  // Publishes the entries on nginx and builds the job list.
  void Publish(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) nginx.WriteFile("distribution/" + platform::ToNativePath(e.part), e.content);
    engine::DistributionURL = nginx.URL("/distribution/");
    list = Proceed(ManifestFor(entries));
    ASSERT_EQ(list->ErrorText, "");
  }
  std::string Read(const std::string& rel) const { return ReadFileBytes(game.Abs(rel)); }
  bool Exists(const std::string& rel) const { return fs::exists(game.Abs(rel)); }
  bool LauncherRestarted() const {
    return doubles.app.TerminateCount() > 0 && !doubles.shell.Calls().empty() &&
           doubles.shell.Calls().back().File == platform::ExecutableName("VelmoranLauncher.exe") &&
           doubles.shell.Calls().back().Verb == platform::ShellVerb::Open;
  }

  GameFolder game;
  EngineDoubles doubles;
  LogReader log;
  testsupport::NginxServer nginx;
  std::unique_ptr<engine::TDownloadList> list;
};

class JobsFaultServer : public Jobs {
 protected:
  void Setup(const std::string& content, const std::string& part = "f.pak") {
    engine::DistributionURL = server.URL("/distribution/");
    list = Proceed(ManifestFor({{part, part, content}}));
    ASSERT_EQ(list->Jobs.size(), 1u);
  }
  testsupport::FaultServer server;
};

}  // namespace enginetest
