// The bounded set of threads that run every transfer of TDownloader.
//
// At most MaxTransfers() transfers run at once; the others wait, in the order
// they were submitted, and begin as running ones end. Threads are made as work
// arrives (never more than the limit) and then stay for the rest of the
// process, each with a small stack and an HTTP connection of its own that it
// keeps open across the file transfers it runs, so an update of thousands of
// files costs a handful of threads and connections, not one of each per file.
//
// A thread that cannot be made is not an abort: while other pool threads exist
// the task waits for one of them; when none exists, the task is refused (its
// Refuse runs on the submitting thread) and so is everything still waiting.
//
// While transfers are paused (engine/TransferControl.h) no waiting task starts
// and every idle thread closes the connection it keeps.
//
// After engine::RequestShutdown() nothing new starts: tasks still waiting are
// left unrun (their owners are going away), and running ones end with the
// process when they do not end first (engine/Shutdown.h).
//
// Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace http {
class THTTPConnection;
}

namespace engine {

class TransferTask {
 public:
  virtual ~TransferTask() = default;
  // Runs on a pool thread; connection is that thread's own, kept between tasks.
  virtual void Run(http::THTTPConnection& connection) = 0;
  // Runs instead of Run when no thread could be made for the task.
  virtual void Refuse(const std::string& reason) = 0;

 private:
  friend bool WithdrawTransfer(TransferTask& task);
  friend struct TransferPoolAccess;
  enum State { kWaiting, kTaken, kWithdrawn };
  std::atomic<int> state_{kWaiting};
};

// Queues the task; it runs once, on a pool thread, unless withdrawn first.
void SubmitTransfer(std::shared_ptr<TransferTask> task);

// While one is open on a thread, that thread's SubmitTransfer calls hold
// their tasks, and its end queues them together: the idle threads are woken
// once each instead of once per task (a batch of job starts; a wake-up costs
// the submitting thread more than a small file's whole transfer). A batch
// opened inside another one hands its tasks to the outer one.
class TransferBatch {
 public:
  TransferBatch();
  ~TransferBatch();
  TransferBatch(const TransferBatch&) = delete;
  TransferBatch& operator=(const TransferBatch&) = delete;

 private:
  bool outermost_ = false;  // holds the thread's tasks (an inner batch holds none)
  std::vector<std::shared_ptr<TransferTask>> held_;
};

// Takes a waiting task out of the line: true when it will never run (nor be
// refused); false when it has begun already (or ended).
bool WithdrawTransfer(TransferTask& task);

// Makes the idle threads look again at the pause (TransferControl calls it).
void WakeTransferPool();

// How many transfers run at once: the build's VELMORAN_MAX_TRANSFERS (8 unless
// the studio chose otherwise) or the environment variable of that name, lowered
// by the settings store value "maxTransfers" when that lies between 1 and it.
// Fixed at the first transfer of the process.
int MaxTransfers();

// Stack of each pool thread: the transfer and the digest keep their buffers on
// the heap, so a quarter of a MiB leaves ample room.
constexpr std::size_t kTransferThreadStack = 256 * 1024;

// Tests: replace how threads are made (platform::StartDetachedThread by default;
// an empty function restores it) and the limit (0 restores MaxTransfers()).
using ThreadStarter = std::function<std::string(std::size_t stackBytes, std::function<void()> body)>;
void SetThreadStarterForTesting(ThreadStarter starter);
void SetMaxTransfersForTesting(int limit);
// Waits (a while) for running transfers to end, then ends the pool threads
// that wait for work, so a test starts from none.
void RetireIdleThreadsForTesting();
// Pool threads made so far and still alive.
int TransferThreadCount();

}  // namespace engine
