// A server whose every answer starts the file again from byte 0 and never ends
// (a 200 without length: the file's first bytes, then more than the file has).
// Each attempt refills the partial file from the start and stops short of its
// size, sometimes a little further than the attempt before, sometimes less.
// Bytes fetched again after a restart are not new: once the file has stopped
// getting further than it ever was, the job must give up after its fruitless
// attempts, with the reason, instead of trying again for as long as the
// server keeps answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/DownloaderThread.h"
#include "tests/engine/SessionDriver.h"
#include "tests/engine/jobs_fixture.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using testsupport::HttpHead;
using testsupport::Reply;

class RestartedReplies : public JobsFaultServer {
 protected:
  void SetUp() override { engine::SetRetryDelaysForTesting(5ms, 20ms); }
  void TearDown() override {
    JobsFaultServer::TearDown();
    engine::SetRetryDelaysForTesting(0ms, 0ms);
  }
};

TEST_F(RestartedReplies, AFileThatNeverGetsFurtherEndsTheJob) {
  const std::string content = Bytes(200000, 41);
  Setup(content);
  // The first bytes of the file, in turn 10, 8 and 6 short of its size, then
  // filler without end (the pause lets the first bytes arrive on their own, so
  // the piece that crosses the size is filler only).
  const std::size_t shortBy[] = {10, 8, 6};
  for (int i = 0; i < 60; ++i) {
    const std::string prefix = content.substr(0, content.size() - shortBy[i % 3]);
    server.Enqueue(Reply().Send(HttpHead(200, "OK")).Send(prefix).Sleep(100).SendForever(std::string(65536, 'x')));
  }

  SessionDriver window(*list, doubles.app);
  window.Start();
  auto& job = *list->Jobs[0];
  window.Pump([&] { return job.Installed || job.GaveUp; }, 30s);

  EXPECT_TRUE(job.GaveUp) << server.Requests().size() << " attempts and still trying\n" << log.Dump();
  EXPECT_FALSE(job.Installed);
  // Three attempts that got further, then the fruitless ones.
  EXPECT_LE(server.Requests().size(), 3u + 8u) << log.Dump();
  EXPECT_NE(job.ErrorText.find("longer than the"), std::string::npos) << job.ErrorText;
}

}  // namespace
