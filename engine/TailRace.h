// TailRace: the second request of a file transfer near the end of an update.
//
// When few transfers are left and one runs far slower than another server
// delivers, its transfer (engine/DownloaderThread.h) asks that other server
// for the rest of the file, from the length the file had then, into a side
// file beside it (its path + ".tail"), on a thread of the transfer pool, while
// its own request goes on. Whichever ends first is kept: the transfer Claims a
// race that Won (then cuts its file back to From, appends the side file and
// removes it), or Abandons the race when its own request finished first or
// failed (the race ends at its next piece of data and removes its side file).
// A race that fails tells ServerHealth like any attempt; the transfer never
// waits for a race.
//
// Every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/ServerHealth.h"
#include "engine/TransferPool.h"

namespace engine {

class TailRace : public TransferTask {
 public:
  // Asks servers' `server` for path from byte `from` of a file of `size`
  // bytes, into sidePath. Start() submits it to the pool.
  TailRace(std::shared_ptr<ServerHealth> servers, int server, std::string url, std::string sidePath, std::int64_t from,
           std::int64_t size);
  static void Start(const std::shared_ptr<TailRace>& race);

  int Server() const { return server_; }
  std::int64_t From() const { return from_; }
  const std::string& SidePath() const { return sidePath_; }

  // True once when the race has the rest of the file in its side file: the
  // caller now owns the side file. False while it runs, after it failed, and
  // after Abandon.
  bool Claim();
  // The caller goes on without the race; a side file it left is removed.
  void Abandon();

  void Run(http::THTTPConnection& connection) override;
  void Refuse(const std::string& reason) override;

 private:
  void End(bool won);

  std::shared_ptr<ServerHealth> servers_;
  int server_;
  std::string url_, sidePath_;
  std::int64_t from_, size_;
  std::mutex lock_;
  std::atomic<bool> abandoned_{false};
  bool ended_ = false, won_ = false, claimed_ = false;
};

}  // namespace engine
