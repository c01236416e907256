// VelmoranDownloader end to end over https: nginx with the test kit's
// certificates on 127.0.0.1, the studio's CA trusted through VELMORAN_CA_FILE.
// A whole install, the player's refusal text for a server that is not
// trusted, and the install through the player's proxy (https_proxy).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TlsTestKit.h"

#ifndef VELMORAN_DOWNLOADER_PROGRAM
#error "VELMORAN_DOWNLOADER_PROGRAM must name the program under test"
#endif

namespace {

using dltest::ManifestFile;
using testsupport::NginxServer;
using testsupport::TestCertificates;

// Each test gets a fresh TLS server already filled with two files and the manifest that lists
// them. A test builds its request through HttpsRequest, changes the environment if it needs to,
// runs the program to its end, then checks exit code, output, installed bytes and what the server
// or proxy logged.
class DownloaderOverHttps : public dltest::DownloaderProgramTest {
 protected:
  DownloaderOverHttps() : nginx_(Options()) {
    WriteStubs();
    for (const ManifestFile& f : files_) nginx_.WriteFile("distribution/" + f.Path, f.Bytes);
    nginx_.WriteFile("distribution/public.xml", dltest::Manifest(files_));
  }
  // Static because the constructor calls it to build nginx_, before the fixture's own members are
  // all ready.
  static NginxServer::Options Options() {
    NginxServer::Options o;
    o.Tls = TestCertificates::Get().Server("server");
    return o;
  }
  testsupport::ProgramRequest HttpsRequest(const std::optional<std::string>& caFile) const {
    testsupport::ProgramRequest request = Request(nginx_.URL(""));
    request.Env["VELMORAN_CA_FILE"] = caFile;
    // Proxy settings are set to nullopt in both spellings, so a developer's own proxy is not asked
    // for. A test that wants a proxy must set it after this call.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      request.Env[name] = std::nullopt;
    return request;
  }
  void ExpectInstalled() const {
    for (const ManifestFile& f : files_) EXPECT_TRUE(Installed(f.Path) == f.Bytes) << f.Path;
  }

  // Declared before nginx_ and filled first; the constructor body needs both.
  const std::vector<ManifestFile> files_{
      {"Velmoran/Content/Paks/game.pak", dltest::Content(3 << 20, 1), ""},
      {"readme.txt", "over TLS", ""},
  };
  NginxServer nginx_;
};

TEST_F(DownloaderOverHttps, InstallsWithTheStudioCA) {
  const testsupport::ProgramResult r = RunToEnd(HttpsRequest(TestCertificates::Get().Path("ca.pem")));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  ExpectInstalled();
  // One request for the manifest and one for each file: 1 + 2 = 3, so a repeated fetch fails the
  // test.
  EXPECT_EQ(nginx_.WaitForAccessLog(1 + files_.size()).size(), 1 + files_.size());
}

TEST_F(DownloaderOverHttps, AnUntrustedServerIsRefusedWithTheReason) {
  const testsupport::ProgramResult r = RunToEnd(HttpsRequest(std::nullopt));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::string reason = "Cannot connect securely to 127.0.0.1:" + std::to_string(nginx_.Port()) +
                             ": the certificate is not trusted";
  EXPECT_EQ(dltest::Lines(r.Out).back(), "Error with data. " + reason) << r.Out;
  bool logged = false;
  for (const std::string& line : Log()) logged = logged || line.find(reason) != std::string::npos;
  EXPECT_TRUE(logged);
  // The client gives up during the handshake, before it sends an HTTP request, so nothing is
  // logged.
  EXPECT_TRUE(nginx_.AccessLog().empty());
}

TEST_F(DownloaderOverHttps, InstallsThroughThePlayersProxy) {
  testsupport::ConnectProxy proxy;
  testsupport::ProgramRequest request = HttpsRequest(TestCertificates::Get().Path("ca.pem"));
  request.Env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const testsupport::ProgramResult r = RunToEnd(request);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  ExpectInstalled();
  const std::vector<std::string> log = proxy.Log();
  // Without this the loop below would pass on an empty log, even if the download had bypassed the
  // proxy.
  ASSERT_FALSE(log.empty());
  for (const std::string& line : log) EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(nginx_.Port()));
}

}  // namespace
