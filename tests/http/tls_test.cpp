// THTTPConnection over https against nginx with the test kit's certificates:
// the certificate check (trusted, not trusted, other names, expired, another
// CA, the system's trust through SSL_CERT_FILE, a protocol below TLS 1.2),
// kept connections and resume over TLS, and the proxy (CONNECT for https, the
// absolute form for http, Basic proxy authentication, the player's proxy).
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/FileStream.h"
#include "platform/Proxy.h"
#include "platform/Socket.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestKit.h"

namespace {

using http::THTTPConnection;
using testsupport::ConnectProxy;
using testsupport::NginxServer;
using testsupport::ScopedEnv;
using testsupport::TestCertificates;

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

NginxServer::Options Serving(const std::string& certificate, const std::string& protocols = "TLSv1.2 TLSv1.3") {
  NginxServer::Options o;
  o.Tls = TestCertificates::Get().Server(certificate);
  o.TlsProtocols = protocols;
  if (protocols.find("TLSv1.1") != std::string::npos) o.ServerConfig = "ssl_ciphers DEFAULT:@SECLEVEL=0;";
  return o;
}

// Trust set for one test: the studio CA file and the system's bundle, each
// unset with nullopt; the player's proxy variables cleared.
struct Trust {
  explicit Trust(std::optional<std::string> caFile, std::optional<std::string> certFile = std::nullopt)
      : ca("VELMORAN_CA_FILE", caFile), certFile("SSL_CERT_FILE", certFile), certDir("SSL_CERT_DIR", std::nullopt) {}
  ScopedEnv ca, certFile, certDir;
};

TEST(Https, TheCertificateIsCheckedByOneRule) {
  const auto& certs = TestCertificates::Get();
  const std::string ca = certs.Path("ca.pem"), otherCa = certs.Path("other-ca-root.pem");
  struct Case {
    const char* name;
    const char* certificate;
    std::optional<std::string> caFile;
    const char* host;
    const char* failure;  // nullptr = the request succeeds
  } cases[] = {
      {"studio CA, address", "server", ca, "127.0.0.1", nullptr},
      {"studio CA, name", "server", ca, "localhost", nullptr},
      {"system trust without the CA", "server", std::nullopt, "127.0.0.1", "the certificate is not trusted"},
      {"another name", "other-name", ca, "127.0.0.1", "the certificate is for other names (other.invalid)"},
      {"expired", "expired", ca, "localhost", "the certificate expired on 2020-12-31"},
      {"another CA", "other-ca", ca, "127.0.0.1", "the certificate is not trusted"},
      {"the CA file is the only trust", "server", otherCa, "127.0.0.1", "the certificate is not trusted"},
      {"another CA as the studio's", "other-ca", otherCa, "127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trust trust(c.caFile);
    NginxServer nginx(Serving(c.certificate));
    nginx.WriteFile("hello.txt", "hello over TLS");
    THTTPConnection conn;
    const bool ok = conn.PerformRequest("GET", nginx.URL(c.host, "/hello.txt"));
    if (!c.failure) {
      ASSERT_TRUE(ok) << conn.FailureReason;
      EXPECT_EQ(conn.ResultCode, 200);
      EXPECT_EQ(conn.Document.Bytes(), "hello over TLS");
      EXPECT_TRUE(conn.Sock().TLSActive());
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(conn.LastError(), platform::kSocketTLSFailed);
    EXPECT_EQ(conn.FailureReason, "Cannot connect securely to " + std::string(c.host) + ":" +
                                      std::to_string(nginx.Port()) + ": " + c.failure);
    EXPECT_FALSE(conn.Sock().HandleValid());
    EXPECT_TRUE(nginx.AccessLog().empty());  // nothing was asked of an unchecked server
  }
}

TEST(Https, AMissingCAFileIsAFailureNotTheSystemTrust) {
  testsupport::TempDir dir;
  Trust trust(dir.Path("missing.pem"));
  NginxServer nginx(Serving("server"));
  THTTPConnection conn;
  EXPECT_FALSE(conn.PerformRequest("GET", nginx.URL("/")));
  EXPECT_NE(conn.FailureReason.find("missing.pem cannot be read"), std::string::npos) << conn.FailureReason;
}

#ifndef _WIN32
TEST(Https, TheSystemTrustFollowsSSL_CERT_FILE) {
  Trust trust(std::nullopt, TestCertificates::Get().Path("ca.pem"));
  NginxServer nginx(Serving("server"));
  nginx.WriteFile("a.txt", "system trust");
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/a.txt"))) << conn.FailureReason;
  EXPECT_EQ(conn.Document.Bytes(), "system trust");
}
#endif

TEST(Https, AServerOfferingOnlyOldProtocolsIsRefusedWithAReason) {
  Trust trust(TestCertificates::Get().Path("ca.pem"));
  NginxServer nginx(Serving("server", "TLSv1.1"));
  THTTPConnection conn;
  EXPECT_FALSE(conn.PerformRequest("GET", nginx.URL("/")));
  EXPECT_EQ(conn.FailureReason, "Cannot connect securely to 127.0.0.1:" + std::to_string(nginx.Port()) +
                                    ": the server offers no protocol version we accept (TLS 1.2 or newer)");
}

TEST(Https, TLS12AndTLS13AreBothSpoken) {
  Trust trust(TestCertificates::Get().Path("ca.pem"));
  std::vector<std::string> versions{"TLSv1.2"};
#ifndef _WIN32
  versions.push_back("TLSv1.3");  // Wine's Schannel has no TLS 1.3
#endif
  for (const std::string& version : versions) {
    NginxServer nginx(Serving("server", version));
    nginx.WriteFile("v.txt", version);
    THTTPConnection conn;
    ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/v.txt"))) << version << ": " << conn.FailureReason;
    EXPECT_EQ(conn.Document.Bytes(), version);
  }
}

TEST(Https, AServerSilentInTheHandshakeIsLeftAtTheTimeOut) {
  testsupport::FaultServer server;
  server.Enqueue(testsupport::Reply().Stall());
  THTTPConnection conn;
  conn.Timeout = 300;
  EXPECT_FALSE(conn.PerformRequest("GET", "https://" + server.HostPort() + "/"));
  EXPECT_EQ(conn.LastError(), platform::kSocketTLSFailed);
  EXPECT_EQ(conn.FailureReason,
            "Cannot connect securely to " + server.HostPort() + ": the secure handshake failed (Connection timed out)");
}

class HttpsFiles : public ::testing::Test {
 protected:
  HttpsFiles() : trust(TestCertificates::Get().Path("ca.pem")), nginx(Serving("server")) {
    nginx.WriteFile("files/game.pak", content);
  }
  Trust trust;
  NginxServer nginx;
  const std::string content = Pattern(3 * 1024 * 1024 + 123);
  testsupport::TempDir dir;
};

TEST_F(HttpsFiles, KeptConnectionCarriesSeveralRequests) {
  nginx.WriteFile("a.txt", "first");
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/a.txt"))) << conn.FailureReason;
  conn.ResetRequestState();
  conn.RangeStart = 1000;
  conn.RangeEnd = 1999;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/files/game.pak"))) << conn.FailureReason;
  EXPECT_EQ(conn.ResultCode, 206);
  EXPECT_TRUE(conn.Document.Bytes() == content.substr(1000, 1000));
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/files/game.pak"))) << conn.FailureReason;
  EXPECT_TRUE(conn.Document.Bytes() == content);
  auto log = nginx.WaitForAccessLog(3);
  const std::string connection = log[0].substr(0, log[0].find(' '));
  for (const std::string& line : log) EXPECT_EQ(line.substr(0, line.find(' ')), connection) << line;
}

TEST_F(HttpsFiles, PausedFileResumesWithARange) {
  // A pause ends the body by an exception out of OnStreamData; the same
  // object then asks for the rest.
  struct Paused {};
  THTTPConnection conn;
  conn.URL = nginx.URL("/files/game.pak");
  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak"), platform::FileStream::Mode::CreateExclusive);
  std::int64_t seen = 0;
  conn.OnStreamData = [&](const char*, std::size_t n) {
    seen += static_cast<std::int64_t>(n);
    if (seen > 1000000) throw Paused{};
  };
  EXPECT_THROW(conn.execute(), Paused);
  conn.OnStreamData = nullptr;
  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak"), platform::FileStream::Mode::WriteExclusive);
  conn.saveToStream->SeekToEnd();
  conn.RangeStart = conn.saveToStream->Position();
  ASSERT_GT(conn.RangeStart, 1000000);
  ASSERT_TRUE(conn.execute()) << conn.FailureReason;
  EXPECT_EQ(conn.ResultCode, 206);
  conn.saveToStream.reset();
  EXPECT_TRUE(dir.Read("game.pak") == content);
}

TEST_F(HttpsFiles, ThroughAProxyHttpsTunnelsAndHttpUsesTheAbsoluteForm) {
  NginxServer plain;
  plain.WriteFile("p.txt", "plain via proxy");
  ConnectProxy proxy("u:p");
  struct Case {
    std::string url, body, logLine;
  } cases[] = {
      {nginx.URL("/files/game.pak"), content, "CONNECT 127.0.0.1:" + std::to_string(nginx.Port()) + " auth=Basic dTpw"},
      {plain.URL("/p.txt"), "plain via proxy",
       "GET http://127.0.0.1:" + std::to_string(plain.Port()) + "/p.txt auth=Basic dTpw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    THTTPConnection conn;
    conn.ProxyHost = "127.0.0.1";
    conn.ProxyPort = std::to_string(proxy.Port());
    conn.ProxyUser = "u";
    conn.ProxyPass = "p";
    ASSERT_TRUE(conn.PerformRequest("GET", c.url)) << conn.FailureReason;
    EXPECT_TRUE(conn.Document.Bytes() == c.body);
    EXPECT_EQ(proxy.Log().back(), c.logLine);
  }
  // A proxy that refuses the tunnel: nothing is sent to the server.
  THTTPConnection refused;
  refused.ProxyHost = "127.0.0.1";
  refused.ProxyPort = std::to_string(proxy.Port());
  EXPECT_FALSE(refused.PerformRequest("GET", nginx.URL("/files/game.pak")));
  EXPECT_EQ(refused.LastError(), platform::kSocketConnectionRefused);
}

TEST_F(HttpsFiles, ThePlayersProxyComesFromTheEnvironmentWhenAskedFor) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows takes the user's proxy setting, not the environment";
#else
  ConnectProxy proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ScopedEnv https("https_proxy", address), all("all_proxy", std::nullopt), none("no_proxy", std::nullopt),
      noneUpper("NO_PROXY", std::nullopt);
  THTTPConnection direct;  // the object's default: no proxy of the player's
  ASSERT_TRUE(direct.PerformRequest("GET", nginx.URL("/files/game.pak"))) << direct.FailureReason;
  EXPECT_TRUE(proxy.Log().empty());

  THTTPConnection conn;
  conn.UseSystemProxy = true;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/files/game.pak"))) << conn.FailureReason;
  ASSERT_EQ(proxy.Log().size(), 1u);
  EXPECT_EQ(proxy.Log()[0], "CONNECT 127.0.0.1:" + std::to_string(nginx.Port()));

  ScopedEnv except("no_proxy", "example.com, 127.0.0.1");
  THTTPConnection excepted;
  excepted.UseSystemProxy = true;
  ASSERT_TRUE(excepted.PerformRequest("GET", nginx.URL("/files/game.pak"))) << excepted.FailureReason;
  EXPECT_EQ(proxy.Log().size(), 1u);
#endif
}

TEST(PlayerProxy, AddressesAndListsReadAsCurlAndWindowsDo) {
  struct Address {
    const char* text;
    const char *host, *port, *user, *password;
  } addresses[] = {
      {"http://proxy.lan:3128", "proxy.lan", "3128", "", ""},
      {"proxy.lan:3128/", "proxy.lan", "3128", "", ""},
      {"proxy.lan", "proxy.lan", "1080", "", ""},
      {"http://us%40r:p%3Ass@10.0.0.1:8080", "10.0.0.1", "8080", "us@r", "p:ss"},
      {"http://[::1]:3128", "::1", "3128", "", ""},
      {"socks5://proxy.lan:1080", "", "", "", ""},
      {"http://proxy.lan:port", "", "", "", ""},
  };
  for (const Address& a : addresses) {
    platform::ProxySetting p = platform::ParseProxyAddress(a.text);
    EXPECT_EQ(p.Host, a.host) << a.text;
    EXPECT_EQ(p.Port, a.port) << a.text;
    EXPECT_EQ(p.User, a.user) << a.text;
    EXPECT_EQ(p.Password, a.password) << a.text;
  }
  struct Listed {
    const char* list;
    const char* host;
    bool noProxy, bypass;
  } lists[] = {
      {"*", "anything.example", true, true},
      {"example.com", "cdn.example.com", true, false},
      {".example.com", "cdn.example.com", true, false},
      {"example.com", "badexample.com", false, false},
      {"localhost,127.0.0.1:8080", "127.0.0.1", true, false},
      {"Example.COM", "example.com", true, true},
      {"*.example.com;10.*", "cdn.example.com", false, true},
      {"*.example.com;10.*", "10.1.2.3", false, true},
      {"<local>", "fileserver", false, true},
      {"<local>", "fileserver.lan", false, false},
      {"", "example.com", false, false},
  };
  for (const Listed& l : lists) {
    EXPECT_EQ(platform::InNoProxyList(l.list, l.host), l.noProxy) << l.list << " / " << l.host;
    EXPECT_EQ(platform::InBypassList(l.list, l.host), l.bypass) << l.list << " / " << l.host;
  }
}

}  // namespace
