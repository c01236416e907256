// How THTTPConnection reads replies: status line, folded headers, the three
// kinds of body, HEAD/204/304, closing, cookies, and what a broken or hostile
// server leaves behind.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tests/support/FaultServer.h"

namespace {

using http::THTTPConnection;
using testsupport::ChunkedBody;
using testsupport::FaultServer;
using testsupport::HttpHead;
using testsupport::Reply;
using Lines = std::vector<std::string>;

// A count of zero or less gives an empty string. The table below uses it to put five interim
// replies ahead of the real one.
std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// One row of the table: what the server sends and what the connection must hold afterwards. The
// last three members have defaults, so a row can stop at downloadSize and still be a GET with no
// check on header lines or MIME type.
struct ReplyCase {
  const char* name;
  std::string bytes;  // sent as the reply
  bool close;         // the server closes after sending
  bool result;
  int code;
  std::string reason;
  std::string document;
  // The size announced for the body, not a running total. It is 0 when the body runs to the close
  // or is not read at all, as for HEAD, 204 and 304. For a chunked body it is the size of the last
  // chunk that carried data: chunks of 100 and 50 bytes give a 150-byte document but a value of
  // 50.
  std::int64_t downloadSize;
  // Without a value the header lines are not compared. That differs from an empty Lines{}, which
  // demands that none were kept, as in the row with no status line.
  std::optional<Lines> headers = std::nullopt;
  const char* method = "GET";
  // Compared only when set. The 206 row sends no Content-Type and expects text/html, so it pins
  // the default.
  std::optional<std::string> mime = std::nullopt;
};

// Each row gets a fresh connection, so no headers, cookies or open socket carry over from the row
// before. The rows share one server, which plays a queued reply for the request that follows.
TEST(Reply, ReadAsTheHeadersSay) {
  // The lengths matter: 26 is 1a in hexadecimal, which the chunk extension row writes by hand as
  // both 1a and 1A. The two chunks of 100 and 50 bytes are far longer than the Content-Length of 3
  // sent beside them, so obeying that header would visibly cut the body short.
  const std::string x100(100, 'x'), y50(50, 'y'), z26(26, 'z');
  // Expected header lists start with the status line and end with an empty string for the blank
  // line that closes the block. An interim reply leaves just its status line there: no header
  // lines and no empty string. Where a Content-Length is ignored or negative, the body runs to the
  // close, so "Content-Length:5" still yields the 11 bytes of "hello world".
  const ReplyCase cases[] = {
      {"length-delimited", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, 200, "OK", "hello", 5,
       Lines{"HTTP/1.1 200 OK", "Content-Length: 5", ""}},
      {"line ends LF only", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", false, true, 200, "OK", "hello", 5},
      {"Content-Length without blank is ignored", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello world", true, true,
       200, "OK", "hello world", 0},
      {"Content-Length -1 reads to the close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", true, true, 200,
       "OK", "abc", 0},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, 200, "OK", "", 0},
      {"close-delimited", "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nuntil the end", true, true,
       200, "OK", "until the end", 0, std::nullopt, "GET", "text/plain; charset=UTF-8"},
      {"chunked after Content-Length",
       HttpHead(200, "OK", {"Content-Length: 3", "Transfer-Encoding: chunked"}) + ChunkedBody({x100, y50}), false, true,
       200, "OK", x100 + y50, 50},
      {"chunked before Content-Length",
       HttpHead(200, "OK", {"transfer-encoding: Chunked", "Content-Length: 3"}) + ChunkedBody({x100, y50}), false, true,
       200, "OK", x100 + y50, 50},
      {"chunk extensions and upper-case sizes",
       HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "1a;name=value\r\n" + z26 + "\r\n1A\r\n" + z26 +
           "\r\n0\r\n\r\n",
       false, true, 200, "OK", z26 + z26, 26},
      {"chunked trailer lines read, not kept",
       HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nabcde\r\n0\r\nX-Sum: 1\r\n\r\n", false, true, 200,
       "OK", "abcde", 5, Lines{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", ""}},
      {"HEAD reads no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, true, 200, "OK", "", 0,
       std::nullopt, "HEAD"},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, true, 204, "No Content", "",
       0},
      {"304 reads no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, true, 304, "Not Modified",
       "", 0},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", false, true, 404, "Not Found",
       "not here!", 9},
      {"no status line", "\r\ngarbage line\r\nmore bytes", true, true, 0, "", "garbage line\r\nmore bytes", 0, Lines{}},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       true, 200, "OK", "ok", 2, Lines{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK", "Content-Length: 2", ""}},
      {"any 1xx is interim, its header lines dropped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true,
       200, "OK", "ok", 2, Lines{"HTTP/1.1 103 Early Hints", "HTTP/1.1 200 OK", "Content-Length: 2", ""}},
      {"five interim replies are accepted",
       Repeat("HTTP/1.1 100 Continue\r\nX-I: 1\r\n\r\n", 5) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       true, 200, "OK", "ok", 2},
      {"blank lines before the status line", "\r\n\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true,
       200, "OK", "ok", 2},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t2\r\nContent-Length: 0\r\n\r\n", false, true, 200, "OK", "", 0,
       Lines{"HTTP/1.1 200 OK", "X-A: 1 2", "Content-Length: 0", ""}},
      {"status without reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, true, 200, "", "", 0},
      {"reason after two blanks", "HTTP/1.0 404  Not Found\r\nContent-Length: 0\r\n\r\n", false, true, 404, "Not Found",
       "", 0},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc", false, true, 206, "Partial Content",
       "abc", 3, std::nullopt, "GET", "text/html"},
  };
  FaultServer server;
  for (const ReplyCase& c : cases) {
    Reply reply = Reply().Send(c.bytes);
    // Rows that leave the connection open show that the reader finds the end of the reply from its
    // headers or chunks. Rows that close are those whose body has no other end.
    if (c.close) reply.Close();
    server.Enqueue(reply);
    THTTPConnection conn;
    conn.Timeout = 3000;
    // The result says whether the exchange was completed, not whether the server was content: a
    // 404 and a reply without a status line both return true here. The status has to be read from
    // ResultCode.
    EXPECT_EQ(conn.PerformRequest(c.method, server.URL("/r")), c.result) << c.name;
    EXPECT_EQ(conn.LastError(), 0) << c.name;
    EXPECT_EQ(conn.ResultCode, c.code) << c.name;
    EXPECT_EQ(conn.ResultString, c.reason) << c.name;
    EXPECT_EQ(conn.Document.Bytes(), c.document) << c.name;
    // The document is left rewound, so a caller can read the body from its first byte without
    // seeking.
    EXPECT_EQ(conn.Document.Position(), 0) << c.name;
    EXPECT_EQ(conn.DownloadSize, c.downloadSize) << c.name;
    if (c.headers) {
      EXPECT_EQ(conn.Headers, *c.headers) << c.name;
    }
    if (c.mime) {
      EXPECT_EQ(conn.MimeType, *c.mime) << c.name;
    }
  }
}

TEST(Reply, ConnectionCloseAndProxyConnection) {
  // The closed member is the expected state after the request: true means the client has given up
  // its socket handle. Header names and the close value are matched without regard to case.
  struct Case {
    const char* header;
    bool proxy;
    bool closed;
  } cases[] = {
      {"Connection: close", false, true},
      {"connection: CLOSE", false, true},
      {"Connection: keep-alive", false, false},
      {"Connection: close", true, false},  // through a proxy only Proxy-Connection counts
      {"Proxy-Connection: Close", true, true},
      {"Proxy-Connection: close", false, false},
  };
  FaultServer server;
  for (const Case& c : cases) {
    server.Enqueue(Reply::Http(200, "OK", "x", {c.header}));
    THTTPConnection conn;
    if (c.proxy) {
      // The fault server plays the proxy itself, while the URL names a different host. The port is
      // held as text, hence the conversion.
      conn.ProxyHost = "127.0.0.1";
      conn.ProxyPort = std::to_string(server.Port());
    }
    ASSERT_TRUE(conn.PerformRequest("GET", c.proxy ? "http://elsewhere.example/x" : server.URL("/x"))) << c.header;
    EXPECT_EQ(conn.Sock().HandleValid(), !c.closed) << c.header << (c.proxy ? " via proxy" : "");
  }
  // HTTP/1.0 never keeps the connection.
  server.Enqueue(Reply::Http(200, "OK", "x"));
  THTTPConnection conn;
  // The version is given as the bare number, without the HTTP/ prefix. The test adds no Connection
  // header to this reply, so the close must follow from the version.
  conn.Protocol = "1.0";
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/x")));
  EXPECT_FALSE(conn.Sock().HandleValid());
}

// One connection makes four requests, and its cookie list is carried through them. Names match
// without regard to case: SID=xyz replaces sid=abc in the same position and brings its own
// spelling. Attributes after the first semicolon are dropped, and blanks around the name and value
// are trimmed, so "theme = dark " is stored as "theme=dark". An empty value removes the cookie.
TEST(Reply, CookiesAccumulateAndAreSent) {
  FaultServer server;
  server.Enqueue(Reply::Http(200, "OK", "", {"Set-Cookie: sid=abc; Path=/; HttpOnly", "SET-COOKIE: theme = dark "}));
  server.Enqueue(Reply::Http(200, "OK", "", {"set-cookie: SID=xyz; Max-Age=10"}));
  server.Enqueue(Reply::Http(200, "OK", "", {"Set-Cookie: theme=; Path=/"}));
  server.Enqueue(Reply::Http(200, "OK", ""));
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/1")));
  EXPECT_EQ(conn.Cookies, (Lines{"sid=abc", "theme=dark"}));
  // Called between requests on the same object. It must leave Cookies alone, since the next
  // request has to send what this one collected.
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));
  EXPECT_EQ(conn.Cookies, (Lines{"SID=xyz", "theme=dark"}));
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/3")));
  EXPECT_EQ(conn.Cookies, (Lines{"SID=xyz"}));
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/4")));
  auto got = server.Requests();
  // Stops the test here if a request is missing, because the lines below index into the list.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Raw.find("Cookie:"), std::string::npos);
  // The leading line end ties the match to the start of a header line, and the trailing one to its
  // end. Both cookies must therefore share a single line, in stored order, with nothing after
  // them.
  EXPECT_NE(got[1].Raw.find("\r\nCookie: sid=abc; theme=dark\r\n"), std::string::npos);
  EXPECT_NE(got[3].Raw.find("\r\nCookie: SID=xyz\r\n"), std::string::npos);
}

// Broken and hostile servers: the request fails with a socket code and a
// reason, nothing crashes, nothing grows without bound or runs for ever, and
// no part of a body is left to be taken for the whole of it.
struct FailCase {
  const char* name;
  Reply reply;
  // The expected LastError. An orderly close that comes too early counts as a connection reset,
  // just like a real reset; a malformed chunk size is an abort, and anything beyond a limit is a
  // message that is too long.
  int error;
  // The last status parsed before the failure: 0 if no status line was completed, 200 once the
  // final one was read, and 100 or 102 when the interim replies never ended.
  int code;
  std::optional<Lines> headers = std::nullopt;
};

// A reply head that trickles in: a header line every 300 ms, each wait well
// within the time-out, for far longer than three time-outs.
Reply DrippingHead() {
  // Twelve pauses of 300 ms take 3600 ms, while three time-outs of 500 ms are 1500 ms. No single
  // wait is long enough to fail, so only a limit on the head as a whole can end this. The head is
  // completed at the end, so a client without such a limit would succeed and the test would
  // notice.
  Reply r = Reply().Send("HTTP/1.1 200 OK\r\n");
  for (int i = 0; i < 12; ++i) r.Sleep(300).Send("X-Drip: " + std::to_string(i) + "\r\n");
  return r.Send("Content-Length: 0\r\n\r\n");
}

TEST(Reply, FailuresEndTheRequestWithASocketCode) {
  // Gives header lines of about 1 KiB that do end, so in the header block row it is the growing
  // block that must be stopped, not one long line.
  const std::string body1k(1024, 'h');
  // Replies that announce too much then stall. A client that went on to wait for the body would
  // report a time-out, so the expected code shows that the announced size was refused first. The
  // chunk size 2100000 is hexadecimal for 34,603,008 bytes, or 33 MiB, just over the 32 MiB limit;
  // twenty f digits would not even fit in 64 bits. For endless interim replies the status line
  // that breaks the limit is still recorded, hence the extra one in the expected list.
  const FailCase cases[] = {
      {"silence before the status line", Reply().Stall(), platform::kSocketTimedOut, 0, Lines{}},
      {"closed before the status line", Reply().Close(), platform::kSocketConnectionReset, 0, Lines{}},
      {"closed inside the header lines", Reply().Send("HTTP/1.1 200 OK\r\nX-A: 1\r\n").Close(),
       platform::kSocketConnectionReset, 200, Lines{"HTTP/1.1 200 OK", "X-A: 1"}},
      {"cut off inside a length-delimited body",
       Reply().Send(HttpHead(200, "OK", {"Content-Length: 100"}) + "0123456789").Close(),
       platform::kSocketConnectionReset, 200},
      {"stalled close-delimited body", Reply().Send(HttpHead(200, "OK") + "part").Stall(), platform::kSocketTimedOut,
       200},
      {"reset inside a chunked body",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nabcde\r\n").Sleep(300).Reset(),
       platform::kSocketConnectionReset, 200},
      {"chunked body closed before its last chunk",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nabcde\r\n").Close(),
       platform::kSocketConnectionReset, 200},
      {"a chunk size that is not hexadecimal",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nabcde\r\nzz\r\nmore").Close(),
       platform::kSocketConnectionAborted, 200},
      {"status line without end", Reply().SendForever(std::string(65536, 'H')), platform::kSocketMessageTooLong, 0},
      {"header line without end", Reply().Send("HTTP/1.1 200 OK\r\nX-Long: ").SendForever(std::string(65536, 'a')),
       platform::kSocketMessageTooLong, 200},
      {"header block without end", Reply().Send("HTTP/1.1 200 OK\r\n").SendForever("X-More: " + body1k + "\r\n"),
       platform::kSocketMessageTooLong, 200},
      {"endless interim replies", Reply().SendForever("HTTP/1.1 100 Continue\r\n\r\n"), platform::kSocketMessageTooLong,
       100, Lines(http::kMaxInterimReplies + 1, "HTTP/1.1 100 Continue")},
      {"endless interim replies with header lines",
       Reply().SendForever("HTTP/1.1 102 Processing\r\nX-Pad: " + body1k + "\r\n\r\n"), platform::kSocketMessageTooLong,
       102},
      {"endless blank lines before the status line", Reply().SendForever("\r\n\r\n\r\n\r\n"),
       platform::kSocketMessageTooLong, 0},
      {"endless blank lines before a chunk size",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nabcde\r\n").SendForever("\r\n"),
       platform::kSocketMessageTooLong, 200},
      {"header lines dripping past three time-outs", DrippingHead(), platform::kSocketTimedOut, 200},
      {"chunk size over the limit",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "80000000\r\nabc").Stall(),
       platform::kSocketMessageTooLong, 200},
      {"absurd chunk size",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "ffffffffffffffffffff\r\nabc").Stall(),
       platform::kSocketMessageTooLong, 200},
      {"in-memory body over the limit", Reply().Send(HttpHead(200, "OK", {"Content-Length: 300000000"})).Stall(),
       platform::kSocketMessageTooLong, 200},
      {"in-memory body of 40,000,000 bytes (over 32 MiB)",
       Reply().Send(HttpHead(200, "OK", {"Content-Length: 40000000"})).Stall(), platform::kSocketMessageTooLong, 200},
      {"chunk of 33 MiB into memory",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "2100000\r\nabc").Stall(),
       platform::kSocketMessageTooLong, 200},
  };
  FaultServer server;
  for (const FailCase& c : cases) {
    server.Enqueue(c.reply);
    THTTPConnection conn;
    // Short, because several rows have to run into it, but it must stay above the 300 ms pauses in
    // DrippingHead and before the reset, or those rows would fail for the wrong reason.
    conn.Timeout = 500;
    EXPECT_FALSE(conn.PerformRequest("GET", server.URL("/bad"))) << c.name;
    EXPECT_EQ(conn.LastError(), c.error) << c.name;
    EXPECT_EQ(conn.ResultCode, c.code) << c.name;
    EXPECT_EQ(conn.Document.Size(), 0) << c.name << ": no data rather than part of it";
    // Cleared on failure even where a size had been announced and accepted, as with the 100-byte
    // body cut off after 10 bytes.
    EXPECT_EQ(conn.DownloadSize, 0) << c.name;
    // Only the server's host and port are looked for, so the rest of the wording may differ from
    // one failure to the next.
    EXPECT_NE(conn.FailureReason.find(server.HostPort()), std::string::npos) << c.name << ": " << conn.FailureReason;
    if (c.headers) {
      EXPECT_EQ(conn.Headers, *c.headers) << c.name;
    }
    EXPECT_FALSE(conn.Sock().HandleValid()) << c.name << ": a failed exchange leaves no connection to reuse";
  }
}

// No length is announced here, so the limit can be reached only by counting what arrives, unlike
// the rows above that are refused on their announced size. The server sends blocks of 1 MiB, so
// the 33rd takes the body past 32 MiB.
TEST(Reply, EndlessCloseDelimitedBodyIsCappedInMemory) {
  FaultServer server;
  server.Enqueue(Reply().Send(HttpHead(200, "OK")).SendForever(std::string(1 << 20, 'e')));
  THTTPConnection conn;
  EXPECT_FALSE(conn.PerformRequest("GET", server.URL("/endless")));
  EXPECT_EQ(conn.LastError(), platform::kSocketMessageTooLong);
  EXPECT_EQ(conn.Document.Size(), 0);
  // The whole text is compared, including the limit. A change to the limit must be matched here
  // and in the 40,000,000-byte and 33 MiB rows above.
  EXPECT_EQ(conn.FailureReason, "The reply from " + server.HostPort() + " is larger than 32 MiB");
}

}  // namespace
