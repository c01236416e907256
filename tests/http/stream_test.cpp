// A reply body streamed into the caller's file: what lands in the file, the
// progress and completion messages, giving up after 20 empty receives, and who
// owns the file when.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/FileStream.h"
#include "platform/Socket.h"
#include "platform/WindowMessages.h"
#include "tests/support/FaultServer.h"
#include "tests/support/TempDir.h"

namespace {

using http::MSG_STREAM_COMPLETE;
using http::MSG_STREAM_PROGRESS;
using http::THTTPConnection;
using platform::FileStream;
using testsupport::ChunkedBody;
using testsupport::FaultServer;
using testsupport::HttpHead;
using testsupport::Reply;

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    window = platform::RegisterWindow([this](const platform::WindowMessage& m) { messages.push_back(m); });
  }
  void TearDown() override { platform::UnregisterWindow(window); }

  // A connection set up as a download job does it: a new file, or the partial
  // file opened at its end with RangeStart at its length.
  std::unique_ptr<THTTPConnection> Job(const std::string& path, const std::string& url) {
    auto conn = std::make_unique<THTTPConnection>();
    conn->URL = url;
    if (dir.Exists(path)) {
      conn->saveToStream = FileStream::Open(dir.Path(path), FileStream::Mode::WriteExclusive);
      conn->saveToStream->SeekToEnd();
      conn->RangeStart = conn->saveToStream->Position();
    } else {
      conn->saveToStream = FileStream::Open(dir.Path(path), FileStream::Mode::CreateExclusive);
    }
    conn->NotifyHandle = window;
    conn->NotifyId = 7;
    return conn;
  }

  std::vector<platform::WindowMessage> Drain() {
    while (platform::DispatchOnePostedMessage()) {
    }
    return std::move(messages);
  }

  static std::vector<std::int64_t> Params(const std::vector<platform::WindowMessage>& ms, std::uint32_t msg) {
    std::vector<std::int64_t> out;
    for (const auto& m : ms)
      if (m.Msg == msg) out.push_back(m.lParam);
    return out;
  }

  testsupport::TempDir dir;
  FaultServer server;
  platform::WindowHandle window = 0;
  std::vector<platform::WindowMessage> messages;
};

TEST_F(Stream, NewFileGetsTheBodyWithProgressThenOneCompletion) {
  const std::string body = Pattern(100000);
  server.Enqueue(Reply::Http(200, "OK", body));
  auto conn = Job("new.bin", server.URL("/new.bin"));
  ASSERT_TRUE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);  // taken over and closed
  EXPECT_EQ(dir.Read("new.bin"), body);
  EXPECT_EQ(conn->DownloadSize, 100000);
  EXPECT_EQ(conn->Document.Size(), 0);
  auto ms = Drain();
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms.front().Msg, MSG_STREAM_PROGRESS);  // the first piece is reported at once
  EXPECT_LE(ms.front().lParam, 63);                // pieces of at most 65535 bytes
  EXPECT_EQ(ms.back().Msg, MSG_STREAM_COMPLETE);
  EXPECT_EQ(ms.back().lParam, 97);  // 100000 div 1024
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE).size(), 1u);
  for (const auto& m : ms) EXPECT_EQ(m.wParam, 7);
}

TEST_F(Stream, ResumedFileCountsFromItsStart) {
  dir.Write("part.bin", std::string(1048576, 'o'));
  server.Enqueue(Reply::Http(206, "Partial Content", "0123456789"));
  auto conn = Job("part.bin", server.URL("/part.bin"));
  ASSERT_TRUE(conn->execute());
  EXPECT_NE(server.Requests().at(0).Raw.find("\r\nRange: bytes=1048576-\r\n"), std::string::npos);
  EXPECT_EQ(dir.Read("part.bin"), std::string(1048576, 'o') + "0123456789");
  EXPECT_EQ(conn->DownloadSize, 10);  // the remaining bytes, not the file length
  auto ms = Drain();
  EXPECT_EQ(Params(ms, MSG_STREAM_PROGRESS), std::vector<std::int64_t>{1024});
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{1024});
}

TEST_F(Stream, ServerIgnoringTheRangeHasItsWholeBodyAppended) {
  // Judging the file is the caller's business (size and digest checks).
  dir.Write("ignored.bin", "abc");
  server.Enqueue(Reply::Http(200, "OK", "abcdef"));
  auto conn = Job("ignored.bin", server.URL("/ignored.bin"));
  ASSERT_TRUE(conn->execute());
  EXPECT_NE(server.Requests().at(0).Raw.find("\r\nRange: bytes=3-\r\n"), std::string::npos);
  EXPECT_EQ(conn->ResultCode, 200);
  EXPECT_EQ(dir.Read("ignored.bin"), "abcabcdef");
}

TEST_F(Stream, SmallBodyReportsZeroKiB) {
  server.Enqueue(Reply::Http(200, "OK", "tiny"));
  auto conn = Job("tiny.bin", server.URL("/tiny.bin"));
  ASSERT_TRUE(conn->execute());
  auto ms = Drain();
  EXPECT_EQ(Params(ms, MSG_STREAM_PROGRESS), std::vector<std::int64_t>{0});
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{0});
}

TEST_F(Stream, NoWindowNoMessagesButTheFileIsWritten) {
  const std::string body = Pattern(300000);
  server.Enqueue(Reply::Http(200, "OK", body));
  auto conn = Job("quiet.bin", server.URL("/quiet.bin"));
  conn->NotifyHandle = 0;
  ASSERT_TRUE(conn->execute());
  EXPECT_EQ(dir.Read("quiet.bin"), body);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(Stream, BodiesThatAreNotStreamedLeaveTheFileWithTheCaller) {
  struct Case {
    const char* name;
    Reply reply;
    std::string document;
  } cases[] = {
      {"Content-Length 0", Reply::Http(200, "OK", ""), ""},
      {"no Content-Length: read into memory until the close", Reply().Send(HttpHead(200, "OK") + "in memory").Close(),
       "in memory"},
      {"204 with a Content-Length", Reply().Send(HttpHead(204, "No Content", {"Content-Length: 5"})), ""},
  };
  for (auto& c : cases) {
    server.Enqueue(c.reply);
    auto conn = Job("kept.bin", server.URL("/kept.bin"));
    ASSERT_TRUE(conn->execute()) << c.name;
    EXPECT_TRUE(conn->saveToStream) << c.name;
    EXPECT_EQ(conn->Document.Bytes(), c.document) << c.name;
    EXPECT_EQ(conn->DownloadSize, 0) << c.name;
    conn.reset();
    EXPECT_EQ(dir.Read("kept.bin"), "") << c.name;
    EXPECT_TRUE(Drain().empty()) << c.name;
    std::remove(dir.Path("kept.bin").c_str());
  }
}

TEST_F(Stream, ErrorPageWithLengthGoesIntoTheFile) {
  server.Enqueue(Reply::Http(404, "Not Found", "<html>404</html>"));
  auto conn = Job("err.bin", server.URL("/missing"));
  ASSERT_TRUE(conn->execute());
  EXPECT_EQ(conn->ResultCode, 404);
  EXPECT_EQ(dir.Read("err.bin"), "<html>404</html>");
  EXPECT_EQ(Params(Drain(), MSG_STREAM_COMPLETE).size(), 1u);
}

TEST_F(Stream, PeerClosingHalfwayGivesUpKeepingTheHalf) {
  const std::string body = Pattern(200000);
  server.Enqueue(Reply().Send(HttpHead(200, "OK", {"Content-Length: 200000"}) + body.substr(0, 100000)).Close());
  auto conn = Job("half.bin", server.URL("/half.bin"));
  EXPECT_FALSE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);  // released: the file is closed
  EXPECT_EQ(dir.Read("half.bin"), body.substr(0, 100000));
  auto ms = Drain();
  EXPECT_TRUE(Params(ms, MSG_STREAM_COMPLETE).empty());
  EXPECT_FALSE(Params(ms, MSG_STREAM_PROGRESS).empty());
}

TEST_F(Stream, EmptyReceivesCountOverTheWholeRun) {
  // One byte after each pause of more than twice the time-out: a receive takes
  // the byte and stops at the next wait; the receive after it finds nothing.
  // Data keeps coming, but every pause costs an empty receive, and the 21st
  // ends the transfer.
  Reply reply = Reply().Send(HttpHead(200, "OK", {"Content-Length: 30"}));
  for (int i = 0; i < 30; ++i) reply.Sleep(100).Send("x");
  server.Enqueue(reply);
  auto conn = Job("slow.bin", server.URL("/slow.bin"));
  conn->Timeout = 30;
  EXPECT_FALSE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);
  std::string got = dir.Read("slow.bin");
  EXPECT_LE(got.size(), 20u);
  EXPECT_EQ(got, std::string(got.size(), 'x'));
  EXPECT_TRUE(Params(Drain(), MSG_STREAM_COMPLETE).empty());
}

TEST_F(Stream, ProgressAtMostEveryQuarterSecond) {
  // Twelve full pieces, one every 100 ms.
  const std::string piece = Pattern(65535);
  Reply reply = Reply().Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(12 * piece.size())}));
  for (int i = 0; i < 12; ++i) reply.Send(piece).Sleep(100);
  server.Enqueue(reply);
  auto conn = Job("paced.bin", server.URL("/paced.bin"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->execute());
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto progress = Params(Drain(), MSG_STREAM_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), 1 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(250)));
  EXPECT_GE(progress.size(), 2u);  // the run takes more than a second
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
}

TEST_F(Stream, ChunkedBodyGoesWholeIntoTheFile) {
  const std::string a = Pattern(70000), b = Pattern(3000);
  server.Enqueue(Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + ChunkedBody({a, b})));
  auto conn = Job("chunked.bin", server.URL("/chunked.bin"));
  ASSERT_TRUE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);
  EXPECT_EQ(dir.Read("chunked.bin"), a + b);
  EXPECT_EQ(conn->Document.Size(), 0);
  EXPECT_EQ(conn->DownloadSize, 3000);  // the last chunk's size
  auto ms = Drain();
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{(70000 + 3000) / 1024});
  EXPECT_EQ(ms.back().Msg, MSG_STREAM_COMPLETE);
}

TEST_F(Stream, WriteFailurePassesTheErrorOnAndReleasesTheFile) {
  server.Enqueue(Reply::Http(200, "OK", Pattern(1000)));
  THTTPConnection conn;
  conn.URL = server.URL("/full");
  conn.saveToStream = FileStream::Open("/dev/full", FileStream::Mode::WriteExclusive);
  conn.NotifyHandle = window;
  EXPECT_THROW(conn.execute(), std::runtime_error);
  EXPECT_FALSE(conn.saveToStream);
  EXPECT_FALSE(conn.Sock().HandleValid());
  EXPECT_TRUE(Params(Drain(), MSG_STREAM_COMPLETE).empty());
}

}  // namespace
