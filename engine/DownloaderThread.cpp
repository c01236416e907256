// TDownloader, the transfer worker, and the engine's shutdown flag.
#include "engine/DownloaderThread.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "engine/FileHelpers.h"
#include "engine/Shutdown.h"
#include "platform/FileStream.h"

namespace engine {

// ---- shutdown flag -----------------------------------------------------------

namespace {

struct ShutdownState {
  std::mutex lock;
  std::condition_variable changed;
  bool requested = false;
};

ShutdownState& shutdownState() {
  // Never destroyed: workers left running at exit may still look at it.
  static ShutdownState* state = new ShutdownState;
  return *state;
}

// How long destroying an unfinished worker waits after a shutdown request.
constexpr std::chrono::milliseconds kShutdownGrace{200};
constexpr std::chrono::milliseconds kRetryDelay{1000};

}  // namespace

void RequestShutdown() {
  ShutdownState& s = shutdownState();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.requested = true;
  }
  s.changed.notify_all();
}

bool IsShuttingDown() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.requested;
}

bool WaitForShutdown(std::chrono::milliseconds timeout) {
  ShutdownState& s = shutdownState();
  std::unique_lock<std::mutex> guard(s.lock);
  return s.changed.wait_for(guard, timeout, [&] { return s.requested; });
}

void ResetShutdownForTesting() {
  ShutdownState& s = shutdownState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.requested = false;
}

// ---- TDownloader -------------------------------------------------------------

struct TDownloader::Work {
  // Copies of the owner's settings, taken when the thread starts.
  std::string url;
  std::int32_t notifyId = 0;
  std::uint32_t doneMessage = 0;
  platform::WindowHandle notifyWindow = 0;
  std::string saveAs;
  std::int64_t expectedSize = -1;

  // The thread's own results until they are handed to the owner.
  std::unique_ptr<http::THTTPConnection> connection;
  std::string fileSHA1;
  std::string errorText;

  std::mutex lock;
  std::condition_variable ended;
  TDownloader* owner = nullptr;  // cleared when the owner is destroyed first
  bool finished = false;
};

TDownloader::TDownloader(std::string url, std::int32_t notifyId, std::uint32_t doneMessage,
                         platform::WindowHandle notifyWindow, std::string saveAs,
                         std::int64_t expectedSize)
    : DoneMessage(doneMessage),
      NotifyWindow(notifyWindow),
      URL(std::move(url)),
      NotifyId(notifyId),
      SaveAs(std::move(saveAs)),
      ExpectedSize(expectedSize) {}

TDownloader::~TDownloader() {
  if (!work_) return;
  std::unique_lock<std::mutex> guard(work_->lock);
  work_->owner = nullptr;
  if (!work_->finished && IsShuttingDown()) {
    work_->ended.wait_for(guard, kShutdownGrace, [&] { return work_->finished; });
    if (!work_->finished) {
      // The program is ending: the transfer is abandoned (its partial file is
      // resumed on the next run) and the thread ends with the process.
      guard.unlock();
      thread_.detach();
      return;
    }
  }
  guard.unlock();
  if (thread_.joinable()) thread_.join();
}

void TDownloader::Start() {
  if (work_) return;  // a worker runs once
  work_ = std::make_shared<Work>();
  work_->url = URL;
  work_->notifyId = NotifyId;
  work_->doneMessage = DoneMessage;
  work_->notifyWindow = NotifyWindow;
  work_->saveAs = SaveAs;
  work_->expectedSize = ExpectedSize;
  work_->owner = this;
  thread_ = std::thread([work = work_] { Execute(*work); });
}

void TDownloader::PrepareConnection(Work& work) {
  work.connection = std::make_unique<http::THTTPConnection>();
  http::THTTPConnection& c = *work.connection;
  c.URL = work.url;
  if (!work.saveAs.empty()) {
    const std::int64_t size = GetFileSize(work.saveAs);
    std::unique_ptr<platform::FileStream> file;
    if (size > 0) {
      c.RangeStart = size;
      file = platform::FileStream::Open(work.saveAs, platform::FileStream::Mode::WriteExclusive);
      file->SeekToEnd();
    } else {
      file = platform::FileStream::Open(work.saveAs, platform::FileStream::Mode::CreateExclusive);
    }
    c.saveToStream = std::move(file);
  }
  c.NotifyHandle = work.notifyWindow;
  c.NotifyId = work.notifyId;
}

void TDownloader::Execute(Work& work) {
  work.errorText.clear();
  try {
    PrepareConnection(work);
    for (;;) {
      if (work.connection->execute()) break;
      // A stream the connection never took over is still ours to close.
      work.connection->saveToStream.reset();
      if (WaitForShutdown(kRetryDelay)) break;
      const std::int64_t size = GetFileSize(work.saveAs);  // -1 for a memory fetch
      if (size >= work.expectedSize) break;
      work.connection.reset();
      PrepareConnection(work);
    }
    // A reply without a body leaves the file open and attached: close it before
    // the digest reads it.
    work.connection->saveToStream.reset();
    if (!work.saveAs.empty() && !IsShuttingDown()) work.fileSHA1 = getFileSHA1(work.saveAs);
  } catch (const std::exception& e) {
    work.errorText = e.what();
    if (work.errorText.empty()) work.errorText = "Unknown error";
  } catch (...) {
    work.errorText = "Unknown error";
  }
  if (work.connection) work.connection->saveToStream.reset();

  std::lock_guard<std::mutex> guard(work.lock);
  const platform::LParam failed = work.errorText.empty() ? 0 : 1;
  if (work.owner != nullptr) {
    work.owner->Connection = std::move(work.connection);
    work.owner->FileSHA1 = std::move(work.fileSHA1);
    work.owner->ErrorText = std::move(work.errorText);
  }
  platform::PostMessage(work.notifyWindow, work.doneMessage, work.notifyId, failed);
  work.finished = true;
  work.ended.notify_all();
}

}  // namespace engine
