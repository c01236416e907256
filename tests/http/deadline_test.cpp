// Every exchange ends, and says why: connecting within the time-out, a reply
// head within three time-outs, a body above the speed floor, and the reason a
// player reads for each way a request fails.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/Socket.h"
#include "tests/support/FaultServer.h"

namespace {

using http::THTTPConnection;
using testsupport::FaultServer;
using testsupport::HttpHead;
using testsupport::Reply;

// A body of n bytes, one every 100 ms after the head.
Reply Dripping(int n) {
  Reply r = Reply().Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(n)}));
  for (int i = 0; i < n; ++i) r.Sleep(100).Send("d");
  return r;
}

TEST(Deadline, FailureReasonSaysWhyAndNamesTheServer) {
  FaultServer server;
  const std::string at = server.HostPort();
  int refusedPort;
  {
    FaultServer gone;
    refusedPort = gone.Port();
  }
  const std::string blackhole = std::to_string(server.Blackhole());
  struct Case {
    const char* name;
    std::function<void(THTTPConnection&)> setup;  // may enqueue a reply and change the URL
    int error;
    std::string reason;
  } cases[] = {
      {"connection refused",
       [&](THTTPConnection& c) { c.URL = "http://127.0.0.1:" + std::to_string(refusedPort) + "/f"; },
       platform::kSocketConnectionRefused,
       "Cannot connect to 127.0.0.1:" + std::to_string(refusedPort) + ": Connection refused"},
      {"a host that never accepts", [&](THTTPConnection& c) { c.URL = "http://127.0.0.1:" + blackhole + "/f"; },
       platform::kSocketTimedOut, "Cannot connect to 127.0.0.1:" + blackhole + ": Connection timed out"},
      {"silence", [&](THTTPConnection&) { server.Enqueue(Reply().Stall()); }, platform::kSocketTimedOut,
       "No data from " + at + " for 300 ms"},
      {"a head that drips past three time-outs",
       [&](THTTPConnection&) {
         Reply r = Reply().Send("HTTP/1.1 200 OK\r\n");
         for (int i = 0; i < 20; ++i) r.Sleep(200).Send("X: y\r\n");
         server.Enqueue(r);
       },
       platform::kSocketTimedOut, "No complete reply head from " + at + " within 900 ms"},
      {"cut off",
       [&](THTTPConnection&) {
         server.Enqueue(Reply().Send(HttpHead(200, "OK", {"Content-Length: 10000"}) + std::string(4096, 'c')).Close());
       },
       platform::kSocketConnectionReset, "Connection closed by " + at + " after 4096 of 10000 bytes"},
      {"a body below the speed floor",
       [&](THTTPConnection& c) {
         c.MinSpeedBytesPerSecond = 2048;
         c.MinSpeedWindowMs = 500;
         server.Enqueue(Dripping(20));
       },
       platform::kSocketTimedOut, "Transfer slower than 2 KiB/s for 500 ms from " + at},
      {"endless interim replies",
       [&](THTTPConnection&) { server.Enqueue(Reply().SendForever("HTTP/1.1 100 Continue\r\n\r\n")); },
       platform::kSocketMessageTooLong, "More than 5 interim replies from " + at},
  };
  for (const Case& c : cases) {
    THTTPConnection conn;
    conn.Timeout = 300;
    conn.URL = server.URL("/f");
    c.setup(conn);
    EXPECT_FALSE(conn.execute()) << c.name;
    EXPECT_EQ(conn.LastError(), c.error) << c.name;
    EXPECT_EQ(conn.FailureReason, c.reason) << c.name;
    EXPECT_EQ(conn.Document.Size(), 0) << c.name;
  }
}

TEST(Deadline, SteadyBodyAboveTheFloorIsNeverCutOff) {
  // The same drip, but the floor is below it: every wait is short, and the
  // floor is met again and again, so the transfer runs to its end.
  FaultServer server;
  server.Enqueue(Dripping(20));
  THTTPConnection conn;
  conn.Timeout = 1000;
  conn.MinSpeedBytesPerSecond = 2;
  conn.MinSpeedWindowMs = 500;
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/slow"))) << conn.FailureReason;
  EXPECT_EQ(conn.Document.Bytes(), std::string(20, 'd'));
  EXPECT_EQ(conn.FailureReason, "");
}

TEST(Deadline, ReasonIsClearedByTheNextRequest) {
  FaultServer server;
  server.Enqueue(Reply().Close());
  server.Enqueue(Reply::Http(200, "OK", "fine"));
  THTTPConnection conn;
  conn.Timeout = 2000;
  EXPECT_FALSE(conn.PerformRequest("GET", server.URL("/1")));
  EXPECT_EQ(conn.FailureReason, "Connection closed by " + server.HostPort() + " before a complete reply");
  ASSERT_TRUE(conn.PerformRequest("GET", server.URL("/2")));
  EXPECT_EQ(conn.FailureReason, "");
  EXPECT_EQ(conn.Document.Bytes(), "fine");
}

}  // namespace
