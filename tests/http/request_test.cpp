// The request THTTPConnection sends: URL decomposition, the head byte for byte,
// bodies, Expect: 100-continue, proxies, TLS refusal, connection reuse.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/Socket.h"
#include "tests/support/FaultServer.h"
#include "tests/support/TempDir.h"

namespace {

using http::THTTPConnection;
using testsupport::FaultServer;
using testsupport::HttpHead;
using testsupport::Reply;

const std::string kUA = "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n";
const std::string kKeep = "Keep-Alive: 300\r\nConnection: keep-alive\r\n";

TEST(ParseURL, Parts) {
  struct Case {
    const char* url;
    http::ParsedURL want;
  } cases[] = {
      {"http://dist.example.com/a/b?x=1", {"http", "", "", "dist.example.com", "80", "/a/b?x=1"}},
      {"http://dist.example.com", {"http", "", "", "dist.example.com", "80", "/"}},
      {"dist.example.com/f", {"http", "", "", "dist.example.com", "80", "/f"}},
      {"HTTPS://h/", {"HTTPS", "", "", "h", "443", "/"}},
      {"ftp://h/x", {"ftp", "", "", "h", "21", "/x"}},
      {"http://h:8080/x", {"http", "", "", "h", "8080", "/x"}},
      {"http://[::1]:8080/x", {"http", "", "", "::1", "8080", "/x"}},
      {"http://[fe80::1]/", {"http", "", "", "fe80::1", "80", "/"}},
      {"http://user:pw@h:81/p", {"http", "user", "pw", "h", "81", "/p"}},
      {"http://user@h", {"http", "user", "", "h", "80", "/"}},
      {"http://h/mail@x", {"http", "", "", "h", "80", "/mail@x"}},
  };
  for (const Case& c : cases) {
    http::ParsedURL u = http::ParseURL(c.url);
    EXPECT_EQ(u.Scheme, c.want.Scheme) << c.url;
    EXPECT_EQ(u.User, c.want.User) << c.url;
    EXPECT_EQ(u.Password, c.want.Password) << c.url;
    EXPECT_EQ(u.Host, c.want.Host) << c.url;
    EXPECT_EQ(u.Port, c.want.Port) << c.url;
    EXPECT_EQ(u.Path, c.want.Path) << c.url;
  }
}

TEST(Connection, DefaultsAfterConstruction) {
  THTTPConnection c;
  EXPECT_EQ(c.TargetHost, "127.0.0.1");
  EXPECT_EQ(c.TargetPort, "80");
  EXPECT_EQ(c.IPInterface, "0.0.0.0");
  EXPECT_EQ(c.Timeout, 10000);
  EXPECT_EQ(c.ProxyPort, "8080");
  EXPECT_EQ(c.MimeType, "text/html");
  EXPECT_EQ(c.Protocol, "1.1");
  EXPECT_TRUE(c.KeepAlive);
  EXPECT_EQ(c.KeepAliveTimeout, 300);
  EXPECT_FALSE(c.Status100);
  EXPECT_EQ(c.UserAgent, "Mozilla/4.0 (compatible; Synapse)");
  EXPECT_TRUE(c.AddPortNumberToHost);
  EXPECT_EQ(c.ResultCode, 0);
  EXPECT_EQ(c.NotifyHandle, 0u);
  EXPECT_FALSE(c.saveToStream);
  EXPECT_FALSE(c.Sock().HandleValid());
}

// The head is built before connecting; binding to an address this machine
// does not have stops the request there, and Headers still holds the head.
struct HeadCase {
  const char* name;
  const char* url;
  std::function<void(THTTPConnection&)> setup;
  std::string want;
  const char* targetHost;
  const char* targetPort;
};

TEST(RequestHead, BuiltInWireOrder) {
  const HeadCase cases[] = {
      {"path and query", "http://dist.example.com/a/b?x=1", nullptr,
       "GET /a/b?x=1 HTTP/1.1\r\nHost: dist.example.com\r\n" + kKeep + kUA + "\r\n", "dist.example.com", "80"},
      {"host only", "http://dist.example.com", nullptr,
       "GET / HTTP/1.1\r\nHost: dist.example.com\r\n" + kKeep + kUA + "\r\n", "dist.example.com", "80"},
      {"resumed download", "http://dist.example.com/Velmoran/Content/Paks/a.pak",
       [](THTTPConnection& c) { c.RangeStart = 1048576; },
       "GET /Velmoran/Content/Paks/a.pak HTTP/1.1\r\n"
       "Host: dist.example.com\r\n"
       "Keep-Alive: 300\r\n"
       "Connection: keep-alive\r\n"
       "Range: bytes=1048576-\r\n"
       "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
       "\r\n",
       "dist.example.com", "80"},
      {"port", "http://h:8080/", nullptr, "GET / HTTP/1.1\r\nHost: h:8080\r\n" + kKeep + kUA + "\r\n", "h", "8080"},
      {"port left out of Host", "http://h:8080/", [](THTTPConnection& c) { c.AddPortNumberToHost = false; },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "\r\n", "h", "8080"},
      {"https default port", "https://h/", nullptr, "GET / HTTP/1.1\r\nHost: h:443\r\n" + kKeep + kUA + "\r\n", "h",
       "443"},
      {"IPv6 literal", "http://[::1]:8080/", nullptr, "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + kKeep + kUA + "\r\n",
       "::1", "8080"},
      {"range with end", "http://h/", [](THTTPConnection& c) { c.RangeEnd = 499; },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + "Range: bytes=0-499\r\n" + kUA + "\r\n", "h", "80"},
      {"range of one byte", "http://h/", [](THTTPConnection& c) { c.RangeStart = c.RangeEnd = 100; },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + "Range: bytes=100-100\r\n" + kUA + "\r\n", "h", "80"},
      {"range end before start", "http://h/",
       [](THTTPConnection& c) {
         c.RangeStart = 500;
         c.RangeEnd = 100;
       },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + "Range: bytes=500-\r\n" + kUA + "\r\n", "h", "80"},
      {"no keep-alive", "http://h/", [](THTTPConnection& c) { c.KeepAlive = false; },
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + kUA + "\r\n", "h", "80"},
      {"HTTP/1.0", "http://h/x", [](THTTPConnection& c) { c.Protocol = "1.0"; },
       "GET /x HTTP/1.0\r\nHost: h\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"HTTP/0.9", "http://h/x", [](THTTPConnection& c) { c.Protocol = "0.9"; }, "GET /x\r\n", "h", "80"},
      {"proxy", "http://dist.example.com/x",
       [](THTTPConnection& c) {
         c.ProxyHost = "proxy.local";
         c.ProxyPort = "3128";
         c.ProxyUser = "u";
         c.ProxyPass = "p";
       },
       "GET http://dist.example.com:80/x HTTP/1.1\r\nHost: dist.example.com\r\nProxy-Authorization: Basic dTpw\r\n"
       "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\n" +
           kUA + "\r\n",
       "proxy.local", "3128"},
      {"cookies", "http://h/",
       [](THTTPConnection& c) {
         c.Cookies = {"a=1", "b=2"};
       },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + "Cookie: a=1; b=2\r\n" + kUA + "\r\n", "h", "80"},
      {"user and password in the URL", "http://user:pw@h/",
       [](THTTPConnection& c) {
         c.UserName = "ignored";
         c.Password = "ignored";
       },
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwdw==\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"user without password", "http://user@h/", nullptr,
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjo=\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"user from the properties", "http://h/",
       [](THTTPConnection& c) {
         c.UserName = "Aladdin";
         c.Password = "open sesame";
       },
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" + kKeep + kUA + "\r\n", "h",
       "80"},
      {"body", "http://h/",
       [](THTTPConnection& c) {
         c.Document.Write("0123456789", 10);
         c.MimeType = "text/plain";
       },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n", "h",
       "80"},
      {"expect 100-continue", "http://h/",
       [](THTTPConnection& c) {
         c.Document.Write("x", 1);
         c.Status100 = true;
         c.MimeType = "";
       },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n", "h", "80"},
      {"blanks, quotes, brackets and UTF-8 percent-encoded",
       "http://h/Velmoran/My Game/\"a\"<b>{c}|d^e`f\\g/caf\xC3\xA9\x7F.pak", nullptr,
       "GET /Velmoran/My%20Game/%22a%22%3Cb%3E%7Bc%7D%7Cd%5Ee%60f%5Cg/caf%C3%A9%7F.pak HTTP/1.1\r\nHost: h\r\n" +
           kKeep + kUA + "\r\n",
       "h", "80"},
      {"already encoded names and queries unchanged", "http://h/My%20Game/a%2Bb.pak?x=1&y=%41;z=[1]", nullptr,
       "GET /My%20Game/a%2Bb.pak?x=1&y=%41;z=[1] HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"fragment not sent", "http://h/a.pak?v=2#part", nullptr,
       "GET /a.pak?v=2 HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"line ends cannot start a second request", "http://h/a\r\nPOST /smuggled HTTP/1.1\r\n", nullptr,
       "GET /a%0D%0APOST%20/smuggled%20HTTP/1.1%0D%0A HTTP/1.1\r\nHost: h\r\n" + kKeep + kUA + "\r\n", "h", "80"},
      {"encoded through a proxy too", "http://h/a b", [](THTTPConnection& c) { c.ProxyHost = "proxy.local"; },
       "GET http://h:80/a%20b HTTP/1.1\r\nHost: h\r\nKeep-Alive: 300\r\nProxy-Connection: keep-alive\r\n" + kUA +
           "\r\n",
       "proxy.local", "8080"},
      {"caller's lines last, no user agent", "http://h/",
       [](THTTPConnection& c) {
         c.Headers = {"X-Extra: 1"};
         c.UserAgent = "";
       },
       "GET / HTTP/1.1\r\nHost: h\r\n" + kKeep + "X-Extra: 1\r\n\r\n", "h", "80"},
  };
  for (const HeadCase& c : cases) {
    THTTPConnection conn;
    conn.IPInterface = "192.0.2.1";  // not ours: the bind fails, nothing is sent
    if (c.setup) c.setup(conn);
    EXPECT_FALSE(conn.PerformRequest("GET", c.url)) << c.name;
    EXPECT_EQ(conn.ResultCode, 500) << c.name;
    EXPECT_NE(conn.LastError(), 0) << c.name;
    EXPECT_EQ(conn.BuildRequestText(), c.want) << c.name;
    EXPECT_EQ(conn.TargetHost, c.targetHost) << c.name;
    EXPECT_EQ(conn.TargetPort, c.targetPort) << c.name;
  }
}

TEST(RequestHead, MethodUpperCasedAndAsteriskTarget) {
  THTTPConnection conn;
  conn.IPInterface = "192.0.2.1";
  conn.PerformRequest("options", "http://h/*");
  EXPECT_EQ(conn.Headers.front(), "OPTIONS * HTTP/1.1");
}

// Against a live peer: exactly these bytes arrive.
class Wire : public ::testing::Test {
 protected:
  FaultServer server;
  std::string Host() { return "Host: " + server.HostPort() + "\r\n"; }
  std::string LastRequest() {
    auto got = server.Requests();
    return got.empty() ? std::string() : got.back().Raw;
  }
};

TEST_F(Wire, ResumedDownloadRequestAndStateAfterIt) {
  server.Enqueue(Reply::Http(206, "Partial Content", "0123456789"));
  THTTPConnection conn;
  conn.URL = server.URL("/files/a.pak");
  conn.RangeStart = 1048576;
  ASSERT_TRUE(conn.execute());
  EXPECT_EQ(LastRequest(), "GET /files/a.pak HTTP/1.1\r\n" + Host() +
                               "Keep-Alive: 300\r\nConnection: keep-alive\r\nRange: bytes=1048576-\r\n" + kUA + "\r\n");
  EXPECT_EQ(conn.RangeStart, 0);
  EXPECT_EQ(conn.RangeEnd, 0);
  EXPECT_EQ(conn.UploadSize, 0);
  EXPECT_EQ(conn.ResultCode, 206);
}

TEST_F(Wire, BodiesAndUploadSize) {
  struct Case {
    std::size_t size;
    bool headCounted;  // UploadSize includes the head (sent in one piece with it)
  } cases[] = {{10, true}, {65535, true}, {65536, false}};
  for (const Case& c : cases) {
    server.Enqueue(Reply::Http(200, "OK", "done"));
    THTTPConnection conn;
    std::string body(c.size, 'b');
    body[0] = 'B';
    conn.Document.Write(body.data(), body.size());
    conn.MimeType = "application/octet-stream";
    ASSERT_TRUE(conn.PerformRequest("POST", server.URL("/up"))) << c.size;
    std::string head = "POST /up HTTP/1.1\r\n" + Host() + kKeep + kUA +
                       "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(c.size) +
                       "\r\n\r\n";
    EXPECT_EQ(LastRequest(), head + body) << c.size;
    EXPECT_EQ(conn.UploadSize, static_cast<std::int64_t>(c.headCounted ? head.size() + c.size : c.size)) << c.size;
    EXPECT_EQ(conn.Document.Bytes(), "done");
  }
}

TEST_F(Wire, ExpectContinueSendsTheBodyAfterTheGoAhead) {
  server.Enqueue(Reply()
                     .Send("HTTP/1.1 100 Continue\r\n\r\n")
                     .ReadBody(5)
                     .Send(HttpHead(201, "Created", {"Content-Length: 2"}) + "ok"));
  THTTPConnection conn;
  conn.Status100 = true;
  conn.Document.Write("hello", 5);
  ASSERT_TRUE(conn.PerformRequest("PUT", server.URL("/f")));
  EXPECT_EQ(conn.ResultCode, 201);
  EXPECT_EQ(conn.UploadSize, 5);
  EXPECT_EQ(conn.Document.Bytes(), "ok");
  std::string raw = LastRequest();
  EXPECT_NE(raw.find("Expect: 100-continue\r\n\r\nhello"), std::string::npos) << raw;
}

TEST_F(Wire, ExpectContinueRefusedKeepsTheBodyAndReadsTheFinalReply) {
  server.Enqueue(Reply().Send(HttpHead(417, "Expectation Failed", {"Content-Length: 4", "X-Why: size"}) + "nope"));
  THTTPConnection conn;
  conn.Status100 = true;
  conn.Timeout = 3000;
  conn.Document.Write("hello", 5);
  ASSERT_TRUE(conn.PerformRequest("PUT", server.URL("/f")));
  EXPECT_EQ(conn.ResultCode, 417);
  EXPECT_EQ(conn.ResultString, "Expectation Failed");
  EXPECT_EQ(conn.UploadSize, 0);
  EXPECT_EQ(conn.Document.Bytes(), "nope");
  EXPECT_EQ(conn.Headers,
            (std::vector<std::string>{"HTTP/1.1 417 Expectation Failed", "Content-Length: 4", "X-Why: size", ""}));
  EXPECT_EQ(LastRequest().find("hello"), std::string::npos);
}

TEST_F(Wire, ConnectionReusedOnlyWhenIdleAndToTheSamePlace) {
  server.Enqueue(Reply::Http(200, "OK", "one"));
  server.Enqueue(Reply::Http(200, "OK", "two", {"Connection: close"}));
  server.Enqueue(Reply::Http(200, "OK", "three"));
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/1")));
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));  // same connection; the reply closes it
  EXPECT_FALSE(conn.Sock().HandleValid());
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/3")));
  EXPECT_EQ(conn.Document.Bytes(), "three");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Connection, got[1].Connection);
  EXPECT_NE(got[1].Connection, got[2].Connection);

  // Another server: a new connection.
  FaultServer other;
  other.Enqueue(Reply::Http(200, "OK", "four"));
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", other.URL("/4")));
  EXPECT_EQ(other.Connections(), 1);
}

TEST_F(Wire, BytesLeftOnTheConnectionForceANewOne) {
  // The body is followed by stray bytes: the socket is readable, so the next
  // request must not go out on it.
  server.Enqueue(Reply::Http(200, "OK", "one").Send("garbage"));
  server.Enqueue(Reply::Http(200, "OK", "two"));
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/1")));
  conn.ResetRequestState();
  for (int i = 0; i < 100 && !conn.Sock().CanRead(); ++i) conn.Sock().CanRead(10);
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));
  EXPECT_EQ(conn.Document.Bytes(), "two");
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(Wire, NulAndLineEndsInTheTargetNeverReachTheWire) {
  server.SetDefault(Reply::Http(200, "OK", "one"));
  THTTPConnection conn;
  std::string url = server.URL("/a\r\nPOST /smuggled HTTP/1.1\r\nHost: x\r\n\r\n") + std::string("\0b", 2);
  ASSERT_TRUE(conn.PerformRequest("GET", url));
  std::string raw = LastRequest();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
            "GET /a%0D%0APOST%20/smuggled%20HTTP/1.1%0D%0AHost:%20x%0D%0A%0D%0A%00b HTTP/1.1");
  EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << raw;
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Raw.rfind("GET ", 0), 0u) << r.Raw;
    EXPECT_EQ(r.Raw.find("\r\nPOST"), std::string::npos) << r.Raw;
  }
}

TEST_F(Wire, HostOrPortThatCouldCarryALineIsRefusedBeforeConnecting) {
  const std::string port = std::to_string(server.Port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "\r\nX-Injected: 1/x", "http://127.0.0.1\r\nX-Injected: 1:" + port + "/x",
        "http://127.0.0.1 :" + port + "/x"}) {
    THTTPConnection conn;
    EXPECT_FALSE(conn.PerformRequest("GET", url));
    EXPECT_EQ(conn.ResultCode, 500);
    EXPECT_NE(conn.FailureReason.find("is not a valid server address"), std::string::npos) << conn.FailureReason;
    EXPECT_EQ(conn.FailureReason.find('\n'), std::string::npos) << conn.FailureReason;
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(Wire, NextRequestCarriesNothingOfTheLastReply) {
  // The caller does not reset the object between two GETs: the first reply's
  // lines and body must not go out as the second request's head and body.
  server.Enqueue(Reply::Http(200, "OK", "first body", {"X-Leak: 1"}));
  server.Enqueue(Reply::Http(200, "OK", "two"));
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/1")));
  EXPECT_EQ(conn.Document.Bytes(), "first body");
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));
  EXPECT_EQ(conn.Document.Bytes(), "two");
  EXPECT_EQ(LastRequest(), "GET /2 HTTP/1.1\r\n" + Host() + kKeep + kUA + "\r\n");
}

TEST_F(Wire, ARequestThatNeverReachedAServerLeavesNothingForTheNext) {
  // A refused connection: the head built for it must not go out in front of
  // the next request's own (a server answers such a request with 400).
  int gonePort = 0;
  {
    FaultServer gone;  // its port is free once it is gone
    gonePort = gone.Port();
  }
  server.Enqueue(Reply::Http(200, "OK", "two"));
  THTTPConnection conn;
  EXPECT_FALSE(conn.PerformRequest("GET", "http://127.0.0.1:" + std::to_string(gonePort) + "/1"));
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));
  EXPECT_EQ(LastRequest(), "GET /2 HTTP/1.1\r\n" + Host() + kKeep + kUA + "\r\n");
}

TEST_F(Wire, HttpProxyGetsTheAbsoluteForm) {
  server.Enqueue(Reply::Http(200, "OK", "via proxy"));
  THTTPConnection conn;
  conn.ProxyHost = "127.0.0.1";
  conn.ProxyPort = std::to_string(server.Port());
  ASSERT_TRUE(conn.PerformRequest("GET", "http://dist.example.com/m.xml"));
  EXPECT_EQ(LastRequest(),
            "GET http://dist.example.com:80/m.xml HTTP/1.1\r\nHost: dist.example.com\r\n"
            "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\n" +
                kUA + "\r\n");
  EXPECT_EQ(conn.Document.Bytes(), "via proxy");
}

TEST_F(Wire, HttpsFailsWithTheTLSCodeDirectAndThroughATunnel) {
  THTTPConnection conn;
  EXPECT_FALSE(conn.PerformRequest("GET", "https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  EXPECT_EQ(conn.LastError(), platform::kSocketTLSFailed);
  EXPECT_EQ(conn.ResultCode, 500);
  EXPECT_FALSE(conn.Sock().HandleValid());

  server.Enqueue(Reply().Send("HTTP/1.0 200 Connection established\r\n\r\n"));
  THTTPConnection tunnelled;
  tunnelled.ProxyHost = "127.0.0.1";
  tunnelled.ProxyPort = std::to_string(server.Port());
  tunnelled.ProxyUser = "u";
  tunnelled.ProxyPass = "p";
  EXPECT_FALSE(tunnelled.PerformRequest("GET", "https://secure.example.com/x"));
  EXPECT_EQ(tunnelled.LastError(), platform::kSocketTLSFailed);
  EXPECT_EQ(LastRequest(), "CONNECT secure.example.com:443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST_F(Wire, RefusedConnectionLeavesTheSaveStreamWithTheCaller) {
  int port = server.Port();
  testsupport::TempDir dir;
  THTTPConnection conn;
  conn.saveToStream = platform::FileStream::Open(dir.Path("f"), platform::FileStream::Mode::CreateExclusive);
  {
    FaultServer gone;  // its port is free once it is gone
    port = gone.Port();
  }
  EXPECT_FALSE(conn.PerformRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/f"));
  EXPECT_EQ(conn.LastError(), platform::kSocketConnectionRefused);
  EXPECT_EQ(conn.ResultCode, 500);
  EXPECT_EQ(conn.ResultString, "");
  EXPECT_EQ(conn.FailureReason, "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(conn.saveToStream);
}

}  // namespace
