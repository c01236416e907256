#include "tools/distserver/ConnectionThreads.h"

#include <system_error>
#include <utility>

namespace tools::distserver {

ConnectionThreads::ConnectionThreads(std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTime_(idleTime) {}

ConnectionThreads::~ConnectionThreads() { Shutdown(); }

void ConnectionThreads::Post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  JoinFinished(lock);
  if (shutdown_) return;
  tasks_.push_back(std::move(task));
  // Each idle thread takes one queued task; a task beyond them needs a thread of
  // its own, or it would wait behind a connection that may idle for seconds.
  if (tasks_.size() > idle_ && alive_ < maxThreads_) {
    threads_.emplace_back();
    const ThreadList::iterator self = std::prev(threads_.end());
    try {
      *self = std::thread(&ConnectionThreads::Work, this, self);
      ++alive_;
    } catch (const std::system_error&) {
      threads_.erase(self);
      if (alive_ == 0) {
        std::function<void()> now = std::move(tasks_.back());
        tasks_.pop_back();
        lock.unlock();
        now();
        return;
      }
    }
  }
  wake_.notify_one();
}

void ConnectionThreads::Work(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds is released outside the lock
      lock.lock();
      continue;
    }
    if (shutdown_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleTime_, [this] { return !tasks_.empty() || shutdown_; });
    --idle_;
    if (!woken) break;
  }
  --alive_;
  ended_.splice(ended_.end(), threads_, self);
  allEnded_.notify_all();
}

void ConnectionThreads::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  ThreadList finished;
  finished.swap(ended_);
  lock.unlock();
  for (std::thread& t : finished) t.join();
  lock.lock();
}

void ConnectionThreads::Shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  shutdown_ = true;
  wake_.notify_all();
  allEnded_.wait(lock, [this] { return alive_ == 0; });
  std::deque<std::function<void()>> left;
  left.swap(tasks_);  // only when no thread could ever be created
  JoinFinished(lock);
  lock.unlock();
  for (std::function<void()>& task : left) task();
}

std::size_t ConnectionThreads::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

}  // namespace tools::distserver
