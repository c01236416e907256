// The shared hold on transfers: the token bucket on a hand-driven clock, the
// pause as the workers and the pool see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "engine/TransferPool.h"

namespace {

using engine::TokenBucket;
using std::chrono::milliseconds;

TEST(TokenBucket, WaitsPayTheDebtAndAFullBucketHoldsOnlyTheBurst) {
  const TokenBucket::Clock::time_point t0{};
  TokenBucket bucket;
  bucket.SetRate(1000, t0);  // 1000 bytes a second, a burst of 50
  const struct {
    const char* what;
    int atMs;
    std::int64_t bytes;
    int waitMs;
  } steps[] = {
      {"the burst is free", 0, 50, 0},
      {"beyond it: the time the bytes take", 0, 100, 100},
      {"the next caller waits for the debt too", 100, 10, 10},
      {"idle time fills the bucket to the burst only", 2000, 30, 0},
      {"so a large piece after a pause waits", 2000, 1020, 1000},
  };
  for (const auto& s : steps) {
    const auto wait = bucket.Take(s.bytes, t0 + milliseconds(s.atMs));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(wait + std::chrono::microseconds(500)).count(), s.waitMs)
        << s.what;
  }
}

// Pieces of 64 KiB at 10 MiB/s, each taken when its wait has passed: the
// clock ends where the rate says, within the burst.
TEST(TokenBucket, LongRunRateIsTheLimit) {
  TokenBucket::Clock::time_point now{};
  TokenBucket bucket;
  const std::int64_t rate = 10 << 20;
  bucket.SetRate(rate, now);
  const std::int64_t piece = 64 << 10;
  const std::int64_t total = 200LL << 20;
  for (std::int64_t sent = 0; sent < total; sent += piece) now += bucket.Take(piece, now);
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The last piece counts as sent once its wait has passed.
  EXPECT_NEAR(seconds, 20.0 - TokenBucket::kBurst, 0.001);
}

TEST(TokenBucket, NoRateNeverWaits) {
  TokenBucket bucket;
  EXPECT_EQ(bucket.Take(1 << 30, TokenBucket::Clock::time_point{}).count(), 0);
}

class TransferHold : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::PauseTransfers(false);
    engine::SetSpeedLimit(0);
    engine::ResetShutdownForTesting();
  }
};

TEST_F(TransferHold, APausedReaderEndsItsRequestWhateverTheLimit) {
  for (std::int64_t limit : {0, 1 << 20}) {
    engine::SetSpeedLimit(limit);
    engine::ThrottleTransfer(10);  // not paused: passes
    engine::PauseTransfers(true);
    EXPECT_THROW(engine::ThrottleTransfer(10), engine::TransferPaused) << limit;
    engine::PauseTransfers(false);
  }
}

TEST_F(TransferHold, AReaderWaitingForTokensEndsItsRequestWhenPaused) {
  engine::SetSpeedLimit(1000);
  engine::ThrottleTransfer(50);  // the burst
  std::atomic<bool> paused{false};
  std::thread reader([&] {
    try {
      engine::ThrottleTransfer(100000);  // 100 s of debt
    } catch (const engine::TransferPaused&) {
      paused = true;
    }
  });
  engine::PauseTransfers(true);
  reader.join();
  EXPECT_TRUE(paused);
}

TEST_F(TransferHold, WaitWhilePausedEndsOnResumeOrShutdown) {
  EXPECT_TRUE(engine::WaitWhilePaused()) << "not paused: at once";
  engine::PauseTransfers(true);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = engine::WaitWhilePaused() ? 1 : 0; });
  engine::PauseTransfers(false);
  waiter.join();
  EXPECT_EQ(result, 1);

  engine::PauseTransfers(true);
  std::thread stopped([&] { result = engine::WaitWhilePaused() ? 1 : 0; });
  engine::RequestShutdown();
  stopped.join();
  EXPECT_EQ(result, 0);
}

struct FlagTask : engine::TransferTask {
  std::atomic<bool>& ran;
  explicit FlagTask(std::atomic<bool>& flag) : ran(flag) {}
  void Run(http::THTTPConnection&) override { ran = true; }
  void Refuse(const std::string&) override {}
};

TEST_F(TransferHold, APausedPoolStartsNoWaitingTask) {
  engine::PauseTransfers(true);
  std::atomic<bool> ran{false};
  engine::SubmitTransfer(std::make_shared<FlagTask>(ran));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(ran) << "started while paused";
  engine::PauseTransfers(false);
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_TRUE(ran) << "resumed";
}

struct CountingTask : engine::TransferTask {
  std::atomic<int>& ran;
  explicit CountingTask(std::atomic<int>& count) : ran(count) {}
  void Run(http::THTTPConnection&) override { ++ran; }
  void Refuse(const std::string&) override {}
};

// A batch (a burst of job starts) holds its tasks, an inner batch's too, and
// hands them all to the pool at its end, which runs every one of them.
TEST_F(TransferHold, ABatchHoldsItsTasksUntilItEndsAndThenEveryOneRuns) {
  std::atomic<int> ran{0};
  {
    const engine::TransferBatch batch;
    for (int i = 0; i < 20; ++i) engine::SubmitTransfer(std::make_shared<CountingTask>(ran));
    {
      const engine::TransferBatch inner;
      for (int i = 0; i < 5; ++i) engine::SubmitTransfer(std::make_shared<CountingTask>(ran));
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(ran, 0) << "a task left the batch before its end";
  }
  for (int i = 0; i < 200 && ran < 25; ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_EQ(ran, 25);
  EXPECT_LE(engine::TransferThreadCount(), engine::MaxTransfers());
}

}  // namespace

namespace {

// Under a limit a transfer's share may lie far below the connection's usual
// floor for a slow server; the floor must never give up on a transfer only
// the limit holds back.
TEST_F(TransferHold, TheSpeedFloorStaysUnderAFairShareOfTheLimit) {
  const struct {
    std::int64_t limit;
    int transfers;
    int floor;
  } cases[] = {
      {0, 8, 1024},         // no limit: the usual floor
      {10 << 20, 8, 1024},  // a share far above the floor
      {16 * 1024, 8, 512},  // 2 KB/s each: a quarter of it
      {1024, 8, 32},        // a tiny limit
      {1, 8, 1},            // never zero (zero would switch the floor off)
  };
  for (const auto& c : cases) {
    engine::SetSpeedLimit(c.limit);
    EXPECT_EQ(engine::SpeedFloorUnderLimit(1024, c.transfers), c.floor) << c.limit;
  }
}

}  // namespace
