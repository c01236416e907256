/*
 * Drives engine jobs to completion on the calling thread: Run starts the list, and Pump hands each
 * posted message to OnMessage, which updates the jobs that AllInstalled then examines. The window
 * handle ties both sides together through the process-wide NotifyWindowHandle, so the list and the
 * application double must outlive the harness.
 */
#include "tests/engine/DownloaderWindowHarness.h"

#include "engine/EngineState.h"

namespace enginetest {

DownloaderWindowHarness::DownloaderWindowHarness(engine::TDownloadList& list, const doubles::FakeApp& app)
    : list_(list), app_(app) {
  // The handler captures this, so the object has to stay at one address until the destructor
  // unregisters the window.
  handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) { OnMessage(m); });
  engine::NotifyWindowHandle = handle_;
}

DownloaderWindowHarness::~DownloaderWindowHarness() {
  platform::UnregisterWindow(handle_);
  // Cleared only while it still holds this window, so a harness created later keeps its own
  // handle.
  if (engine::NotifyWindowHandle == handle_) engine::NotifyWindowHandle = 0;
}

bool DownloaderWindowHarness::Run(std::chrono::milliseconds bound) {
  // An empty list counts as all installed, so Pump then returns true without dispatching anything.
  NothingToDo = engine::downloadData(list_);
  return Pump([this] { return AllInstalled(); }, bound);
}

bool DownloaderWindowHarness::Pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && !(StopWhenAppEnds && app_.TerminateRequested())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (platform::WaitForPostedMessage(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      platform::DispatchOnePostedMessage();
    }
  }
  return done();
}

bool DownloaderWindowHarness::AllInstalled() const {
  for (const auto& job : list_.Jobs) {
    if (!job->Installed) return false;
  }
  return true;
}

int DownloaderWindowHarness::Count(std::uint32_t msg) const {
  int n = 0;
  for (const auto& m : Messages) n += m.Msg == msg ? 1 : 0;
  return n;
}

int DownloaderWindowHarness::Count(std::uint32_t msg, std::int64_t wParam) const {
  int n = 0;
  for (const auto& m : Messages) n += (m.Msg == msg && m.wParam == wParam) ? 1 : 0;
  return n;
}

void DownloaderWindowHarness::OnMessage(const platform::WindowMessage& m) {
  Messages.push_back(m);
  // Recorded above before this check, so Count also sees messages whose wParam is no job index.
  if (m.wParam < 0 || m.wParam >= static_cast<std::int64_t>(list_.Jobs.size())) return;
  engine::TJobToDo& job = *list_.Jobs[static_cast<std::size_t>(m.wParam)];
  switch (m.Msg) {
    case engine::MSG_JOB_DONE:
      if (!job.Installed) {
        if (!job.Install() && job.Resumed && !job.GaveUp) {
          Restarts.push_back(job.Index);
          job.Start();
        }
      }
      break;
    case engine::MSG_STREAM_PROGRESS:
      // The low 32 bits carry the sign and the product is 64-bit: 3000000 gives 3072000000, and
      // 0xFFFFFFFF gives -1024.
      job.Downloaded = static_cast<std::int64_t>(static_cast<std::int32_t>(m.lParam)) * 1024;
      break;
    case engine::MSG_STREAM_COMPLETE: job.Downloaded = job.Size; break;
    default: break;
  }
}

}  // namespace enginetest
