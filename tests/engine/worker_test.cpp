// TDownloader on its own: what it reports, when it retries, and that it never
// keeps the program from ending.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "platform/WindowMessages.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/support/FaultServer.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

// A window that only records the messages it gets.
class RecordingWindow {
 public:
  RecordingWindow() {
    // The handler keeps a pointer to this object, so a RecordingWindow must stay where it was
    // built and not be copied.
    handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) { seen.push_back(m); });
  }
  // Unregistering comes before the members are destroyed, so no message can be recorded into a
  // vector that is gone.
  ~RecordingWindow() { platform::UnregisterWindow(handle_); }
  platform::WindowHandle Handle() const { return handle_; }

  // Dispatches until a message with this number has arrived or the bound passed.
  bool WaitFor(std::uint32_t msg, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // A message recorded earlier ends the wait at once. Other messages are dispatched and recorded
    // too, but don't extend the deadline, because each pass waits only for the time left.
    while (Count(msg) == 0 && Clock::now() < deadline) {
      if (platform::WaitForPostedMessage(
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        platform::DispatchOnePostedMessage();
      }
    }
    return Count(msg) > 0;
  }
  int Count(std::uint32_t msg) const {
    int n = 0;
    for (const auto& m : seen) n += m.Msg == msg ? 1 : 0;
    return n;
  }
  // Returns the first match. The pointer goes into seen, so it is valid only until another message
  // is recorded, which may move the elements.
  const platform::WindowMessage* Find(std::uint32_t msg) const {
    for (const auto& m : seen) {
      if (m.Msg == msg) return &m;
    }
    return nullptr;
  }

  std::vector<platform::WindowMessage> seen;

 private:
  platform::WindowHandle handle_ = 0;
};

// Nothing listens on port 1 of the loopback address: every connect is refused.
constexpr const char* kRefusedURL = "http://127.0.0.1:1/file.pak";

class Worker : public ::testing::Test {
 protected:
  GameFolder game;
  EngineDoubles doubles;
  RecordingWindow window;
};

TEST_F(Worker, AMemoryFetchThatCannotConnectIsMadeOnceAndReportsNoError) {
  engine::TDownloader worker(kRefusedURL, 0, engine::MSG_TRANSFER_DONE, window.Handle(), "", -1);
  worker.Start();
  ASSERT_TRUE(window.WaitFor(engine::MSG_TRANSFER_DONE, std::chrono::seconds(20)));
  const auto* done = window.Find(engine::MSG_TRANSFER_DONE);
  EXPECT_EQ(done->wParam, 0);
  // The message itself doesn't tell of an error, and ErrorText stays empty; the failed fetch shows
  // in the zero here and in the empty document.
  EXPECT_EQ(done->lParam, 0);
  EXPECT_EQ(worker.ErrorText, "");
  EXPECT_EQ(worker.FileSHA1, "");
  ASSERT_NE(worker.Connection, nullptr);
  EXPECT_EQ(worker.Connection->Document.Size(), 0);
  EXPECT_EQ(window.Count(engine::MSG_TRANSFER_DONE), 1);
}

// Only a 200 reply is a manifest, a signature or a rating: an error page (here
// one that looks like a manifest) ends the fetch as a failure, its body never
// handed on.
TEST_F(Worker, AMemoryFetchAnsweredWithAnythingButTwoHundredIsAFailureWithoutBody) {
  const std::string page =
      "<m><packages><file file=\"setup_install.exe\" size=\"3\"><p file=\"x\"/></file></packages></m>";
  engine::SetRetryDelaysForTesting(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
  // 204 and 206 are in the list because success codes other than 200 must be refused as well.
  for (int status : {404, 500, 204, 206}) {
    testsupport::FaultServer server;
    // The announced length equals the page's, so the reply is complete and only its status can
    // make the fetch fail.
    server.SetDefault(
        testsupport::Reply()
            .Send(testsupport::HttpHead(status, "Whatever", {"Content-Length: " + std::to_string(page.size())}))
            .Send(page));
    // A new window for each status keeps the previous message from ending the wait early.
    RecordingWindow fetch;
    engine::TDownloader worker(server.URL("/distribution/public.xml"), 0, engine::MSG_TRANSFER_DONE, fetch.Handle(), "",
                               -1);
    worker.Start();
    ASSERT_TRUE(fetch.WaitFor(engine::MSG_TRANSFER_DONE, std::chrono::seconds(20))) << status;
    EXPECT_EQ(fetch.Find(engine::MSG_TRANSFER_DONE)->lParam, 0) << status << ": reported as a failed fetch";
    ASSERT_NE(worker.Connection, nullptr) << status;
    EXPECT_EQ(worker.Connection->Document.Size(), 0) << status;
    EXPECT_EQ(worker.Connection->DownloadSize, 0) << status;
    EXPECT_EQ(worker.Connection->ResultCode, status);
    // rfind with position 0 tests for a prefix: for 404 the reason must begin "HTTP 404 Whatever
    // from ", with the phrase taken from the server's reply.
    EXPECT_EQ(worker.Connection->FailureReason.rfind("HTTP " + std::to_string(status) + " Whatever from ", 0), 0u)
        << worker.Connection->FailureReason;
  }
  engine::SetRetryDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

TEST_F(Worker, AFileThatCannotBeCreatedEndsTheJobWithAnError) {
  // Nothing creates these folders, so opening the file fails.
  const std::string save_as = game.Abs("no/such/folder/x.download");
  engine::TDownloader worker(kRefusedURL, 7, engine::MSG_JOB_DONE, window.Handle(), save_as, 100);
  worker.Start();
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, std::chrono::seconds(20)));
  const auto* done = window.Find(engine::MSG_JOB_DONE);
  // wParam returns the index given to the constructor, which tells the receiver which job ended,
  // and an lParam of 1 marks the error.
  EXPECT_EQ(done->wParam, 7);
  EXPECT_EQ(done->lParam, 1);
  EXPECT_NE(worker.ErrorText, "");
}

TEST_F(Worker, AFileAlreadyAsLongAsExpectedEndsAfterTheFailedAttemptWithItsDigest) {
  const std::string save_as = game.Abs("download/a.download");
  const std::string content = Bytes(5000, 1);
  WriteFileBytes(save_as, content);
  // The file holds 5000 bytes and 4000 are expected, so after one refused connection there is
  // nothing left to fetch. The job ends without an error, and the digest covers all 5000 bytes.
  engine::TDownloader worker(kRefusedURL, 2, engine::MSG_JOB_DONE, window.Handle(), save_as, 4000);
  worker.Start();
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, std::chrono::seconds(20)));
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 0);
  EXPECT_EQ(worker.FileSHA1, Sha1Upper(content));
  EXPECT_EQ(ReadFileBytes(save_as), content) << "an existing file is opened for appending, never emptied";
}

TEST_F(Worker, AJobWithoutAnExpectedSizeIsAttemptedOnce) {
  testsupport::FaultServer server;
  // The server announces 5000 bytes, sends 100 and closes. With -1 as the expected size the worker
  // has no length to hold the file against, so it stops after this attempt and reports the digest
  // of the 100 bytes.
  server.SetDefault(testsupport::Reply()
                        .Send(testsupport::HttpHead(200, "OK", {"Content-Length: 5000"}))
                        .Send(std::string(100, 'x'))
                        .Close());
  const std::string save_as = game.Abs("c.download");
  engine::TDownloader worker(server.URL("/c"), 4, engine::MSG_JOB_DONE, window.Handle(), save_as, -1);
  worker.Start();
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, std::chrono::seconds(20)));
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 0);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(ReadFileBytes(save_as), std::string(100, 'x'));
  EXPECT_EQ(worker.FileSHA1, Sha1Upper(std::string(100, 'x')));
}

TEST_F(Worker, ShutdownEndsTheRetriesAtOnce) {
  const std::string save_as = game.Abs("download/b.download");
  WriteFileBytes(save_as, "abc");
  // Held by pointer so that its destruction can be timed below. The file has 3 of 1000000 bytes
  // and every connection is refused, so the job can't finish by itself.
  auto worker = std::make_unique<engine::TDownloader>(kRefusedURL, 3, engine::MSG_JOB_DONE, window.Handle(), save_as,
                                                      1000000);
  worker->Start();
  // It keeps retrying once a second while the file stays short.
  EXPECT_FALSE(window.WaitFor(engine::MSG_JOB_DONE, std::chrono::milliseconds(2500)));

  engine::RequestShutdown();
  // The job still posts its message when shutdown cuts it short.
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, std::chrono::seconds(5)));
  EXPECT_EQ(worker->FileSHA1, "") << "no digest is taken while the program ends";
  const auto before = Clock::now();
  worker.reset();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(ReadFileBytes(save_as), "abc") << "the partial file is kept for the next run";
  // The shutdown request is global and would stop the workers of later tests. It is withdrawn only
  // after this worker is gone, so that it can't start retrying again.
  engine::ResetShutdownForTesting();
}

}  // namespace
