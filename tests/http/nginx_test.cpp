// THTTPConnection against a real server (nginx): full and ranged GETs,
// keep-alive reuse, HEAD, the 404 page, and a resumed streamed download.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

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
  conn.saveToStream = platform::FileStream::Open(dir.Path("game.pak.download"), platform::FileStream::Mode::WriteExclusive);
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

}  // namespace
