// VelmoranDownloader end to end with several download servers: the manifest
// lists a dead one, a broken one (the fault server) and nginx, in that order,
// and the update moves along the list; the distribution root may be a list too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"

#ifndef VELMORAN_DOWNLOADER_PROGRAM
#error "VELMORAN_DOWNLOADER_PROGRAM must name the program under test"
#endif

namespace {

using dltest::ManifestFile;

// Nothing listens on port 1: every connect is refused at once.
const std::string kDeadHost = "127.0.0.1:1";

// The manifest of the files with these servers (base addresses) in this order.
std::string ManifestWithServers(const std::vector<ManifestFile>& files, const std::vector<std::string>& servers) {
  std::string xml = dltest::Manifest(files);
  std::string list = "  <servers>\n";
  for (const std::string& s : servers) list += "    <server address=\"" + s + "\"/>\n";
  list += "  </servers>\n";
  xml.insert(xml.find("  <packages>"), list);
  return xml;
}

int RequestsFor(testsupport::FaultServer& server, const std::string& prefix) {
  int count = 0;
  for (const testsupport::RecordedRequest& req : server.Requests()) count += req.Raw.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

class SeveralServers : public dltest::DownloaderProgramTest {
 protected:
  void SetUp() override { WriteStubs(); }
};

TEST_F(SeveralServers, ADeadServerAndA503ServerAreLeftForTheGoodOne) {
  testsupport::NginxServer nginx;
  testsupport::FaultServer broken;
  broken.SetDefault(testsupport::Reply::Http(503, "Service Unavailable", "busy"));
  std::vector<ManifestFile> files;
  for (int i = 0; i < 3; ++i) files.push_back({"f" + std::to_string(i) + ".bin", dltest::Content(200000, 40 + i), ""});
  for (const ManifestFile& f : files) nginx.WriteFile("distribution/" + f.Path, f.Bytes);
  nginx.WriteFile("distribution/public.xml",
                  ManifestWithServers(files, {"http://" + kDeadHost + "/distribution/", broken.URL("/distribution/"),
                                              nginx.URL("/distribution/")}));

  const testsupport::ProgramResult r = RunToEnd(Request(nginx.URL("")));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out).back(), "Done") << r.Out;
  for (const ManifestFile& f : files) EXPECT_TRUE(Installed(f.Path) == f.Bytes) << f.Path;
  // Asked after the dead one; once it has failed it sits out: each file asked it once at most.
  const int asked = RequestsFor(broken, "GET /distribution/f");
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, static_cast<int>(files.size()));
}

TEST_F(SeveralServers, AFileCutAtTheSameOffsetEveryTimeIsFinishedFromTheNextServerWithARange) {
  testsupport::NginxServer nginx;
  testsupport::FaultServer cutting;
  const ManifestFile pak{"game.pak", dltest::Content(4 << 20, 50), ""};
  const std::size_t cut = 1 << 20;
  cutting.SetDefault(
      testsupport::Reply()
          .Send(testsupport::HttpHead(200, "OK", {"Content-Length: " + std::to_string(pak.Bytes.size())}))
          .Send(pak.Bytes.substr(0, cut))
          .Close());
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/public.xml",
                  ManifestWithServers({pak}, {cutting.URL("/distribution/"), nginx.URL("/distribution/")}));

  const testsupport::ProgramResult r = RunToEnd(Request(nginx.URL("")));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  EXPECT_EQ(RequestsFor(cutting, "GET /distribution/game.pak "), 1);
  bool rest = false;
  for (const std::string& line : nginx.WaitForAccessLog(2))
    if (line.find("GET /distribution/game.pak ") != std::string::npos)
      rest = line.find("\" 206 ") != std::string::npos &&
             line.find("\"bytes=" + std::to_string(cut) + "-\"") != std::string::npos;
  EXPECT_TRUE(rest) << "the second server sent the rest, from where the first stopped";
}

// Every server fails the file: the update ends on an error that names each
// server with its reason, and installs nothing. The servers' back-offs make
// this run take about a minute and a half.
TEST_F(SeveralServers, WhenEveryServerFailsTheErrorNamesEachAndNothingIsInstalled) {
  testsupport::NginxServer nginx;
  testsupport::FaultServer broken;
  broken.SetDefault(testsupport::Reply::Http(503, "Service Unavailable", "busy"));
  const ManifestFile pak{"game.pak", dltest::Content(100000, 51), ""};
  nginx.WriteFile("distribution/public.xml",
                  ManifestWithServers({pak}, {"http://" + kDeadHost + "/distribution/", broken.URL("/distribution/")}));

  testsupport::ProgramRequest request = Request(nginx.URL(""));
  request.Limit = std::chrono::seconds(170);
  const testsupport::ProgramResult r = RunToEnd(request);
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("There was problem to download the file."), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(kDeadHost + ": Cannot connect"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(broken.HostPort() + ": HTTP 503"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Done"), std::string::npos) << r.Out;
  EXPECT_FALSE(platform::FileExists(game_.Path(pak.Path)));
  EXPECT_LE(RequestsFor(broken, "GET /distribution/game.pak "), 3) << "the retry bounds hold per server";
}

// A root list "dead;good": the manifest comes from the second root, and so do
// the files when the manifest lists no server.
TEST_F(SeveralServers, ADistributionRootListIsTriedInOrder) {
  testsupport::NginxServer nginx;
  const ManifestFile pak{"game.pak", dltest::Content(100000, 52), ""};
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));

  const testsupport::ProgramResult r = RunToEnd(Request("http://" + kDeadHost + ";" + nginx.URL("")));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out).back(), "Done") << r.Out;
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  const std::vector<std::string> log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("Fetch of http://" + kDeadHost + "/distribution/public.xml") == 0;
  })) << "the first root was asked first";
}

}  // namespace
