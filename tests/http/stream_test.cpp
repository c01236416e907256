// A reply body streamed into the caller's file: which replies may go into it
// and how much of them, what lands in the file and in OnStreamData, the
// progress and completion messages, giving up after 20 empty receives or below
// the speed floor, who owns the file when, and several files on one connection.
#include "http/HTTPDownloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

// Byte i depends on i alone: 0 gives 'a', 1 gives 'h', 2 gives 'o', and the letters repeat after
// 26. A shorter pattern is therefore the beginning of a longer one. Bytes lost or doubled in the
// middle shift what follows, and where the shift is a multiple of 26 the length still differs.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// GoogleTest builds a new fixture for each test, so folder, server, window and message list start
// fresh. A test queues its replies first, runs execute() on its own thread, then calls Drain() to
// see the messages and reads the file from dir.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds this, so the window must be unregistered in TearDown, before the message
    // list is destroyed. A connection local to a test body is already gone by then.
    window = platform::RegisterWindow([this](const platform::WindowMessage& m) { messages.push_back(m); });
  }
  void TearDown() override { platform::UnregisterWindow(window); }

  // A connection set up as a download job does it: a new file, or the partial
  // file opened at its end with RangeStart at its length.
  std::unique_ptr<THTTPConnection> Job(const std::string& path, const std::string& url) {
    auto conn = std::make_unique<THTTPConnection>();
    conn->URL = url;
    // Whether the file exists decides between resuming and starting new, so a test that reuses one
    // name in a loop has to remove the file before each round. An existing file of 5000 bytes
    // gives RangeStart 5000.
    if (dir.Exists(path)) {
      conn->saveToStream = FileStream::Open(dir.Path(path), FileStream::Mode::WriteExclusive);
      // The seek must come before Position() is read: RangeStart is taken from it, and the bytes
      // of a 206 are to follow the old ones.
      conn->saveToStream->SeekToEnd();
      conn->RangeStart = conn->saveToStream->Position();
    } else {
      conn->saveToStream = FileStream::Open(dir.Path(path), FileStream::Mode::CreateExclusive);
    }
    conn->NotifyHandle = window;
    // The id comes back as wParam of the messages, which the first test checks.
    conn->NotifyId = 7;
    return conn;
  }

  // Posted messages reach the list only when they are dispatched, so a test sees none before it
  // calls this. It empties the queue and hands the list over.
  std::vector<platform::WindowMessage> Drain() {
    while (platform::DispatchOnePostedMessage()) {
    }
    // Moving out of the member leaves it empty, so the next call returns just the messages that
    // came since. A plain return of the member would copy it, and old messages would turn up again
    // in a later round.
    return std::move(messages);
  }

  // Keeps the order of arrival, so comparing the result with a one-element vector checks both the
  // value and that there was exactly one such message.
  static std::vector<std::int64_t> Params(const std::vector<platform::WindowMessage>& ms, std::uint32_t msg) {
    std::vector<std::int64_t> out;
    for (const auto& m : ms)
      if (m.Msg == msg) out.push_back(m.lParam);
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the server.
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
  // An empty saveToStream after execute() means that the connection took the file and has closed
  // it, so it can be read back without resetting conn first.
  EXPECT_FALSE(conn->saveToStream);  // taken over and closed
  EXPECT_EQ(dir.Read("new.bin"), body);
  EXPECT_EQ(conn->DownloadSize, 100000);
  EXPECT_EQ(conn->Document.Size(), 0);
  auto ms = Drain();
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms.front().Msg, MSG_STREAM_PROGRESS);  // the first piece is reported at once
  // 65535 div 1024 is 63, so a higher value would mean that the first report waited for more than
  // one piece.
  EXPECT_LE(ms.front().lParam, 63);                // pieces of at most 65535 bytes
  EXPECT_EQ(ms.back().Msg, MSG_STREAM_COMPLETE);
  EXPECT_EQ(ms.back().lParam, 97);  // 100000 div 1024
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE).size(), 1u);
  for (const auto& m : ms) EXPECT_EQ(m.wParam, 7);
}

// After its first piece a file body is received in large pieces, and pieces
// that wait together go into one write; none of that may cost a byte: what
// was received before a cut is in the file, OnStreamData sees exactly the
// file's bytes, and a consumer that once holds the reader back (a speed
// limit) gets small pieces from then on.
TEST_F(Stream, LargePiecesKeepEveryByteReceived) {
  // 3 << 20 is 3145728 bytes. The cut cases deliver the first 2097152 of them and then close.
  const std::string whole = Pattern(3 << 20);
  const std::string cut = whole.substr(0, 2 << 20);
  const std::string length = "Content-Length: " + std::to_string(whole.size());
  // Chunk sizes are hexadecimal: 300000 is 3145728, the whole 3 MiB, so the chunked case is cut
  // inside its only chunk. The case with neither length nor chunks cannot be told from a cut one,
  // so there the close counts as the end and the request succeeds.
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string want;
    bool slowConsumer = false;
  } cases[] = {
      {"whole, with length", Reply::Http(200, "OK", whole), true, whole},
      {"whole, until the close", Reply().Send(HttpHead(200, "OK") + whole).Close(), true, whole},
      {"cut after 2 of 3 MiB", Reply().Send(HttpHead(200, "OK", {length}) + cut).Close(), false, cut},
      {"cut chunked body",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "300000\r\n" + cut).Close(), false, cut},
      {"a consumer that holds the reader back", Reply::Http(200, "OK", whole), true, whole, true},
  };
  for (auto& c : cases) {
    std::remove(dir.Path("f.bin").c_str());
    server.Enqueue(c.reply);
    auto conn = Job("f.bin", server.URL("/f.bin"));
    std::string seen;
    std::vector<std::size_t> pieces;
    // Collects the bytes as well as the piece sizes, as the sizes show whether the reader went
    // over to large pieces or stayed with small ones.
    conn->OnStreamData = [&](const char* d, std::size_t n) {
      // The list is still empty in the first call alone, so the reader is held back once, for 40
      // ms. The later calls return at once and the pieces must stay small all the same.
      if (c.slowConsumer && pieces.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      seen.append(d, n);
      pieces.push_back(n);
    };
    EXPECT_EQ(conn->execute(), c.ok) << c.name << ": " << conn->FailureReason;
    // rfind with position 0 can match at the start only, which makes this a "begins with" test.
    // The tests below use the same form.
    if (!c.ok)
      EXPECT_EQ(conn->FailureReason.rfind("Connection closed by ", 0), 0u) << c.name << ": " << conn->FailureReason;
    conn.reset();
    const std::string file = dir.Read("f.bin");
    EXPECT_EQ(file.size(), c.want.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(file == c.want) << c.name;
    EXPECT_TRUE(seen == file) << c.name << ": OnStreamData saw other bytes than the file holds";
    ASSERT_FALSE(pieces.empty()) << c.name;
    EXPECT_LE(pieces.front(), 65535u) << c.name << ": the first piece is reported at once";
    if (c.slowConsumer)
      for (std::size_t n : pieces) EXPECT_LE(n, 65535u) << c.name;
    Drain();
  }
}

TEST_F(Stream, ResumedFileCountsFromItsStart) {
  dir.Write("part.bin", std::string(1048576, 'o'));
  // Content-Range counts from 0 and includes its last byte: 1048576 to 1048585 is 10 bytes, and
  // the total is one more than the last position.
  server.Enqueue(Reply::Http(206, "Partial Content", "0123456789", {"Content-Range: bytes 1048576-1048585/1048586"}));
  auto conn = Job("part.bin", server.URL("/part.bin"));
  ASSERT_TRUE(conn->execute());
  // The line ends on both sides make sure that this is a whole header line and that the range is
  // left open at its end.
  EXPECT_NE(server.Requests().at(0).Raw.find("\r\nRange: bytes=1048576-\r\n"), std::string::npos);
  EXPECT_EQ(dir.Read("part.bin"), std::string(1048576, 'o') + "0123456789");
  EXPECT_EQ(conn->DownloadSize, 10);  // the remaining bytes, not the file length
  auto ms = Drain();
  // 1048586 div 1024 is 1024. Counting the 10 received bytes alone would give 0.
  EXPECT_EQ(Params(ms, MSG_STREAM_PROGRESS), std::vector<std::int64_t>{1024});
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{1024});
}

TEST_F(Stream, ServerIgnoringTheRangeStartsTheFileOver) {
  dir.Write("ignored.bin", std::string(5000, 'o'));
  // Shorter than the 5000 old bytes on purpose: if the file were overwritten without being
  // emptied, 2000 old bytes would remain at its end.
  const std::string body = Pattern(3000);
  server.Enqueue(Reply::Http(200, "OK", body));
  auto conn = Job("ignored.bin", server.URL("/ignored.bin"));
  int restarts = 0;
  std::string seen;
  // A restart tells the consumer that the file begins again at byte 0, so whatever it has gathered
  // for the old content has to go.
  conn->OnStreamRestart = [&] {
    ++restarts;
    seen.clear();
  };
  conn->OnStreamData = [&](const char* d, std::size_t n) { seen.append(d, n); };
  ASSERT_TRUE(conn->execute());
  EXPECT_NE(server.Requests().at(0).Raw.find("\r\nRange: bytes=5000-\r\n"), std::string::npos);
  EXPECT_EQ(conn->ResultCode, 200);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(dir.Read("ignored.bin"), body);  // emptied first: not appended, no old bytes left behind
  EXPECT_EQ(seen, body);
  auto ms = Drain();
  // 3000 div 1024 is 2. With the old 5000 bytes still counted it would be 7.
  EXPECT_EQ(Params(ms, MSG_STREAM_PROGRESS), std::vector<std::int64_t>{2});  // counted from byte 0 again
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{2});
}

// 4 div 1024 is 0, and a value of 0 is still sent: a receiver must not take it for "nothing
// happened".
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
  // Overrides what Job() set. The fixture's window stays registered, so a message sent to it
  // anyway would show up in Drain().
  conn->NotifyHandle = 0;
  ASSERT_TRUE(conn->execute());
  EXPECT_EQ(dir.Read("quiet.bin"), body);
  EXPECT_TRUE(Drain().empty());
}

// Success does not always mean that the file was taken: with an empty body for a new file
// execute() returns true, yet saveToStream is still set and no completion message comes. A caller
// that waits for the message alone would wait in vain, and it has to close the file itself.
TEST_F(Stream, BodiesThatAreNotStreamedLeaveTheFileWithTheCaller) {
  struct Case {
    const char* name;
    Reply reply;
    std::string document;
  } cases[] = {
      {"Content-Length 0", Reply::Http(200, "OK", ""), ""},
  };
  for (auto& c : cases) {
    server.Enqueue(c.reply);
    auto conn = Job("kept.bin", server.URL("/kept.bin"));
    ASSERT_TRUE(conn->execute()) << c.name;
    EXPECT_TRUE(conn->saveToStream) << c.name;
    EXPECT_EQ(conn->Document.Bytes(), c.document) << c.name;
    EXPECT_EQ(conn->DownloadSize, 0) << c.name;
    // The connection still holds the open file here, so it is destroyed before the file is read
    // and removed.
    conn.reset();
    EXPECT_EQ(dir.Read("kept.bin"), "") << c.name;
    EXPECT_TRUE(Drain().empty()) << c.name;
    std::remove(dir.Path("kept.bin").c_str());
  }
}

// Replies that do not continue the file: nothing is written, the file stays
// with the caller, the request fails and says why.
TEST_F(Stream, RepliesThatDoNotContinueTheFileWriteNothing) {
  // A new file has RangeStart 0, so its request carries no Range and a 206 does not fit it. With
  // "abc" in the file the reply must begin at byte 3. In the last row the range 3-5 covers 3 bytes
  // while the body has 7, so the two contradict each other.
  struct Case {
    const char* name;
    std::string partial;  // empty: a new file
    Reply reply;
    std::string reason;  // FailureReason up to " from host:port" or the whole of it
  } cases[] = {
      {"404 page for a new file", "", Reply::Http(404, "Not Found", "<html>404</html>"), "HTTP 404 Not Found from"},
      {"206 nobody asked for", "", Reply::Http(206, "Partial Content", "abc", {"Content-Range: bytes 0-2/3"}),
       "HTTP 206 Partial Content from"},
      {"204 for a new file", "", Reply().Send(HttpHead(204, "No Content", {"Content-Length: 5"})),
       "HTTP 204 No Content from"},
      {"no status line", "", Reply().Send("just bytes\r\n").Close(), "No HTTP reply from"},
      {"503 page to a resumed request", "abc", Reply::Http(503, "Service Unavailable", "<html>busy</html>"),
       "HTTP 503 Service Unavailable from"},
      {"416 to a resumed request", "abc", Reply::Http(416, "Range Not Satisfiable", "", {"Content-Range: bytes */3"}),
       "HTTP 416 Range Not Satisfiable from"},
      {"206 from the wrong place", "abc", Reply::Http(206, "Partial Content", "abcdef", {"Content-Range: bytes 0-5/6"}),
       "HTTP 206 with Content-Range starting at 0, expected 3, from"},
      {"206 without Content-Range", "abc", Reply::Http(206, "Partial Content", "def"),
       "HTTP 206 without a usable Content-Range from"},
      {"206 with a Content-Range that is not bytes", "abc",
       Reply::Http(206, "Partial Content", "def", {"Content-Range: items 3-5/6"}),
       "HTTP 206 without a usable Content-Range from"},
      {"206 whose length and range differ", "abc",
       Reply::Http(206, "Partial Content", "defghij", {"Content-Range: bytes 3-5/6"}), "HTTP 206 from"},
  };
  for (auto& c : cases) {
    std::remove(dir.Path("f.bin").c_str());
    if (!c.partial.empty()) dir.Write("f.bin", c.partial);
    server.Enqueue(c.reply);
    auto conn = Job("f.bin", server.URL("/f.bin"));
    // One flag serves both callbacks. A restart would be as wrong as data here: the consumer would
    // drop its state although the partial file stays as it was.
    bool called = false;
    conn->OnStreamData = [&](const char*, std::size_t) { called = true; };
    conn->OnStreamRestart = [&] { called = true; };
    EXPECT_FALSE(conn->execute()) << c.name;
    EXPECT_TRUE(conn->saveToStream) << c.name << ": still the caller's";
    EXPECT_EQ(conn->FailureReason.rfind(c.reason, 0), 0u) << c.name << ": " << conn->FailureReason;
    EXPECT_NE(conn->FailureReason.find(server.HostPort()), std::string::npos) << c.name << ": " << conn->FailureReason;
    EXPECT_FALSE(called) << c.name;
    // On a connection kept open, the unread body would be taken for the start of the next reply.
    EXPECT_FALSE(conn->Sock().HandleValid()) << c.name << ": its body is dropped with the connection";
    conn.reset();
    EXPECT_EQ(dir.Read("f.bin"), c.partial) << c.name;
    EXPECT_TRUE(Drain().empty()) << c.name;
  }
}

// Replies that continue the file, in every framing: the file and OnStreamData
// see the same bytes, and the run ends with one completion message.
TEST_F(Stream, RepliesThatContinueTheFileInEveryFraming) {
  // The resumed rows already have the first 100000 bytes and lack the last 50000.
  const std::string whole = Pattern(150000);
  const std::string rest = whole.substr(100000);
  struct Case {
    const char* name;
    std::string partial;
    Reply reply;
    int restarts;
  } cases[] = {
      {"200 with length", "", Reply::Http(200, "OK", whole), 0},
      {"200 chunked", "",
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) +
                    ChunkedBody({whole.substr(0, 70000), whole.substr(70000)})),
       0},
      {"200 without length, until the close", "", Reply().Send(HttpHead(200, "OK") + whole).Close(), 0},
      {"206 from the partial length", whole.substr(0, 100000),
       Reply::Http(206, "Partial Content", rest, {"Content-Range: bytes 100000-149999/150000"}), 0},
      {"206 with the total unknown", whole.substr(0, 100000),
       Reply::Http(206, "Partial Content", rest, {"content-range: bytes 100000-149999/*"}), 0},
      {"206 chunked", whole.substr(0, 100000),
       Reply().Send(HttpHead(206, "Partial Content",
                             {"Content-Range: bytes 100000-149999/150000", "Transfer-Encoding: chunked"}) +
                    ChunkedBody({rest})),
       0},
      {"200 to a resumed request", whole.substr(0, 100000), Reply::Http(200, "OK", whole), 1},
  };
  for (auto& c : cases) {
    std::remove(dir.Path("f.bin").c_str());
    if (!c.partial.empty()) dir.Write("f.bin", c.partial);
    server.Enqueue(c.reply);
    auto conn = Job("f.bin", server.URL("/f.bin"));
    std::string seen;
    int restarts = 0;
    conn->OnStreamData = [&](const char* d, std::size_t n) { seen.append(d, n); };
    conn->OnStreamRestart = [&] { ++restarts; };
    EXPECT_TRUE(conn->execute()) << c.name << ": " << conn->FailureReason;
    EXPECT_EQ(conn->FailureReason, "") << c.name;
    EXPECT_FALSE(conn->saveToStream) << c.name;
    EXPECT_EQ(conn->Document.Size(), 0) << c.name << ": never in memory";
    EXPECT_EQ(restarts, c.restarts) << c.name;
    EXPECT_TRUE(dir.Read("f.bin") == whole) << c.name;
    // The conditional covers the whole "or": the consumer sees the full body for a new file or
    // after a restart, and otherwise just the part that was missing.
    EXPECT_TRUE(seen == (c.partial.empty() || c.restarts ? whole : rest)) << c.name;
    auto ms = Drain();
    // 146 in every row, also where only 50000 bytes were received, as the count includes what the
    // file held before.
    EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{150000 / 1024}) << c.name;
    // Has to stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(ms.empty()) << c.name;
    EXPECT_EQ(ms.back().Msg, MSG_STREAM_COMPLETE) << c.name;
  }
}

// StreamLimit: the file never grows past RangeStart + StreamLimit bytes.
TEST_F(Stream, StreamLimitBoundsWhatTheFileTakes) {
  const std::string big = Pattern(3000);
  // The limit counts from RangeStart. With 3 bytes present a limit of 2997 allows a file of 3000,
  // so the full body fits; 2996 allows 2999, and the restart is refused before the old bytes are
  // touched. A body without a length shows its excess only while it is being received, so there
  // the file has already been taken.
  struct Case {
    const char* name;
    std::string partial;
    // Bytes allowed beyond the partial file, not the size of the finished file.
    std::int64_t limit;
    Reply reply;
    bool ok;
    bool refusedBeforeWriting;  // the file stays with the caller, untouched
    std::string reason;         // the start of FailureReason
    std::string want = "";      // the file after a success
  } cases[] = {
      {"Content-Length of 10^18 for 1,000 bytes", "", 1000,
       Reply().Send(HttpHead(200, "OK", {"Content-Length: 1000000000000000000"}) + big).Stall(), false, true,
       "Reply body of 1000000000000000000 bytes from "},
      {"206 longer than the rest", "abc", 100,
       Reply::Http(206, "Partial Content", big, {"Content-Range: bytes 3-3002/3003"}), false, true,
       "Reply body of 3000 bytes from "},
      {"no length, past the limit", "", 1000, Reply().Send(HttpHead(200, "OK") + big).Close(), false, false,
       "Reply body from "},
      {"chunked, past the limit", "", 1000,
       Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + ChunkedBody({big.substr(0, 600), big})),
       false, false, "Reply body from "},
      {"exactly the limit", "", 3000, Reply::Http(200, "OK", big), true, false, "", big},
      {"no length, exactly the limit", "", 3000, Reply().Send(HttpHead(200, "OK") + big).Close(), true, false, "", big},
      {"a restart may take the part before RangeStart too", "abc", 2997, Reply::Http(200, "OK", big), true, false, "",
       big},
      {"a restart longer than the whole file", "abc", 2996, Reply::Http(200, "OK", big), false, true,
       "Reply body of 3000 bytes from "},
      {"an empty whole file in place of a resumed one", "abc", 100, Reply::Http(200, "OK", ""), true, false, ""},
  };
  for (auto& c : cases) {
    std::remove(dir.Path("f.bin").c_str());
    if (!c.partial.empty()) dir.Write("f.bin", c.partial);
    server.Enqueue(c.reply);
    auto conn = Job("f.bin", server.URL("/f.bin"));
    conn->StreamLimit = c.limit;
    // Far above what these rows need. The first one is refused by its Content-Length alone,
    // without waiting for the rest that never comes.
    conn->Timeout = 2000;
    EXPECT_EQ(conn->execute(), c.ok) << c.name;
    EXPECT_EQ(conn->FailureReason.rfind(c.reason, 0), 0u) << c.name << ": " << conn->FailureReason;
    EXPECT_EQ(conn->StreamLimit, -1) << c.name << ": each request sets its own";
    if (!c.ok) {
      EXPECT_EQ(conn->LastError(), platform::kSocketMessageTooLong) << c.name;
      EXPECT_NE(conn->FailureReason.find(" bytes still expected"), std::string::npos) << conn->FailureReason;
    }
    // The file is still the caller's exactly in the rows refused up front. After a success, and
    // after an overflow in mid-transfer, it has been released. The empty reply to a resumed
    // request belongs to the released ones too, unlike an empty reply for a new file.
    EXPECT_EQ(static_cast<bool>(conn->saveToStream), c.refusedBeforeWriting) << c.name;
    conn.reset();
    std::string file = dir.Read("f.bin");
    if (c.refusedBeforeWriting) {
      EXPECT_EQ(file, c.partial) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(file, c.want) << c.name;
    }
    // Only an upper bound, as the number of bytes written before an overflow is noticed is not
    // fixed by the test.
    EXPECT_LE(file.size(), c.partial.size() + static_cast<std::size_t>(c.limit)) << c.name;
    Drain();
  }
}

// A reply of `bytes` bytes that come one every 100 ms.
Reply OneByteEvery100Ms(int bytes) {
  Reply reply = Reply().Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(bytes)}));
  // The pause comes before the byte, so the first one also arrives about 100 ms after the head. 30
  // bytes take about 3 seconds.
  for (int i = 0; i < bytes; ++i) reply.Sleep(100).Send("x");
  return reply;
}

TEST_F(Stream, BodyBelowTheSpeedFloorFails) {
  // 30 bytes, one every 100 ms: each wait is well within the time-out and the
  // empty receives never run out, but 100 bytes/s over 500 ms is not met.
  server.Enqueue(OneByteEvery100Ms(30));
  auto conn = Job("slow.bin", server.URL("/slow.bin"));
  conn->Timeout = 1000;
  // About 5 bytes arrive in 500 ms where the floor asks for 50.
  conn->MinSpeedBytesPerSecond = 100;
  conn->MinSpeedWindowMs = 500;
  EXPECT_FALSE(conn->execute());
  // The same error code as a time-out, though no single wait ran out; FailureReason is what names
  // the speed.
  EXPECT_EQ(conn->LastError(), platform::kSocketTimedOut);
  EXPECT_EQ(conn->FailureReason, "Transfer slower than 100 bytes/s for 500 ms from " + server.HostPort());
  EXPECT_FALSE(conn->saveToStream);
  EXPECT_LT(dir.Read("slow.bin").size(), 30u);
  EXPECT_TRUE(Params(Drain(), MSG_STREAM_COMPLETE).empty());
}

// One object, one connection, three files after each other as a worker runs
// them: nothing of one request reaches the next.
TEST_F(Stream, ThreeFilesOnOneConnection) {
  const std::string a = Pattern(70000), b = Pattern(5000), c = Pattern(9000);
  // The extra header is a marker: the checks at the end look for it in the later requests, where
  // it would appear if reply headers were carried over.
  server.Enqueue(Reply::Http(200, "OK", a, {"X-First: 1"}));
  server.Enqueue(Reply::Http(206, "Partial Content", b.substr(1000), {"Content-Range: bytes 1000-4999/5000"}));
  server.Enqueue(Reply().Send(HttpHead(200, "OK", {"Transfer-Encoding: chunked"}) + ChunkedBody({c})));
  dir.Write("b.bin", b.substr(0, 1000));
  THTTPConnection conn;
  conn.NotifyHandle = window;
  std::string seen;
  // Set once for the three requests, as is NotifyHandle: both stay on the object. saveToStream,
  // RangeStart and StreamLimit are used up by each request and must be set again for every file.
  conn.OnStreamData = [&](const char* d, std::size_t n) { seen.append(d, n); };

  struct Step {
    const char* name;
    std::int64_t rangeStart;
    std::int64_t limit;
    std::string want;
  } steps[] = {{"a.bin", 0, 70000, a}, {"b.bin", 1000, 4000, b}, {"c.bin", 0, -1, c}};
  // The limits of the first two steps are exactly what is missing: 70000, and 5000 - 1000 = 4000.
  // The third sets -1, the value found after each request, and its 9000 bytes pass.
  for (const Step& step : steps) {
    conn.URL = server.URL(std::string("/") + step.name);
    conn.saveToStream = FileStream::Open(dir.Path(step.name), step.rangeStart > 0 ? FileStream::Mode::WriteExclusive
                                                                                  : FileStream::Mode::CreateExclusive);
    // Changes nothing in a new file; in b.bin it puts the writing position behind the 1000 bytes
    // already there.
    conn.saveToStream->SeekToEnd();
    conn.RangeStart = step.rangeStart;
    conn.StreamLimit = step.limit;
    seen.clear();
    ASSERT_TRUE(conn.execute()) << step.name << ": " << conn.FailureReason;
    EXPECT_EQ(conn.FailureReason, "") << step.name;
    EXPECT_FALSE(conn.saveToStream) << step.name;
    EXPECT_EQ(conn.Document.Size(), 0) << step.name;
    EXPECT_EQ(conn.RangeStart, 0) << step.name;
    EXPECT_EQ(conn.StreamLimit, -1) << step.name;
    EXPECT_TRUE(dir.Read(step.name) == step.want) << step.name;
    EXPECT_TRUE(seen == step.want.substr(static_cast<std::size_t>(step.rangeStart))) << step.name;
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    // The same connection number throughout shows that each body was read exactly to its end;
    // otherwise the connection could not have been used again.
    EXPECT_EQ(r.Connection, got[0].Connection);
    EXPECT_EQ(r.Raw.find("HTTP/1.1 200"), std::string::npos) << "a reply line sent back: " << r.Raw;
    EXPECT_EQ(r.Raw.find("X-First"), std::string::npos) << r.Raw;
  }
  EXPECT_EQ(got[0].Raw.find("Range:"), std::string::npos);
  EXPECT_NE(got[1].Raw.find("\r\nRange: bytes=1000-\r\n"), std::string::npos);
  EXPECT_EQ(got[2].Raw.find("Range:"), std::string::npos);
  // 68, 4 and 8. The second counts the whole 5000 bytes; the 4000 received would give 3.
  EXPECT_EQ(Params(Drain(), MSG_STREAM_COMPLETE), (std::vector<std::int64_t>{70000 / 1024, 5000 / 1024, 9000 / 1024}));
}

TEST_F(Stream, FailedFileLeavesNothingForTheNextRequest) {
  server.Enqueue(Reply::Http(503, "Service Unavailable", "busy"));
  server.Enqueue(Reply::Http(200, "OK", "fresh"));
  THTTPConnection conn;
  conn.URL = server.URL("/x.bin");
  conn.saveToStream = FileStream::Open(dir.Path("x.bin"), FileStream::Mode::CreateExclusive);
  EXPECT_FALSE(conn.execute());
  EXPECT_FALSE(conn.FailureReason.empty());
  // Has to happen before the next execute(): a file left here would make the second request a
  // streamed one, and its body would not go into Document.
  conn.saveToStream.reset();  // the caller's, as it was never taken
  conn.URL = server.URL("/y.txt");
  ASSERT_TRUE(conn.execute());  // into memory this time
  EXPECT_EQ(conn.FailureReason, "");
  EXPECT_EQ(conn.Document.Bytes(), "fresh");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].Connection, got[1].Connection);  // the failed exchange dropped its connection
}

TEST_F(Stream, PeerClosingHalfwayGivesUpKeepingTheHalf) {
  const std::string body = Pattern(200000);
  server.Enqueue(Reply().Send(HttpHead(200, "OK", {"Content-Length: 200000"}) + body.substr(0, 100000)).Close());
  auto conn = Job("half.bin", server.URL("/half.bin"));
  EXPECT_FALSE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);  // released: the file is closed
  // What arrived before the close is kept, so Job() on this file would continue with RangeStart
  // 100000.
  EXPECT_EQ(dir.Read("half.bin"), body.substr(0, 100000));
  auto ms = Drain();
  EXPECT_TRUE(Params(ms, MSG_STREAM_COMPLETE).empty());
  // Progress without completion is what a broken transfer looks like to the window, so the last
  // progress value says nothing about being finished.
  EXPECT_FALSE(Params(ms, MSG_STREAM_PROGRESS).empty());
}

TEST_F(Stream, EmptyReceivesCountOverTheWholeRun) {
  // One byte after each pause of more than twice the time-out: a receive takes
  // the byte and stops at the next wait; the receive after it finds nothing.
  // Data keeps coming, but every pause costs an empty receive, and the 21st
  // ends the transfer.
  server.Enqueue(OneByteEvery100Ms(30));
  auto conn = Job("slow.bin", server.URL("/slow.bin"));
  conn->Timeout = 30;
  EXPECT_FALSE(conn->execute());
  EXPECT_FALSE(conn->saveToStream);
  std::string got = dir.Read("slow.bin");
  // By the time byte n arrives, n pauses have cost at least n empty receives, so the 21st empty
  // one comes before the 21st byte.
  EXPECT_LE(got.size(), 20u);
  EXPECT_EQ(got, std::string(got.size(), 'x'));
  EXPECT_TRUE(Params(Drain(), MSG_STREAM_COMPLETE).empty());
}

TEST_F(Stream, ProgressAtMostEveryQuarterSecond) {
  // Twelve full pieces, one every 100 ms.
  const std::string piece = Pattern(65535);
  // 12 times 65535 is 786420 bytes, spread over about 1.2 seconds.
  Reply reply = Reply().Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(12 * piece.size())}));
  for (int i = 0; i < 12; ++i) reply.Send(piece).Sleep(100);
  server.Enqueue(reply);
  auto conn = Job("paced.bin", server.URL("/paced.bin"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->execute());
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto progress = Params(Drain(), MSG_STREAM_PROGRESS);
  ASSERT_FALSE(progress.empty());
  // One report for the first piece and one for each full quarter second: 1200 ms allows 1 + 4 = 5.
  // The bound uses the measured time, so a slow machine raises it instead of failing the test.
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
  // For a chunked body DownloadSize is no total; the completion message below carries it, 73000
  // div 1024 = 71.
  EXPECT_EQ(conn->DownloadSize, 3000);  // the last chunk's size
  auto ms = Drain();
  EXPECT_EQ(Params(ms, MSG_STREAM_COMPLETE), std::vector<std::int64_t>{(70000 + 3000) / 1024});
  EXPECT_EQ(ms.back().Msg, MSG_STREAM_COMPLETE);
}

TEST_F(Stream, WriteFailurePassesTheErrorOnAndReleasesTheFile) {
  server.Enqueue(Reply::Http(200, "OK", Pattern(1000)));
  THTTPConnection conn;
  conn.URL = server.URL("/full");
  // Every write to this Linux device fails with "no space left". It lies outside the test folder,
  // so the connection is set up by hand instead of through Job().
  conn.saveToStream = FileStream::Open("/dev/full", FileStream::Mode::WriteExclusive);
  conn.NotifyHandle = window;
  // A failed write leaves execute() as an exception, not as a false result, so a caller has to
  // handle both. The file and the connection are released on this way out as well.
  EXPECT_THROW(conn.execute(), std::runtime_error);
  EXPECT_FALSE(conn.saveToStream);
  EXPECT_FALSE(conn.Sock().HandleValid());
  EXPECT_TRUE(Params(Drain(), MSG_STREAM_COMPLETE).empty());
}

// The fault kinds the soak draws from, as a worker meets them: each ends the
// attempt with its reason, and no kind puts a wrong byte into the file.
TEST_F(Stream, SoakFaultKindsEndTheAttemptWithAReason) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux fault server cannot read the Windows test's folder (the soak runs on Linux only)";
#endif
  const std::string content = Pattern(20000);
  // The server reads from a folder of its own, so the original and the downloaded f.bin are
  // different files.
  testsupport::TempDir served;
  served.Write("f.bin", content);
  server.Serve(served.Path());
  struct Case {
    const char* kind;
    std::int64_t partial;  // bytes already in the file
    bool ok;
    std::string reason;  // the start of FailureReason
  } cases[] = {
      {"interim_flood", 0, false, "More than 5 interim replies from "},
      {"drip", 0, false, "No data from "},
      {"resume_503", 5000, false, "HTTP 503 Service Unavailable from "},
      {"resume_503", 0, true, ""},  // a fresh transfer is served
      {"oversized", 0, false, "Reply body of 1000000000000000 bytes from "},
      {"no_length", 0, true, ""},
      {"no_length", 5000, true, ""},  // a 206 until the close
  };
  int round = 0;
  for (const Case& c : cases) {
    server.Faults("kinds" + std::to_string(round++), 1.0, c.kind, 100, 3000);
    std::remove(dir.Path("f.bin").c_str());
    if (c.partial > 0) dir.Write("f.bin", content.substr(0, static_cast<std::size_t>(c.partial)));
    auto conn = Job("f.bin", server.URL("/f.bin"));
    conn->Timeout = 500;
    // Exactly what is missing, 20000 or 15000 bytes: a correct reply just fits, and the oversized
    // one is refused by its announced length.
    conn->StreamLimit = static_cast<std::int64_t>(content.size()) - c.partial;
    EXPECT_EQ(conn->execute(), c.ok) << c.kind << ": " << conn->FailureReason;
    EXPECT_EQ(conn->FailureReason.rfind(c.reason, 0), 0u) << c.kind << ": " << conn->FailureReason;
    conn.reset();
    std::string file = dir.Read("f.bin");
    // Holds for a file of any length up to the full content, the empty one included. A longer file
    // fails, because substr stops at the end of the content.
    EXPECT_EQ(file, content.substr(0, file.size())) << c.kind;
    if (c.ok) {
      EXPECT_TRUE(file == content) << c.kind;
    }
    Drain();
  }
}

}  // namespace
