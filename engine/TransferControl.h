// The player's hold on all transfers together: pause and a speed limit.
//
// Pause: while paused no transfer makes a request. A running file transfer
// notices it at its next piece of data (or in its wait for tokens) and ends
// its attempt at once with TransferPaused, which drops its connection; it then
// waits in WaitWhilePaused() and resumes from the bytes on disk. Pool threads
// close the connections they keep between transfers and start no waiting task
// (engine/TransferPool.h), so a paused program holds no connection.
//
// Speed limit: one token bucket shared by every transfer. A worker calls
// ThrottleTransfer after each piece it wrote; the call blocks until the bucket
// has paid for those bytes. Blocking the reader throttles TCP itself (the
// socket's buffer fills and the server's window closes), so the limit holds
// for the sum of all connections and is smooth within a fraction of a second:
// the bucket holds at most kBurst of the rate. Bytes are paid even when the
// bucket runs short (a debt the next callers wait for), so pieces larger than
// the burst are fine and the long-run rate is exact.
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace engine {

// Raised inside a transfer that was paused: not a failure, no retry counted.
class TransferPaused : public std::runtime_error {
 public:
  TransferPaused() : std::runtime_error("Paused") {}
};

void PauseTransfers(bool paused);
bool TransfersPaused();
// Blocks while transfers are paused. False when a shutdown was requested
// (engine/Shutdown.h) before or during the wait.
bool WaitWhilePaused();

// Waits up to timeout until no transfer is inside a request (after
// PauseTransfers(true): every connection of a transfer has been dropped).
// True when none is.
bool WaitUntilNoRequestRuns(std::chrono::milliseconds timeout);
// Marks one request of a transfer as running, for WaitUntilNoRequestRuns.
class RunningRequest {
 public:
  RunningRequest();
  ~RunningRequest();
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;
};

// Bytes per second for all transfers together; 0 = no limit.
void SetSpeedLimit(std::int64_t bytesPerSecond);
std::int64_t SpeedLimit();

// After count bytes arrived: waits until the shared bucket allows them. Raises
// TransferPaused when the transfers are paused (before or during the wait);
// returns at once after a shutdown request.
void ThrottleTransfer(std::size_t count);

// The slowest rate (bytes per second) a single transfer may be held to before
// the connection gives up on the server: the usual floor, lowered under a
// limit so a fair share of the limit never trips it.
int SpeedFloorUnderLimit(int usualFloor, int transfers);

// The bucket itself, on a clock given by the caller (tests drive it by hand).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 0.05;  // seconds of the rate the bucket holds

  // 0 = no limit. The bucket starts full.
  void SetRate(std::int64_t bytesPerSecond, Clock::time_point now);
  std::int64_t Rate() const { return rate_; }
  // Pays count bytes; returns how long the payer must wait before its bytes
  // count as sent (zero when the bucket had them).
  std::chrono::nanoseconds Take(std::int64_t count, Clock::time_point now);

 private:
  std::int64_t rate_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace engine
