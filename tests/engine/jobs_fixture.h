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
#include "tests/engine/EngineFixtures.h"
#include "platform/FileSystem.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"

namespace enginetest {

// One file of the manifest with one part; the part is served as
// "distribution/" + part.
struct Entry {
  std::string file;     // the file element's "file"
  std::string part;     // the part's "file"
  std::string content;  // what the server has
  bool withSha1 = true;
  std::string saveAs = {};
};

inline std::string ManifestFor(const std::vector<Entry>& entries) {
  std::string xml = "<manifest><packages>";
  for (const Entry& e : entries) {
    xml += "<file file=\"" + e.file + "\" size=\"" + std::to_string(e.content.size()) + "\"><part file=\"" +
           e.part + "\"";
    if (e.withSha1) xml += " sha1=\"" + Sha1Upper(e.content) + "\"";
    if (!e.saveAs.empty()) xml += " saveAs=\"" + e.saveAs + "\"";
    xml += "/></file>";
  }
  return xml + "</packages></manifest>";
}

inline std::unique_ptr<engine::TDownloadList> Proceed(const std::string& xml) {
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);
  return engine::proceedXML(*doc);
}

inline const std::string kDigestError =
    "There was problem to download the file.\rPlease restart the installer and if the problem continues, "
    "contact the Velmoran support.";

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
