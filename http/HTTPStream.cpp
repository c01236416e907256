// THTTPConnection: a reply body streamed from the socket straight into the
// caller's file, with progress messages to NotifyHandle and every piece handed
// to OnStreamData.
//
// Which reply may go into the file, and how much of it, is decided before the
// first byte is written (AcceptFileReply); a refused reply leaves the file
// untouched and with the caller. Once accepted, the connection owns the file
// and releases it (closing the file) on every way out. The body is never held
// in memory: it passes through the connection's one receive buffer, where the
// pieces that arrive together gather into one write (at most 512 KiB; the
// first piece of a file is written alone). Progress
// goes out at most every 250 ms (the first piece at once). The file is not
// flushed here: whoever needs the bytes on the disk at a given moment (before
// a rename, say) flushes there, once, instead of at every progress moment.
#include <algorithm>

#include "http/HTTPInternal.h"
#include "platform/Socket.h"

namespace http {

using namespace text;

namespace {

constexpr auto kReportInterval = std::chrono::milliseconds(250);

// The whole KiB in the file, as the 32-bit LParam the windows read.
platform::LParam kibParam(std::int64_t position) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(position / 1024)));
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST and LAST; false when the
// text is not of that form.
bool parseContentRange(const std::string& text, std::int64_t& first, std::int64_t& last) {
  std::string t = Trim(text);
  if (platform::LowerCaseAscii(t.substr(0, 6)) != "bytes ") return false;
  std::string span = Trim(SeparateLeft(t.substr(6), "/"));
  std::size_t dash = span.find('-');
  if (dash == std::string::npos) return false;
  return ParseDecimal(span.substr(0, dash), first) && ParseDecimal(span.substr(dash + 1), last) && first >= 0 &&
         last >= first;
}

// A server's reason text as part of a sentence for the player: printable and short.
std::string reasonText(const std::string& reason) {
  std::string out;
  for (char c : reason.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

}  // namespace

bool THTTPConnection::AcceptFileReply(std::int64_t size, const std::string& contentRange) {
  Impl& st = *impl_;
  const std::int64_t from = st.RangeStart;
  bool restart = false;
  if (ResultCode == 200) {
    restart = from > 0;  // the server sends the whole file instead of the rest
  } else if (ResultCode == 206 && from > 0) {
    std::int64_t first = 0, last = 0;
    if (!parseContentRange(contentRange, first, last))
      return Fail("HTTP 206 without a usable Content-Range from " + PeerText());
    if (first != from)
      return Fail("HTTP 206 with Content-Range starting at " + platform::DecimalText(first) + ", expected " +
                  platform::DecimalText(from) + ", from " + PeerText());
    if (st.BodyMode == 1 && size != last - first + 1)
      return Fail("HTTP 206 from " + PeerText() + " with Content-Range \"" + reasonText(contentRange) +
                  "\" but Content-Length " + platform::DecimalText(size));
  } else if (ResultCode == 0) {
    return Fail("No HTTP reply from " + PeerText());
  } else {
    std::string reason = reasonText(ResultString);
    return Fail("HTTP " + platform::DecimalText(ResultCode) + (reason.empty() ? "" : " " + reason) + " from " +
                PeerText());
  }

  // What the file may still take from this reply: a restart begins at byte 0,
  // so the bytes before RangeStart count as still expected too.
  const std::int64_t allowed = st.StreamLimit < 0 ? -1 : st.StreamLimit + (restart ? from : 0);
  if (st.BodyMode == 1 && allowed >= 0 && size > allowed) {
    sock_->SetLastError(platform::kSocketMessageTooLong);
    return Fail("Reply body of " + platform::DecimalText(size) + " bytes from " + PeerText() + " is longer than the " +
                platform::DecimalText(allowed) + " bytes still expected");
  }
  // An empty body leaves the file with the caller, untouched; except that an
  // empty whole file in place of a resumed one still empties it.
  if (st.BodyMode == 1 && size <= 0 && !restart) return true;

  Impl::StreamRun& run = st.Run;
  run = Impl::StreamRun{};
  run.File = std::move(saveToStream);
  if (restart) {
    run.File->Truncate();
    if (OnStreamRestart) OnStreamRestart();
  }
  run.Position = run.File->Position();
  run.Limit = allowed < 0 ? -1 : run.Position + allowed;
  run.Allowed = allowed;
  return true;
}

void THTTPConnection::FinishStreamRun(bool complete) {
  Impl::StreamRun& run = impl_->Run;
  if (!run.File) return;
  if (complete) platform::PostMessage(NotifyHandle, MSG_STREAM_COMPLETE, NotifyId, kibParam(run.Position));
  run.File.reset();
}

// Consumes size bytes of the body (-1: up to the peer's close) into the run's
// file. A length-delimited or close-delimited body is one run; the chunks of a
// chunked body continue the same run, which ReadBodyChunked ends after the
// last chunk.
bool THTTPConnection::downloadStreamed(std::int64_t size) {
  Impl::StreamRun& run = impl_->Run;
  auto overLimit = [&] {
    sock_->SetLastError(platform::kSocketMessageTooLong);
    FinishStreamRun(false);
    return Fail("Reply body from " + PeerText() + " is longer than the " + platform::DecimalText(run.Allowed) +
                " bytes still expected");
  };
  if (run.Limit >= 0 && size >= 0 && run.Position + size > run.Limit) return overLimit();
  bool ok = false;
  bool pastLimit = false;
  try {
    ok = ReceiveBody(size, true, [&](const char* data, std::size_t count) {
      const auto n = static_cast<std::int64_t>(count);
      if (run.Limit >= 0 && run.Position + n > run.Limit) {
        pastLimit = true;
        return false;  // the piece that would cross the limit is not written
      }
      run.File->Write(data, count);
      run.Position += n;
      run.FirstPieceWritten = true;
      if (OnStreamData) OnStreamData(data, count);
      if (NotifyHandle != 0) {
        auto now = std::chrono::steady_clock::now();
        if (now > run.NextReport) {
          platform::PostMessage(NotifyHandle, MSG_STREAM_PROGRESS, NotifyId, kibParam(run.Position));
          run.NextReport = now + kReportInterval;
        }
      }
      return true;
    });
  } catch (...) {
    FinishStreamRun(false);
    throw;
  }
  if (pastLimit) return overLimit();
  if (!ok) {
    FinishStreamRun(false);
    return false;
  }
  if (impl_->BodyMode != 2) FinishStreamRun(true);
  return true;
}

}  // namespace http
