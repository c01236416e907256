// THTTPConnection: a length-delimited reply body streamed from the socket
// straight into the caller's file, with progress messages to NotifyHandle.
//
// The connection takes the file over when the body begins and releases it
// (closing the file) on every way out. The body is never held in memory: one
// 64 KiB buffer on the stack, written to the file as it arrives. Progress goes
// out at most every 250 ms (the first piece at once), and the file is flushed to
// the disk at the same moments only.
#include <algorithm>

#include "http/HTTPInternal.h"
#include "platform/Socket.h"

namespace http {

namespace {

constexpr std::size_t kStreamBuffer = 65536;
constexpr int kMaxEmptyReceives = 20;
constexpr auto kReportInterval = std::chrono::milliseconds(250);

// The whole KiB in the file, as the 32-bit LParam the windows read.
platform::LParam kibParam(std::int64_t position) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(position / 1024)));
}

}  // namespace

void THTTPConnection::FinishStreamRun(bool complete) {
  Impl::StreamRun& run = impl_->Run;
  if (!run.File) return;
  if (complete) platform::PostMessage(NotifyHandle, MSG_STREAM_COMPLETE, NotifyId, kibParam(run.Position));
  run.File.reset();
}

// Consumes size bytes of the body into the run's file. A length-delimited body
// is one run; the chunks of a chunked body continue the same run, which
// ReadBodyChunked ends after the last chunk.
bool THTTPConnection::downloadStreamed(std::int64_t size) {
  Impl::StreamRun& run = impl_->Run;
  if (!run.File) {
    run = Impl::StreamRun{};
    run.File = std::move(saveToStream);
    run.Position = run.File->Position();
  }
  platform::BlockSocket& sock = *sock_;
  char buffer[kStreamBuffer];
  std::int64_t remaining = size;
  try {
    while (remaining > 0) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kStreamBuffer - 1));
      std::size_t last = sock.RecvBufferEx(buffer, piece, Timeout);
      if (last == 0) {
        if (++run.EmptyReceives > kMaxEmptyReceives) {
          FinishStreamRun(false);
          return false;
        }
        continue;
      }
      remaining -= static_cast<std::int64_t>(last);
      run.Position += static_cast<std::int64_t>(last);
      run.File->Write(buffer, last);
      if (NotifyHandle != 0) {
        auto now = std::chrono::steady_clock::now();
        if (now > run.NextReport) {
          platform::PostMessage(NotifyHandle, MSG_STREAM_PROGRESS, NotifyId, kibParam(run.Position));
          run.NextReport = now + kReportInterval;
          run.File->Flush();
        }
      }
    }
  } catch (...) {
    FinishStreamRun(false);
    throw;
  }
  if (impl_->BodyMode != 2) FinishStreamRun(true);
  return sock.LastError() == 0;
}

}  // namespace http
