// Stands in for the downloader window while the engine runs its jobs: registers
// a window, makes it NotifyWindowHandle, and handles the job messages the way the
// downloader window does:
//   MSG_JOB_DONE         Install the job unless it is Installed; when that fails
//                        and the job had resumed a partial file, Start it again.
//   MSG_STREAM_PROGRESS  the job's Downloaded := LParam (signed 32-bit) x 1024.
//   MSG_STREAM_COMPLETE  the job's Downloaded := its Size.
// The loop dispatches posted messages one at a time (waiting without spinning)
// and stops after the message at hand once the application was asked to end,
// as the real message loop does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/DownloaderThread.h"
#include "platform/WindowMessages.h"
#include "tests/engine/EngineFixtures.h"

namespace enginetest {

class DownloaderWindowHarness {
 public:
  // app: the double installed as the application, to see a request to end.
  DownloaderWindowHarness(engine::TDownloadList& list, const doubles::FakeApp& app);
  ~DownloaderWindowHarness();
  DownloaderWindowHarness(const DownloaderWindowHarness&) = delete;
  DownloaderWindowHarness& operator=(const DownloaderWindowHarness&) = delete;

  platform::WindowHandle Handle() const { return handle_; }

  // downloadData on the list (its result is kept in NothingToDo), then Pump until
  // every job is Installed. True when they all are.
  bool Run(std::chrono::milliseconds bound = std::chrono::seconds(60));

  // Dispatches posted messages until done() holds, the application was asked
  // to end (see StopWhenAppEnds), or the bound has passed. True when done() holds at the end.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds bound);

  bool AllInstalled() const;
  int Count(std::uint32_t msg) const;
  int Count(std::uint32_t msg, std::int64_t wParam) const;

  // Stop pumping once the application was asked to end (as the real loop does).
  bool StopWhenAppEnds = true;
  bool NothingToDo = false;
  std::vector<platform::WindowMessage> Messages;  // every message handled, sent ones included
  std::vector<int> Restarts;                      // indexes of jobs started again

 private:
  void OnMessage(const platform::WindowMessage& m);

  engine::TDownloadList& list_;
  const doubles::FakeApp& app_;
  platform::WindowHandle handle_ = 0;
};

}  // namespace enginetest
