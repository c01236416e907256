#include "engine/TransferControl.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/Shutdown.h"
#include "engine/TransferPool.h"

namespace engine {

namespace {

struct Control {
  std::mutex lock;
  std::condition_variable changed;  // pause, limit or running requests changed
  bool paused = false;
  int runningRequests = 0;
  TokenBucket bucket;
};

Control& TheControl() {
  // Never destroyed: pool threads left running at exit still use it.
  static Control* control = new Control;
  return *control;
}

// Waits on the control's condition, looking up now and then for a shutdown
// (which has a condition of its own).
constexpr std::chrono::milliseconds kShutdownLook{50};

}  // namespace

void PauseTransfers(bool paused) {
  Control& c = TheControl();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.paused = paused;
  }
  c.changed.notify_all();
  WakeTransferPool();
}

bool TransfersPaused() {
  Control& c = TheControl();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.paused;
}

bool WaitWhilePaused() {
  Control& c = TheControl();
  std::unique_lock<std::mutex> guard(c.lock);
  while (c.paused) {
    if (IsShuttingDown()) return false;
    c.changed.wait_for(guard, kShutdownLook);
  }
  return !IsShuttingDown();
}

RunningRequest::RunningRequest() {
  Control& c = TheControl();
  std::lock_guard<std::mutex> guard(c.lock);
  ++c.runningRequests;
}

RunningRequest::~RunningRequest() {
  Control& c = TheControl();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    --c.runningRequests;
  }
  c.changed.notify_all();
}

bool WaitUntilNoRequestRuns(std::chrono::milliseconds timeout) {
  Control& c = TheControl();
  std::unique_lock<std::mutex> guard(c.lock);
  return c.changed.wait_for(guard, timeout, [&] { return c.runningRequests == 0; });
}

void SetSpeedLimit(std::int64_t bytesPerSecond) {
  Control& c = TheControl();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.bucket.SetRate(std::max<std::int64_t>(bytesPerSecond, 0), TokenBucket::Clock::now());
  }
  c.changed.notify_all();  // sleepers look at the new rate
}

std::int64_t SpeedLimit() {
  Control& c = TheControl();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.bucket.Rate();
}

void ThrottleTransfer(std::size_t count) {
  Control& c = TheControl();
  std::unique_lock<std::mutex> guard(c.lock);
  if (c.paused) throw TransferPaused();
  if (c.bucket.Rate() == 0) return;
  const std::int64_t rate = c.bucket.Rate();
  const auto until = TokenBucket::Clock::now() +
                     c.bucket.Take(static_cast<std::int64_t>(count), TokenBucket::Clock::now());
  while (TokenBucket::Clock::now() < until) {
    if (IsShuttingDown()) return;
    if (c.paused) throw TransferPaused();
    if (c.bucket.Rate() != rate) return;  // a new limit: the debt was paid under the old one
    c.changed.wait_until(guard, std::min(until, TokenBucket::Clock::now() + kShutdownLook));
  }
  if (c.paused) throw TransferPaused();
}

int SpeedFloorUnderLimit(int usualFloor, int transfers) {
  const std::int64_t limit = SpeedLimit();
  if (limit <= 0 || usualFloor <= 0) return usualFloor;
  // A quarter of a fair share: transfers do not share the limit evenly from
  // one moment to the next.
  const std::int64_t share = limit / std::max(transfers, 1) / 4;
  return static_cast<int>(std::clamp<std::int64_t>(share, 1, usualFloor));
}

void TokenBucket::SetRate(std::int64_t bytesPerSecond, Clock::time_point now) {
  rate_ = bytesPerSecond;
  tokens_ = static_cast<double>(rate_) * kBurst;
  last_ = now;
}

std::chrono::nanoseconds TokenBucket::Take(std::int64_t count, Clock::time_point now) {
  if (rate_ <= 0) return std::chrono::nanoseconds{0};
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate_), static_cast<double>(rate_) * kBurst);
    last_ = now;
  }
  tokens_ -= static_cast<double>(count);
  if (tokens_ >= 0) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9));
}

}  // namespace engine
