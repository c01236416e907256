/*
 * Keeps one mutex-guarded flag that a request raises and waiting threads sleep on through a
 * condition variable. The first request also fixes the deadline and raises the count; a repeat
 * only wakes the waiters again.
 */
#include "engine/Shutdown.h"

#include <condition_variable>
#include <mutex>

namespace engine {
namespace {

struct ShutdownState {
  std::mutex lock;
  std::condition_variable changed;
  bool requested = false;
  unsigned count = 0;
  std::chrono::steady_clock::time_point deadline;
};

ShutdownState& shutdownState() {
  // Never destroyed: workers left running at exit may still look at it.
  static ShutdownState* state = new ShutdownState;
  return *state;
}

}  // namespace

void RequestShutdown() {
  ShutdownState& s = shutdownState();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // A repeated request must not push the deadline back.
    if (!s.requested) {
      s.deadline = std::chrono::steady_clock::now() + kShutdownGrace;
      ++s.count;
    }
    s.requested = true;
  }
  s.changed.notify_all();
}

bool IsShuttingDown() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.requested;
}

unsigned ShutdownsRequested() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.count;
}

std::chrono::steady_clock::time_point ShutdownDeadline() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  // The flag decides, because a reset leaves the old deadline in place.
  return s.requested ? s.deadline : std::chrono::steady_clock::time_point::max();
}

bool WaitForShutdown(std::chrono::milliseconds timeout) {
  ShutdownState& s = shutdownState();
  std::unique_lock<std::mutex> guard(s.lock);
  // The predicate is tested before sleeping, so an earlier request is seen although its
  // notification has passed.
  return s.changed.wait_for(guard, timeout, [&] { return s.requested; });
}

void ResetShutdownForTesting() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.requested = false;
}

}  // namespace engine
