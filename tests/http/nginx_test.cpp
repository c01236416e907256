// THTTPConnection against a real server (nginx): full and ranged GETs,
// keep-alive reuse, HEAD, the 404 page, and a resumed streamed download.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/FileStream.h"
#include "platform/WindowMessages.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

namespace {

using http::THTTPConnection;
using testsupport::NginxServer;

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override { nginx.WriteFile("files/game.pak", content); }
  NginxServer nginx;
  const std::string content = Pattern(3 * 1024 * 1024 + 123);
};

TEST_F(Nginx, FullAndRangedGetsIntoMemory) {
  struct Case {
    std::int64_t start, end;
    int code;
    std::string want;
  } cases[] = {
      {0, 0, 200, content},
      {1000, 0, 206, content.substr(1000)},
      {0, 499, 206, content.substr(0, 500)},
      {2000000, 2000099, 206, content.substr(2000000, 100)},
  };
  for (const Case& c : cases) {
    THTTPConnection conn;
    conn.URL = nginx.URL("/files/game.pak");
    conn.RangeStart = c.start;
    conn.RangeEnd = c.end;
    ASSERT_TRUE(conn.execute()) << c.start << "-" << c.end;
    EXPECT_EQ(conn.ResultCode, c.code);
    EXPECT_EQ(conn.DownloadSize, static_cast<std::int64_t>(c.want.size()));
    EXPECT_TRUE(conn.Document.Bytes() == c.want) << c.start << "-" << c.end;
    EXPECT_EQ(conn.MimeType, "application/octet-stream");
  }
}

TEST_F(Nginx, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  nginx.WriteFile("a.txt", "first");
  THTTPConnection conn;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/a.txt")));
  EXPECT_EQ(conn.Document.Bytes(), "first");
  EXPECT_EQ(conn.MimeType, "text/plain");
  conn.ResetRequestState();
  ASSERT_TRUE(conn.PerformRequest("HEAD", nginx.URL("/files/game.pak")));
  EXPECT_EQ(conn.DownloadSize, 0);
  EXPECT_EQ(conn.Document.Size(), 0);
  conn.ResetRequestState();
  conn.RangeStart = 5;
  ASSERT_TRUE(conn.PerformRequest("GET", nginx.URL("/files/game.pak")));
  EXPECT_EQ(conn.ResultCode, 206);
  auto log = nginx.WaitForAccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  // "<connection> <request on it> ..."
  std::string connection = log[0].substr(0, log[0].find(' '));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].substr(0, log[i].find(' ')), connection) << log[i];
    EXPECT_EQ(log[i].substr(connection.size() + 1, 2), std::to_string(i + 1) + " ") << log[i];
  }
  EXPECT_NE(log[2].find("\"bytes=5-\""), std::string::npos) << log[2];
}

TEST_F(Nginx, MissingFileGivesThe404PageAndTrue) {
  THTTPConnection conn;
  conn.URL = nginx.URL("/no/such/file.pak");
  ASSERT_TRUE(conn.execute());
  EXPECT_EQ(conn.ResultCode, 404);
  EXPECT_EQ(conn.ResultString, "Not Found");
  EXPECT_NE(conn.Document.Bytes().find("404 Not Found"), std::string::npos);
  EXPECT_EQ(conn.DownloadSize, conn.Document.Size());
}

TEST_F(Nginx, ResumedStreamedDownloadCompletesTheFile) {
  testsupport::TempDir dir;
  const std::size_t have = 1048576;
  dir.Write("game.pak.download", content.substr(0, have));
  std::vector<platform::WindowMessage> messages;
  auto window = platform::RegisterWindow([&](const platform::WindowMessage& m) { messages.push_back(m); });

  THTTPConnection conn;
  conn.URL = nginx.URL("/files/game.pak");
  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak.download"),
                                                 platform::FileStream::Mode::WriteExclusive);
  conn.saveToStream->SeekToEnd();
  conn.RangeStart = conn.saveToStream->Position();
  conn.NotifyHandle = window;
  conn.NotifyId = 3;
  ASSERT_TRUE(conn.execute());
  EXPECT_EQ(conn.ResultCode, 206);
  EXPECT_EQ(conn.DownloadSize, static_cast<std::int64_t>(content.size() - have));
  EXPECT_FALSE(conn.saveToStream);
  EXPECT_TRUE(dir.Read("game.pak.download") == content);

  while (platform::DispatchOnePostedMessage()) {
  }
  platform::UnregisterWindow(window);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front().Msg, http::MSG_STREAM_PROGRESS);
  EXPECT_GE(messages.front().lParam, 1024);  // counted from the start of the file
  EXPECT_EQ(messages.back().Msg, http::MSG_STREAM_COMPLETE);
  EXPECT_EQ(messages.back().lParam, static_cast<std::int64_t>(content.size() / 1024));
  auto log = nginx.WaitForAccessLog(1);
  EXPECT_NE(log[0].find("\"GET /files/game.pak HTTP/1.1\" 206"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"bytes=1048576-\""), std::string::npos) << log[0];
}

TEST_F(Nginx, StreamedFilesOnOneConnectionAndARangePastTheEnd) {
  // As a worker runs its jobs: a fresh file, a resumed one, and a partial file
  // that is already longer than the server's (nginx answers 416): that one
  // writes nothing and fails with the server's status.
  testsupport::TempDir dir;
  nginx.WriteFile("small.txt", "0123456789");
  dir.Write("resumed.pak", content.substr(0, 2000000));
  dir.Write("long.txt", std::string(20, 'L'));
  THTTPConnection conn;
  std::int64_t seen = 0;
  conn.OnStreamData = [&](const char*, std::size_t n) { seen += static_cast<std::int64_t>(n); };
  struct Step {
    const char* file;
    const char* path;
    bool ok;
    std::string want;
  } steps[] = {
      {"fresh.pak", "/files/game.pak", true, content},
      {"resumed.pak", "/files/game.pak", true, content},
      {"long.txt", "/small.txt", false, std::string(20, 'L')},
  };
  for (const Step& step : steps) {
    conn.URL = nginx.URL(step.path);
    if (dir.Exists(step.file)) {
      conn.saveToStream = platform::FileStream::Open(dir.Path(step.file), platform::FileStream::Mode::WriteExclusive);
      conn.saveToStream->SeekToEnd();
      conn.RangeStart = conn.saveToStream->Position();
    } else {
      conn.saveToStream = platform::FileStream::Open(dir.Path(step.file), platform::FileStream::Mode::CreateExclusive);
    }
    conn.StreamLimit = static_cast<std::int64_t>(content.size()) - conn.RangeStart;
    const std::int64_t from = conn.RangeStart;
    seen = 0;
    EXPECT_EQ(conn.execute(), step.ok) << step.file << ": " << conn.FailureReason;
    conn.saveToStream.reset();  // still ours when the reply was refused
    EXPECT_TRUE(dir.Read(step.file) == step.want) << step.file;
    if (step.ok) {
      EXPECT_EQ(seen, static_cast<std::int64_t>(content.size()) - from) << step.file;
    }
  }
  EXPECT_EQ(conn.ResultCode, 416);
  const std::string from = " from 127.0.0.1:" + std::to_string(nginx.Port());
  EXPECT_EQ(conn.FailureReason.rfind("HTTP 416 ", 0), 0u) << conn.FailureReason;
  EXPECT_EQ(conn.FailureReason.substr(conn.FailureReason.size() - std::min(conn.FailureReason.size(), from.size())),
            from);
  auto log = nginx.WaitForAccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].substr(0, log[0].find(' ')), log[1].substr(0, log[1].find(' '))) << "one connection";
}

}  // namespace

TEST_F(Nginx, RequestAfterAnAbortedStreamCarriesOnlyItsOwnHeaderLines) {
  // A pause ends a streamed body by an exception out of OnStreamData; the same
  // connection object then asks for the rest. nginx refuses (400) a request
  // that drags the aborted reply's header lines along.
  struct Paused {};
  testsupport::TempDir dir;
  THTTPConnection conn;
  conn.URL = nginx.URL("/files/game.pak");
  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak"), platform::FileStream::Mode::CreateExclusive);
  conn.OnStreamData = [](const char*, std::size_t) { throw Paused{}; };
  EXPECT_THROW(conn.execute(), Paused);
  conn.OnStreamData = nullptr;

  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak"), platform::FileStream::Mode::WriteExclusive);
  conn.saveToStream->SeekToEnd();
  conn.RangeStart = conn.saveToStream->Position();
  ASSERT_GT(conn.RangeStart, 0);
  ASSERT_TRUE(conn.execute()) << conn.FailureReason;
  EXPECT_EQ(conn.ResultCode, 206);
  conn.saveToStream.reset();
  EXPECT_TRUE(dir.Read("game.pak") == content);
  auto log = nginx.WaitForAccessLog(2);
  EXPECT_NE(log[1].find("\"GET /files/game.pak HTTP/1.1\" 206"), std::string::npos) << log[1];
}
