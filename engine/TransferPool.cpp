#include "engine/TransferPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "http/HTTPDownloader.h"
#include "platform/Registry.h"
#include "platform/Thread.h"

#ifndef VELMORAN_MAX_TRANSFERS
#define VELMORAN_MAX_TRANSFERS 8
#endif

namespace engine {

struct TransferPoolAccess {
  // Claims a waiting task for running; false when it was withdrawn.
  static bool Take(TransferTask& task) {
    int expected = TransferTask::kWaiting;
    return task.state_.compare_exchange_strong(expected, TransferTask::kTaken);
  }
};

bool WithdrawTransfer(TransferTask& task) {
  int expected = TransferTask::kWaiting;
  if (task.state_.compare_exchange_strong(expected, TransferTask::kWithdrawn)) return true;
  return expected == TransferTask::kWithdrawn;
}

namespace {

struct Pool {
  std::mutex lock;
  // Pool threads wait on `work`, one woken per task: waking them all for
  // every task of a many-file update cost more than the transfers themselves.
  // Tests wait on `settled` for the pool to empty.
  std::condition_variable work;
  std::condition_variable settled;
  std::deque<std::shared_ptr<TransferTask>> waiting;
  int threads = 0;  // alive or being made
  int idle = 0;     // alive and waiting for work
  int running = 0;  // tasks being run
  int limit = 0;    // 0 until the first task
  int limitForTesting = 0;
  // LimitLocked's answer once it is known, read without the lock by
  // MaxTransfers (every transfer asks); 0 until then.
  std::atomic<int> knownLimit{0};
  int retiring = 0;  // idle threads asked to end (tests)
  ThreadStarter starterForTesting;
};

Pool& ThePool() {
  // Never destroyed: pool threads left running at exit still use it.
  static Pool* pool = new Pool;
  return *pool;
}

int ReadLimit() {
  int limit = VELMORAN_MAX_TRANSFERS;
  if (const char* text = std::getenv("VELMORAN_MAX_TRANSFERS")) {
    const int value = std::atoi(text);
    if (value > 0) limit = value;
  }
  if (limit < 1) limit = 1;
  try {
    const std::optional<std::int32_t> player = platform::Registry().ReadInteger(kRegistryKey, "maxTransfers");
    if (player && *player >= 1 && *player < limit) limit = *player;
  } catch (...) {
    // An unreadable store keeps the build's limit.
  }
  return limit;
}

int LimitLocked(Pool& pool) {
  if (pool.limit == 0) pool.limit = ReadLimit();
  const int limit = pool.limitForTesting > 0 ? pool.limitForTesting : pool.limit;
  pool.knownLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

void ThreadBody() {
  Pool& pool = ThePool();
  // Kept open across this thread's transfers; replaced by a fresh one (which
  // connects only when used) to let go of the server while paused.
  auto connection = std::make_unique<http::THTTPConnection>();
  bool letGo = false;  // the connection was closed for the current pause
  std::unique_lock<std::mutex> guard(pool.lock);
  for (;;) {
    ++pool.idle;
    // The pause is read once per wake-up and acted on as read: a pause lifted
    // between a second look and this one would send the thread for a task
    // that is not there.
    bool paused = false;
    pool.work.wait(guard, [&] {
      paused = TransfersPaused();
      if (!paused) letGo = false;
      return pool.retiring > 0 || (paused && !letGo) ||
             (!paused && !pool.waiting.empty() && pool.running < LimitLocked(pool));
    });
    --pool.idle;
    if (pool.retiring > 0) {
      --pool.retiring;
      --pool.threads;
      pool.settled.notify_all();
      return;
    }
    if (paused) {
      guard.unlock();
      connection = std::make_unique<http::THTTPConnection>();
      guard.lock();
      letGo = true;
      continue;
    }
    std::shared_ptr<TransferTask> task = std::move(pool.waiting.front());
    pool.waiting.pop_front();
    if (!TransferPoolAccess::Take(*task)) continue;  // withdrawn while waiting
    ++pool.running;
    guard.unlock();
    task->Run(*connection);
    task.reset();
    guard.lock();
    --pool.running;
    // An idle thread held back by the limit may take a waiting task now.
    if (pool.idle > 0 && !pool.waiting.empty()) pool.work.notify_one();
    pool.settled.notify_all();
  }
}

// Refuses every waiting task (there is no thread to run them). Called with the
// lock held; the refusals run after it is released.
std::vector<std::shared_ptr<TransferTask>> TakeAllWaiting(Pool& pool) {
  std::vector<std::shared_ptr<TransferTask>> refused;
  for (auto& task : pool.waiting) {
    if (TransferPoolAccess::Take(*task)) refused.push_back(std::move(task));
  }
  pool.waiting.clear();
  return refused;
}

}  // namespace

int MaxTransfers() {
  Pool& pool = ThePool();
  if (const int known = pool.knownLimit.load(std::memory_order_relaxed); known > 0) return known;
  std::lock_guard<std::mutex> guard(pool.lock);
  return LimitLocked(pool);
}

namespace {

// The tasks held by the TransferBatch open on this thread; null when none is.
thread_local std::vector<std::shared_ptr<TransferTask>>* heldTasks = nullptr;

// Queues the tasks together: the idle threads woken (one each, at most one
// per task), and threads made for the tasks no idle thread takes, up to the
// limit.
void SubmitTasks(std::vector<std::shared_ptr<TransferTask>> tasks) {
  if (tasks.empty()) return;
  Pool& pool = ThePool();
  if (IsShuttingDown()) return;  // the owners are going away
  ThreadStarter starter;
  int toMake = 0;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    const int limit = LimitLocked(pool);
    const int before = static_cast<int>(pool.waiting.size());
    for (auto& task : tasks) pool.waiting.push_back(std::move(task));
    // Only an idle thread waits for a new task; with every thread busy the
    // tasks are taken by the next ones that finish, without a wake-up. Tasks
    // already waiting have their idle threads on the way.
    const int added = static_cast<int>(pool.waiting.size()) - before;
    const int wake = std::min(added, std::max(0, pool.idle - before));
    for (int i = 0; i < wake; ++i) pool.work.notify_one();
    // Waiting tasks not yet picked up are counted against the idle threads, so
    // two quick submissions never both count on the same idle thread.
    const int lacking = static_cast<int>(pool.waiting.size()) - pool.idle;
    toMake = std::max(0, std::min(lacking, limit - pool.threads));
    pool.threads += toMake;
    starter = pool.starterForTesting;
  }
  for (int i = 0; i < toMake; ++i) {
    const std::string error = starter ? starter(kTransferThreadStack, ThreadBody)
                                      : platform::StartDetachedThread(kTransferThreadStack, ThreadBody);
    if (error.empty()) continue;
    std::vector<std::shared_ptr<TransferTask>> refused;
    {
      std::lock_guard<std::mutex> guard(pool.lock);
      --pool.threads;
      if (pool.threads == 0) refused = TakeAllWaiting(pool);
    }
    for (auto& t : refused) t->Refuse("Cannot start a download thread: " + error);
  }
}

}  // namespace

void SubmitTransfer(std::shared_ptr<TransferTask> task) {
  if (heldTasks != nullptr) {
    heldTasks->push_back(std::move(task));
    return;
  }
  std::vector<std::shared_ptr<TransferTask>> one;
  one.push_back(std::move(task));
  SubmitTasks(std::move(one));
}

TransferBatch::TransferBatch() : outermost_(heldTasks == nullptr) {
  if (outermost_) heldTasks = &held_;
}

TransferBatch::~TransferBatch() {
  if (!outermost_) return;  // the outer batch hands them on
  heldTasks = nullptr;
  try {
    SubmitTasks(std::move(held_));
  } catch (...) {
    // Out of memory while queueing: the tasks' owners see no done message
    // and their jobs stay unsettled, as for a pool that cannot make threads.
  }
}

void WakeTransferPool() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.work.notify_all();
}

void SetThreadStarterForTesting(ThreadStarter starter) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.starterForTesting = std::move(starter);
}

void SetMaxTransfersForTesting(int limit) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.limitForTesting = limit;
  pool.knownLimit.store(0, std::memory_order_relaxed);  // known again at the next ask
}

void RetireIdleThreadsForTesting() {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> guard(pool.lock);
  // Transfers left by earlier tests (abandoned at their shutdown) end first.
  pool.settled.wait_for(guard, std::chrono::seconds(30), [&] { return pool.running == 0; });
  pool.retiring = pool.idle;
  pool.work.notify_all();
  // Bounded: a test must not hang on a pool it cannot empty.
  pool.settled.wait_for(guard, std::chrono::seconds(10), [&] { return pool.retiring == 0; });
  pool.retiring = 0;
}

int TransferThreadCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  return pool.threads;
}

}  // namespace engine
