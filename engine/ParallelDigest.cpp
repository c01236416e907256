// ParallelFileDigest (see ParallelDigest.h).
#include "engine/ParallelDigest.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

// One digest on its own thread, fed through a bounded queue.
struct ParallelFileDigest::Lane {
  explicit Lane(std::function<void(const std::string&)> take) : take_(std::move(take)), thread_([this] { Loop(); }) {}
  ~Lane() { Close(); }

  // Waits while kQueuedPieces pieces are queued, so a fast reader cannot pile up file content in
  // memory. Not to be called after Close: the thread that would take the piece has ended.
  void Push(std::shared_ptr<const std::string> piece) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return queue_.size() < kQueuedPieces; });
    queue_.push_back(std::move(piece));
    changed_.notify_all();
  }
  // Waits until every piece was taken and ends the thread.
  void Close() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
      changed_.notify_all();
    }
    // Finish closes the lane and the destructor closes it again; the second call finds nothing
    // left to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::shared_ptr<const std::string> piece;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return !queue_.empty() || closed_; });
        // Closing alone does not end the loop. With three pieces queued at Close, the wait passes
        // at once three times and only the fourth round returns.
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      // Runs without the lock, so Push can queue the next piece meanwhile. One thread per lane
      // keeps the pieces in order, which the digest depends on.
      take_(*piece);
    }
  }

  std::function<void(const std::string&)> take_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

ParallelFileDigest::ParallelFileDigest()
    : sha1Lane_(std::make_unique<Lane>([this](const std::string& p) { sha1_.Update(p.data(), p.size()); })),
      sha256Lane_(std::make_unique<Lane>([this](const std::string& p) { sha256_.Update(p.data(), p.size()); })) {}

ParallelFileDigest::~ParallelFileDigest() = default;

// Both lanes share one copy of the bytes; the caller is held back by whichever lane is slower.
void ParallelFileDigest::Update(std::shared_ptr<const std::string> piece) {
  sha1Lane_->Push(piece);
  sha256Lane_->Push(std::move(piece));
}

// Joining both threads first means every piece is hashed and nothing else touches the digests when
// they are read. No Update may follow.
std::pair<std::string, std::string> ParallelFileDigest::Finish() {
  sha1Lane_->Close();
  sha256Lane_->Close();
  return {sha1_.SHA1(), sha256_.FinalHex()};
}

struct HashWorkers::State {
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;
  int active = 0;  // threads inside the current batch
  unsigned generation = 0;
  bool stop = false;
  std::vector<std::thread> threads;

  // Takes jobs of the batch until none is left.
  void Drain(const std::function<void(std::size_t)>& work, std::size_t total) {
    for (;;) {
      // Each index is claimed once without the lock. With a total of 3 and two threads, 0, 1 and 2
      // are run, while 3 and 4 just end the two drains.
      const std::size_t i = next++;
      if (i >= total) return;
      work(i);
      std::lock_guard<std::mutex> guard(lock);
      if (++done == total) changed.notify_all();
    }
  }

  void Loop() {
    unsigned seen = 0;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      // The generation keeps a worker from re-entering a batch it has drained; the null test keeps
      // out one that wakes after the batch is over.
      changed.wait(guard, [&] { return stop || (generation != seen && job != nullptr); });
      if (stop) return;
      seen = generation;
      const auto* work = job;
      const std::size_t total = count;
      ++active;
      guard.unlock();
      Drain(*work, total);
      guard.lock();
      if (--active == 0) changed.notify_all();
    }
  }
};

HashWorkers::HashWorkers(unsigned threads) : state_(std::make_unique<State>()) {
  for (unsigned i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_.get()] { s->Loop(); });
}

HashWorkers::~HashWorkers() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stop = true;
    state_->changed.notify_all();
  }
  for (std::thread& t : state_->threads) t.join();
}

// The calling thread works too, so a batch completes even with zero workers. Batches share one
// State and must not overlap.
void HashWorkers::RunBatch(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.job = &job;
    s.count = count;
    s.next = 0;
    s.done = 0;
    ++s.generation;
    s.changed.notify_all();
  }
  s.Drain(job, count);
  std::unique_lock<std::mutex> guard(s.lock);
  // Every job ran, and no thread is still inside the batch (about to take an index of the next one).
  s.changed.wait(guard, [&] { return s.done == count && s.active == 0; });
  s.job = nullptr;
}

}  // namespace engine
