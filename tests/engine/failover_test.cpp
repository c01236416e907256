// A file transfer given several servers: an attempt that fails on one goes to
// the next, a cut file continues on another server from its partial length,
// a 404 on one server sends the file elsewhere, and when every server fails
// the error names each. Real peers: nginx (the good server) and the fault
// server (the bad ones); the health rules run on short figures.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/ServerHealth.h"
#include "engine/Shutdown.h"
#include "engine/TransferPool.h"
#include "platform/FileSystem.h"
#include "platform/WindowMessages.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using testsupport::HttpHead;
using testsupport::Reply;

// Nothing listens on port 1 of the loopback address: every connect is refused.
constexpr const char* kRefusedBase = "http://127.0.0.1:1/distribution/";

// The rules with short waits, so a test sees every server sit out and return.
engine::ServerHealthRules QuickRules() {
  engine::ServerHealthRules rules;
  rules.FirstSitOut = 40ms;
  rules.LongestSitOut = 200ms;
  return rules;
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override { engine::SetRetryDelaysForTesting(10ms, 40ms); }
  void TearDown() override {
    engine::RequestShutdown();
    worker.reset();
    engine::ResetShutdownForTesting();
    engine::SetRetryDelaysForTesting(0ms, 0ms);
    platform::UnregisterWindow(window);
  }

  // Runs the transfer of "distribution/<path>" from these server bases into
  // download/<path>; true when it ended (with or without error) in the bound.
  bool Transfer(const std::vector<std::string>& bases, const std::string& path, std::int64_t size,
                const engine::ServerHealthRules& rules = QuickRules(),
                const std::function<void(engine::ServerHealth&)>& prime = {}) {
    done = -1;
    health = std::make_shared<engine::ServerHealth>(bases, std::vector<int>{}, nullptr, rules);
    if (prime) prime(*health);
    window = platform::RegisterWindow([this](const platform::WindowMessage& m) {
      if (m.Msg == engine::MSG_JOB_DONE) done = m.lParam;
    });
    saveAs = game.Abs("download/" + path + ".download");
    fs::create_directories(fs::path(saveAs).parent_path());
    worker = std::make_unique<engine::TDownloader>("", 3, engine::MSG_JOB_DONE, window, saveAs, size);
    worker->Health = health;
    worker->ServerPath = path;
    worker->Start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < 0 && std::chrono::steady_clock::now() < deadline) {
      if (platform::WaitForPostedMessage(100ms)) platform::DispatchOnePostedMessage();
    }
    return done >= 0;
  }

  std::string NginxBase() const { return nginx.URL("/distribution/"); }

  GameFolder game;
  EngineDoubles doubles;
  LogReader log;
  testsupport::NginxServer nginx;
  std::shared_ptr<engine::ServerHealth> health;
  platform::WindowHandle window = 0;
  std::unique_ptr<engine::TDownloader> worker;
  std::string saveAs;
  platform::LParam done = -1;
};

// The request right after a refused connect goes to the next server as a
// request of its own (a failed connect once left its lines for the next one,
// and nginx answered that with 400).
TEST_F(Failover, ADeadServerAndA503ServerAreLeftForTheGoodOne) {
  const std::string content = Bytes(300000, 7);
  nginx.WriteFile("distribution/f.pak", content);
  struct Case {
    const char* name;
    bool busyServer;  // a 503 server between the dead one and the good one
  };
  const std::vector<Case> cases = {{"dead, 503, good", true}, {"dead, good", false}};
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer busy;
    busy.SetDefault(Reply::Http(503, "Service Unavailable", "busy"));
    std::vector<std::string> bases = {kRefusedBase, NginxBase()};
    if (c.busyServer) bases.insert(bases.begin() + 1, busy.URL("/distribution/"));
    ASSERT_TRUE(Transfer(bases, "f.pak", static_cast<std::int64_t>(content.size()))) << log.Dump();
    EXPECT_EQ(done, 0) << worker->ErrorText;
    EXPECT_EQ(ReadFileBytes(saveAs), content);
    EXPECT_EQ(worker->FileSHA1, Sha1Upper(content));
    EXPECT_EQ(worker->ServersThatSent, std::vector<int>{static_cast<int>(bases.size()) - 1});
    EXPECT_EQ(busy.Requests().size(), c.busyServer ? 1u : 0u) << "the 503 server is asked once, then sits out";
    EXPECT_EQ(health->StateOf(static_cast<int>(bases.size()) - 1), engine::ServerHealth::State::Usable);
    const std::vector<std::string> lines = nginx.WaitForAccessLog(++served);
    ASSERT_EQ(lines.size(), served);
    EXPECT_NE(lines.back().find("\" 200 "), std::string::npos) << "one request, answered: " << lines.back();
    worker.reset();
    platform::UnregisterWindow(window);
    fs::remove(saveAs);
  }
}

// A pool thread keeps its connection from one transfer to the next: a
// transfer that ended on refused connects leaves nothing the next one sends.
TEST_F(Failover, AFailedConnectLeavesNothingForTheNextTransferOnTheThread) {
  engine::RetireIdleThreadsForTesting();
  engine::SetMaxTransfersForTesting(1);
  const std::string content = Bytes(20000, 4);
  nginx.WriteFile("distribution/next.pak", content);
  window = platform::RegisterWindow([this](const platform::WindowMessage& m) {
    if (m.Msg == engine::MSG_JOB_DONE) done = m.lParam;
  });
  auto run = [&](const std::string& url, const std::string& file, std::int64_t size) {
    done = -1;
    saveAs = game.Abs("download/" + file);
    fs::create_directories(fs::path(saveAs).parent_path());
    worker = std::make_unique<engine::TDownloader>(url, 3, engine::MSG_JOB_DONE, window, saveAs, size);
    worker->Start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < 0 && std::chrono::steady_clock::now() < deadline) {
      if (platform::WaitForPostedMessage(100ms)) platform::DispatchOnePostedMessage();
    }
  };
  run("http://127.0.0.1:1/distribution/gone.pak", "gone.pak.download", 100);
  EXPECT_EQ(done, 1);
  run(nginx.URL("/distribution/next.pak"), "next.pak.download", static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(done, 0) << worker->ErrorText;
  EXPECT_EQ(ReadFileBytes(saveAs), content);
  const std::vector<std::string> lines = nginx.WaitForAccessLog(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\" 200 "), std::string::npos) << "the first request of the next transfer: " << lines[0];
  worker.reset();
  engine::SetMaxTransfersForTesting(0);
  engine::RetireIdleThreadsForTesting();
}

// The first server cuts the file at the same byte every time, or stalls
// there: the second continues it from there with a Range, and nothing is
// fetched twice.
TEST_F(Failover, AFileCutOrStalledOnOneServerIsFinishedFromTheNextWithARange) {
  const std::size_t cut = 1 << 20;
  const std::string content = Bytes(3 << 20, 11);
  nginx.WriteFile("distribution/big.pak", content);
  const Reply head = Reply()
                         .Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(content.size())}))
                         .Send(content.substr(0, cut));
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {{"cut", Reply(head).Close()}, {"stalled", Reply(head).Stall()}};
  engine::ServerHealthRules rules = QuickRules();
  rules.Silence = 500ms;  // the stall rule's silence, short for the test
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer broken;
    broken.SetDefault(c.reply);
    ASSERT_TRUE(Transfer({broken.URL("/distribution/"), NginxBase()}, "big.pak",
                         static_cast<std::int64_t>(content.size()), rules))
        << log.Dump();
    EXPECT_EQ(done, 0) << worker->ErrorText;
    EXPECT_EQ(ReadFileBytes(saveAs), content);
    EXPECT_EQ(worker->FileSHA1, Sha1Upper(content));
    EXPECT_EQ((worker->ServersThatSent), (std::vector<int>{0, 1}));
    EXPECT_EQ(broken.Requests().size(), 1u);
    const std::vector<std::string> lines = nginx.WaitForAccessLog(++served);
    ASSERT_EQ(lines.size(), served);
    EXPECT_NE(lines.back().find("206 " + std::to_string(content.size() - cut) + " \"bytes=" + std::to_string(cut) +
                                "-\""),
              std::string::npos)
        << lines.back();
    worker.reset();
    platform::UnregisterWindow(window);
    fs::remove(saveAs);
  }
}

// A lone server that cuts its replies but takes the file a real step further
// each time is asked again after the transfer's own short wait, not after its
// sit-out (here an hour: the transfer would never end in the test's bound).
TEST_F(Failover, ALoneServerThatCutsButMakesProgressIsAskedAgainAtOnce) {
  const std::size_t cut = 200000;
  const std::string content = Bytes(500000, 5);
  testsupport::FaultServer lone;
  lone.EnqueueFor("/distribution/f.pak",
                  Reply().Send(HttpHead(200, "OK", {"Content-Length: 500000"})).Send(content.substr(0, cut)).Close());
  lone.EnqueueFor("/distribution/f.pak",
                  Reply::Http(206, "Partial Content", content.substr(cut),
                              {"Content-Range: bytes " + std::to_string(cut) + "-499999/500000"}));
  engine::ServerHealthRules rules = QuickRules();
  rules.FirstSitOut = std::chrono::hours(1);
  rules.LongestSitOut = std::chrono::hours(1);
  ASSERT_TRUE(Transfer({lone.URL("/distribution/")}, "f.pak", 500000, rules)) << log.Dump();
  EXPECT_EQ(done, 0) << worker->ErrorText;
  EXPECT_EQ(ReadFileBytes(saveAs), content);
  const auto requests = lone.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].Raw.find("Range: bytes=200000-"), std::string::npos) << requests[1].Raw;
  EXPECT_EQ(health->StateOf(0), engine::ServerHealth::State::Usable) << "the success ended its sit-out";
}

TEST_F(Failover, AFileMissingOnOneServerOnlyComesFromAnother) {
  const std::string content = Bytes(50000, 3);
  nginx.WriteFile("distribution/only-here.pak", content);
  testsupport::FaultServer stale;
  stale.SetDefault(Reply::Http(404, "Not Found", "no such file"));

  ASSERT_TRUE(
      Transfer({stale.URL("/distribution/"), NginxBase()}, "only-here.pak", static_cast<std::int64_t>(content.size())))
      << log.Dump();
  EXPECT_EQ(done, 0) << worker->ErrorText;
  EXPECT_EQ(ReadFileBytes(saveAs), content);
  EXPECT_EQ(stale.Requests().size(), 1u);
  EXPECT_TRUE(health->IsMissing(0, "only-here.pak"));
  EXPECT_EQ(health->StateOf(0), engine::ServerHealth::State::Usable) << "a 404 says nothing of the server";
}

// Near the end of an update a transfer far slower than another server runs
// asks that server for the rest (another range), and the faster one finishes
// the file.
TEST_F(Failover, ASlowServerAtTheTailIsOvertakenByASecondRequestElsewhere) {
  const std::string content = Bytes(1 << 20, 9);
  testsupport::NginxServer::Options slowOptions;
  slowOptions.ServerConfig = "limit_rate 100k;";
  testsupport::NginxServer slow(slowOptions);
  slow.WriteFile("distribution/tail.pak", content);
  nginx.WriteFile("distribution/tail.pak", content);
  engine::ServerHealthRules rules = QuickRules();
  rules.TailJudgeAfter = 1s;
  rules.TailLeft = 2s;
  const std::string fast = NginxBase();
  // The second server's speed as an earlier run measured it (the slow one is preferred by its place).
  auto prime = [&](engine::ServerHealth& h) {
    doubles::FakeRegistry store;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    store.SetString(engine::kServerHealthKey, fast, "100000000 60.0 " + std::to_string(now));
    h.LoadSpeeds(store, now);
  };
  ASSERT_TRUE(
      Transfer({slow.URL("/distribution/"), fast}, "tail.pak", static_cast<std::int64_t>(content.size()), rules, prime))
      << log.Dump();
  EXPECT_EQ(done, 0) << worker->ErrorText;
  EXPECT_EQ(ReadFileBytes(saveAs), content);
  EXPECT_EQ(worker->FileSHA1, Sha1Upper(content));
  EXPECT_EQ((worker->ServersThatSent), (std::vector<int>{0, 1}));
  const std::vector<std::string> lines = nginx.WaitForAccessLog(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\" 206 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\"bytes=0-\""), std::string::npos) << "the rest, not the whole file: " << lines[0];
  EXPECT_FALSE(fs::exists(saveAs + ".tail")) << "the side file is gone";
}

// Every server fails the file: the transfer ends (bounded) with an error that
// names each server with its reason, and the file is not complete.
TEST_F(Failover, WhenEveryServerFailsTheErrorNamesEachWithItsReason) {
  struct Case {
    const char* name;
    Reply second, third;
    std::vector<std::string> expected;  // in the error, in this order
  };
  const std::string head = HttpHead(200, "OK", {"Content-Length: 100000"});
  const std::vector<Case> cases = {
      {"refused, 503, reset",
       Reply::Http(503, "Service Unavailable", "busy"),
       Reply().Send(head).Send(std::string(1000, 'x')).Reset(),
       {"Cannot download f.pak: 127.0.0.1:1: Cannot connect: ", " attempts); 127.0.0.1:",
        ": HTTP 503 Service Unavailable (3 attempts); 127.0.0.1:", ": Connection closed after 1000 of 100000 bytes ("}},
      {"refused and two servers without the file",
       Reply::Http(404, "Not Found", "no"),
       Reply::Http(410, "Gone", "no"),
       {"127.0.0.1:1: Cannot connect: ", ": HTTP 404 Not Found (3 attempts); 127.0.0.1:",
        ": HTTP 410 Gone (3 attempts)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer second, third;
    second.SetDefault(c.second);
    third.SetDefault(c.third);
    ASSERT_TRUE(Transfer({kRefusedBase, second.URL("/distribution/"), third.URL("/distribution/")}, "f.pak", 100000))
        << log.Dump();
    EXPECT_EQ(done, 1);
    std::size_t at = 0;
    for (const std::string& piece : c.expected) {
      const std::size_t found = worker->ErrorText.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" in " << worker->ErrorText;
      if (found != std::string::npos) at = found + piece.size();
    }
    EXPECT_EQ(worker->FileSHA1, "");
    EXPECT_TRUE(!fs::exists(saveAs) || fs::file_size(saveAs) < 100000) << "nothing complete";
    EXPECT_LE(second.Requests().size(), 3u) << "the bounds hold per server";
    EXPECT_LE(third.Requests().size(), 3u);
    worker.reset();
    platform::UnregisterWindow(window);
    fs::remove(saveAs);
  }
}

}  // namespace
