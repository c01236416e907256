// The worker threads that answer the distribution server's requests.
//
// Contract. A worker takes a connection whose request head is complete, sends
// the reply (a large file can take a while) and hands the connection back; the
// connections waiting for a request hold none (DistServer.h). Downloads start
// in bursts, one connection per file, so the pool grows instead of being fixed:
//  - Post() runs the task on an idle thread, else on a new one while fewer than
//    `maxThreads` exist, else queues it (first in, first out) for the next
//    thread that becomes free.
//  - A thread idle for `idleTime` ends, so a burst leaves no crowd behind.
//  - Shutdown() runs every task already posted, then joins all threads; Post()
//    after it does nothing. The destructor shuts down.
//  - Post() and Shutdown() may be called from any thread; a task must not call
//    Shutdown(). When no thread can be created and none is alive, Post() runs
//    the task itself rather than leave it waiting for nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tools::distserver {

class ConnectionThreads {
 public:
  ConnectionThreads(std::size_t maxThreads, std::chrono::milliseconds idleTime);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void Post(std::function<void()> task);
  void Shutdown();

  // Threads alive now (for tests).
  std::size_t Threads();

 private:
  using ThreadList = std::list<std::thread>;
  void Work(ThreadList::iterator self);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allEnded_;
  std::deque<std::function<void()>> tasks_;
  ThreadList threads_;  // alive
  ThreadList ended_;    // a thread moves itself here as its last act; joined later
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace tools::distserver
