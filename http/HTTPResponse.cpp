// THTTPConnection, second half of an exchange: the status line, interim
// replies, the header lines, the body (until close, by length, chunked) into
// memory or on to the file (HTTPStream.cpp), the time rules every body is
// received under, closing, and cookies.
#include <algorithm>
#include <charconv>

#include "http/HTTPInternal.h"
#include "platform/Socket.h"

namespace http {

using namespace text;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::int64_t kChunkNotHex = -2;
constexpr std::int64_t kChunkTooLarge = -1;

// A chunk size: hexadecimal, at most 7FFFFFFF. kChunkNotHex when the text is
// not a hexadecimal number (a broken or hostile body, never its end);
// kChunkTooLarge when it is one but over the limit.
std::int64_t chunkSize(std::string_view s) {
  if (s.empty()) return kChunkNotHex;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ptr != s.data() + s.size()) return kChunkNotHex;
  if (r.ec == std::errc::result_out_of_range || v > 0x7FFFFFFFu) return kChunkTooLarge;
  if (r.ec != std::errc()) return kChunkNotHex;
  return static_cast<std::int64_t>(v);
}

// A memory body, and the first piece of a file body, is received in pieces of
// at most kMaxPiece bytes. After its first piece a file body is received in
// pieces of up to kBodyBuffer bytes, and the smaller pieces that are already
// waiting gather into one write of that size: on Linux one receive and one
// write of 512 KiB into the page cache cost far less than eight of 64 KiB
// (a 1 GiB download from loopback: 0.77 s with 64 KiB pieces, 0.33 s with
// these). A run whose consumer once took longer than kHeldBack for a piece
// (a speed limit holding the reader back, a disk that makes it wait) goes on
// in the small pieces: a limit's waits stay short, and the server never sees
// the connection go quiet for long. The buffer's pages are only touched as
// far as bodies fill them.
constexpr std::size_t kMaxPiece = 65535;
constexpr std::size_t kBodyBuffer = 512 * 1024;
constexpr auto kHeldBack = std::chrono::milliseconds(20);
constexpr int kMaxEmptyReceives = 20;

}  // namespace

std::vector<std::string> ReceiveHeaderBlock(platform::BlockSocket& sock, int timeout, std::size_t& used) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = sock.RecvString(timeout);
    if (sock.LastError() != 0) break;
    used += line.size() + 2;
    if (used > kMaxHeaderBlock) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      break;
    }
    bool end = line.empty();
    lines.push_back(std::move(line));
    if (end) break;
  }
  return lines;
}

std::string ReceiveNonEmptyLine(platform::BlockSocket& sock, int timeout, std::size_t& used) {
  for (int blank = 0;; ++blank) {
    std::string line = sock.RecvString(timeout);
    if (sock.LastError() != 0) return {};
    used += line.size() + 2;
    if (used > kMaxHeaderBlock || (line.empty() && blank >= kMaxBlankLines)) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      return {};
    }
    if (!line.empty()) return line;
  }
}

void THTTPConnection::DecodeStatusLine(const std::string& line) {
  std::string rest = Trim(SeparateRight(line, " "));
  std::int64_t code = 0;
  if (!ParseDecimal(Trim(SeparateLeft(rest, " ")), code) || code < INT32_MIN || code > INT32_MAX) code = 0;
  ResultCode = static_cast<std::int32_t>(code);
  ResultString = rest.find(' ') == std::string::npos ? std::string() : Trim(SeparateRight(rest, " "));
}

// The status line (after at most kMaxInterimReplies interim replies, whose
// header lines are dropped) and the header lines; false with FailureReason on
// a socket error or a head over its limits.
bool THTTPConnection::ReadReplyHead(std::int64_t& size, std::string& contentRange, bool& toClose) {
  platform::BlockSocket& sock = *sock_;
  Impl& st = *impl_;
  std::size_t headBytes = 0;
  bool tooManyInterim = false;

  const bool remembered = !st.RememberedStatus.empty();
  if (remembered) {
    Headers.push_back(std::move(st.RememberedStatus));
    st.RememberedStatus.clear();
  } else {
    for (int interim = 0;; ++interim) {
      std::string line = ReceiveNonEmptyLine(sock, Timeout, headBytes);
      if (sock.LastError() != 0) {
        ResultCode = 0;
        break;
      }
      if (!startsWith(Upper(line), "HTTP/")) {
        // No status line: what came is the start of the body.
        line += "\r\n";
        Document.Write(line.data(), line.size());
        if (OnDocumentData) OnDocumentData(line.data(), line.size());
        ResultCode = 0;
        break;
      }
      Headers.push_back(line);
      DecodeStatusLine(line);
      if (ResultCode < 100 || ResultCode > 199) break;
      if (interim >= kMaxInterimReplies) {
        tooManyInterim = true;
        sock.SetLastError(platform::kSocketMessageTooLong);
        break;
      }
      ReceiveHeaderBlock(sock, Timeout, headBytes);  // an interim reply's lines mean nothing to us
      if (sock.LastError() != 0) break;
    }
  }

  if (!Headers.empty() && !tooManyInterim) {
    // The final reply's header lines (those received before an error too).
    std::vector<std::string> lines;
    if (remembered) {
      lines = std::move(st.RememberedHeaderLines);
      st.RememberedHeaderLines.clear();
    } else if (sock.LastError() == 0) {
      lines = ReceiveHeaderBlock(sock, Timeout, headBytes);
    }
    std::size_t index = 0;
    while (index < lines.size()) {
      std::string line = NormalizeHeader(lines, index);
      std::string upper = Upper(line);
      Headers.push_back(line);
      if (startsWith(upper, "CONTENT-LENGTH:")) {
        if (!ParseDecimal(Trim(SeparateRight(line, " ")), size)) size = -1;
        if (size != -1 && st.BodyMode == 0) st.BodyMode = 1;
      } else if (startsWith(upper, "CONTENT-TYPE:")) {
        MimeType = Trim(SeparateRight(line, " "));
      } else if (startsWith(upper, "CONTENT-RANGE:")) {
        contentRange = Trim(SeparateRight(line, ":"));
      } else if (startsWith(upper, "TRANSFER-ENCODING:")) {
        if (Trim(SeparateRight(upper, " ")).find("CHUNKED") != std::string::npos) st.BodyMode = 2;
      } else if (st.UsingProxy) {
        if (startsWith(upper, "PROXY-CONNECTION:") && upper.find("CLOSE") != std::string::npos) toClose = true;
      } else if (startsWith(upper, "CONNECTION:") && upper.find("CLOSE") != std::string::npos) {
        toClose = true;
      }
    }
  }

  const int err = sock.LastError();
  if (err == 0) return true;
  if (tooManyInterim)
    return Fail("More than " + platform::DecimalText(kMaxInterimReplies) + " interim replies from " + PeerText());
  if (err == platform::kSocketMessageTooLong) return Fail("The reply head from " + PeerText() + " is too long");
  if (err == platform::kSocketTimedOut && sock.DeadlinePassed())
    return Fail("No complete reply head from " + PeerText() + " within " + DurationText(3 * Timeout));
  if (err == platform::kSocketTimedOut) return Fail("No data from " + PeerText() + " for " + DurationText(Timeout));
  if (err == platform::kSocketConnectionReset)
    return Fail("Connection closed by " + PeerText() + " before a complete reply");
  return Fail("Connection to " + PeerText() + " failed: " + platform::SocketErrorText(err));
}

bool THTTPConnection::ReadReply() {
  platform::BlockSocket& sock = *sock_;
  Impl& st = *impl_;
  ResetRequestState();
  // From here on Headers hold the reply's lines, whichever way this ends (an
  // exception out of OnStreamData too: a pause), so the next request drops them.
  st.ReplyHeld = true;
  std::int64_t size = -1;
  std::string contentRange;
  st.BodyMode = 0;
  bool toClose = Protocol != "1.1";

  if (!ReadReplyHead(size, contentRange, toClose)) return false;
  sock.ClearDeadline();  // the head's deadline; the body has the speed floor
  st.BodyExpected = st.BodyMode == 1 ? size : -1;

  const bool fileRequest = saveToStream != nullptr && st.Method != "HEAD";
  const bool hasBody = st.Method != "HEAD" && ResultCode != 204 && ResultCode != 304;
  bool result = true;
  if (fileRequest && !AcceptFileReply(size, contentRange)) {
    result = false;  // nothing written; the unread body goes with the connection
  } else if (hasBody) {
    StartSpeedFloor();
    switch (st.BodyMode) {
      case 0:
        result = ReadBodyUntilClose();
        toClose = true;  // the peer has closed its side
        break;
      case 1: result = ReadBodyByLength(size); break;
      default: result = ReadBodyChunked(); break;
    }
    sock.ClearDeadline();
  }
  // A run that no body piece ended (an empty whole file in place of a resumed
  // one) ends here.
  if (st.Run.File) FinishStreamRun(result);
  Document.SetPosition(0);
  if (toClose || st.ForceClose) DropConnection();
  CollectCookies();
  return result;
}

void THTTPConnection::StartSpeedFloor() {
  Impl::SpeedFloor& f = impl_->Speed;
  f = Impl::SpeedFloor{};
  if (MinSpeedBytesPerSecond <= 0 || MinSpeedWindowMs <= 0) return;
  f.On = true;
  f.Since = std::chrono::steady_clock::now();
  f.Needed = std::max<std::int64_t>(1, static_cast<std::int64_t>(MinSpeedBytesPerSecond) * MinSpeedWindowMs / 1000);
  sock_->SetDeadline(f.Since + std::chrono::milliseconds(MinSpeedWindowMs));
}

void THTTPConnection::SpeedFloorAdvance(std::size_t count) {
  Impl::SpeedFloor& f = impl_->Speed;
  if (!f.On) return;
  f.Bytes += static_cast<std::int64_t>(count);
  if (f.Bytes < f.Needed) return;
  // The floor is met: the next stretch starts now.
  f.Since = std::chrono::steady_clock::now();
  f.Bytes = 0;
  sock_->SetDeadline(f.Since + std::chrono::milliseconds(MinSpeedWindowMs));
}

bool THTTPConnection::ReasonForReceiveError() {
  platform::BlockSocket& sock = *sock_;
  const Impl& st = *impl_;
  const int err = sock.LastError();
  if (err == platform::kSocketTimedOut && st.Speed.On && sock.DeadlinePassed()) {
    std::string rate = MinSpeedBytesPerSecond % 1024 == 0
                           ? platform::DecimalText(MinSpeedBytesPerSecond / 1024) + " KiB/s"
                           : platform::DecimalText(MinSpeedBytesPerSecond) + " bytes/s";
    return Fail("Transfer slower than " + rate + " for " + DurationText(MinSpeedWindowMs) + " from " + PeerText());
  }
  if (err == platform::kSocketTimedOut) return Fail("No data from " + PeerText() + " for " + DurationText(Timeout));
  if (err == platform::kSocketConnectionReset) {
    if (st.BodyExpected >= 0)
      return Fail("Connection closed by " + PeerText() + " after " + platform::DecimalText(st.BodyReceived) + " of " +
                  platform::DecimalText(st.BodyExpected) + " bytes");
    return Fail("Connection closed by " + PeerText() + " after " + platform::DecimalText(st.BodyReceived) +
                " bytes, before the end of the reply");
  }
  return Fail("Connection to " + PeerText() + " failed: " + platform::SocketErrorText(err));
}

bool THTTPConnection::ReceiveBody(std::int64_t size, bool toFile,
                                  const std::function<bool(const char*, std::size_t)>& sink) {
  platform::BlockSocket& sock = *sock_;
  Impl& st = *impl_;
  if (!st.Buffer) st.Buffer = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
  char* buffer = st.Buffer.get();
  std::int64_t got = 0;
  std::size_t held = 0;  // bytes of a file body received and not yet handed to sink
  auto handOn = [&](std::size_t count) {
    if (!toFile) return sink(buffer, count);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sink(buffer, count);
    if (std::chrono::steady_clock::now() - start > kHeldBack) st.Run.HeldBack = true;
    return ok;
  };
  while (size < 0 || got < size) {
    const bool wide = toFile && st.Run.FirstPieceWritten && !st.Run.HeldBack;
    std::size_t piece = wide ? kBodyBuffer - held : kMaxPiece;
    if (size >= 0) piece = static_cast<std::size_t>(std::min<std::int64_t>(size - got, piece));
    // A run being gathered takes only what is already waiting; nothing ever
    // waits for data while received bytes are held back from the file.
    const bool topUp = held > 0;
    std::size_t n = sock.RecvSome(buffer + held, piece, topUp ? 0 : Timeout);
    if (n == 0) {
      if (topUp) {
        const int err = sock.LastError();
        if (!handOn(held)) return false;
        held = 0;
        if (err == platform::kSocketTimedOut) {
          sock.ResetLastError();  // nothing waiting right now: wait as usual
          continue;
        }
        sock.SetLastError(err);  // the close or the failure, judged below
      }
      const int err = sock.LastError();
      if (size < 0 && err == platform::kSocketConnectionReset) {
        sock.ResetLastError();  // the close ends a body without length
        return true;
      }
      // A file body waits out a few silences (counted over the whole body);
      // never past the speed floor, never after the peer has gone.
      const bool floorPassed = st.Speed.On && sock.DeadlinePassed();
      if (toFile && err == platform::kSocketTimedOut && !floorPassed && ++st.Run.EmptyReceives <= kMaxEmptyReceives)
        continue;
      return ReasonForReceiveError();
    }
    got += static_cast<std::int64_t>(n);
    st.BodyReceived += static_cast<std::int64_t>(n);
    SpeedFloorAdvance(n);
    held += n;
    // The first piece of a file goes out at once (its progress is reported at
    // once); later ones gather while there is room for another piece.
    if (!wide || held + kMaxPiece > kBodyBuffer) {
      if (!handOn(held)) return false;
      held = 0;
    }
  }
  return held == 0 || handOn(held);
}

namespace {

// Room for `needed` bytes in a memory body whose end is not known in advance
// (chunked, or until the peer closes). Small bodies grow as usual; past a MiB
// the whole cap is taken at once: its pages are only used as bytes arrive,
// and no doubling copy ever holds a large body twice (16 + 32 MiB at once was
// most of a program's peak against a server that never ends its reply).
void MakeRoom(MemoryStream& document, std::int64_t needed) {
  std::string& bytes = document.MutableBytes();
  const auto want = static_cast<std::size_t>(needed);
  if (want <= bytes.capacity()) return;
  if (want > (1u << 20)) {
    bytes.reserve(static_cast<std::size_t>(kMaxMemoryBody));
  } else {
    bytes.reserve(std::max(want, 2 * bytes.capacity()));
  }
}

}  // namespace

bool THTTPConnection::ReadBodyUntilClose() {
  if (impl_->Run.File) return downloadStreamed(-1);
  return ReceiveBody(-1, false, [this](const char* data, std::size_t count) {
    if (Document.Size() + static_cast<std::int64_t>(count) > kMaxMemoryBody) {
      sock_->SetLastError(platform::kSocketMessageTooLong);
      return Fail("The reply from " + PeerText() + " is larger than " +
                  platform::DecimalText(kMaxMemoryBody / (1024 * 1024)) + " MiB");
    }
    MakeRoom(Document, Document.Size() + static_cast<std::int64_t>(count));
    Document.Write(data, count);
    if (OnDocumentData) OnDocumentData(data, count);
    return true;
  });
}

bool THTTPConnection::ReadBodyByLength(std::int64_t size) {
  if (size <= 0) return true;
  DownloadSize = size;
  if (impl_->Run.File) return downloadStreamed(size);
  if (Document.Position() + size > kMaxMemoryBody) {
    sock_->SetLastError(platform::kSocketMessageTooLong);
    return Fail("The reply from " + PeerText() + " is larger than " +
                platform::DecimalText(kMaxMemoryBody / (1024 * 1024)) + " MiB");
  }
  // A length-delimited body is reserved exactly; the chunks of a chunked one
  // add up to a length nobody announced.
  if (impl_->BodyMode == 2) {
    MakeRoom(Document, Document.Position() + size);
  } else {
    Document.MutableBytes().reserve(static_cast<std::size_t>(Document.Position() + size));
  }
  bool ok = ReceiveBody(size, false, [this](const char* data, std::size_t count) {
    Document.Write(data, count);
    if (OnDocumentData) OnDocumentData(data, count);
    return true;
  });
  Document.SetPosition(Document.Size());
  return ok;
}

bool THTTPConnection::ReadBodyChunked() {
  platform::BlockSocket& sock = *sock_;
  bool ok = false;
  for (;;) {
    std::size_t lineBytes = 0;
    std::string line = ReceiveNonEmptyLine(sock, Timeout, lineBytes);
    if (sock.LastError() != 0) {
      if (sock.LastError() == platform::kSocketMessageTooLong)
        Fail("Malformed chunked reply from " + PeerText());
      else
        ReasonForReceiveError();
      break;
    }
    std::string s = Trim(SeparateLeft(line, " "));
    s = Trim(SeparateLeft(s, ";"));
    std::int64_t n = chunkSize(s);
    if (n == kChunkNotHex) {
      // Without its last chunk the body is incomplete, whatever came so far.
      sock.SetLastError(platform::kSocketConnectionAborted);
      Fail("Malformed chunked reply from " + PeerText());
      break;
    }
    if (n == kChunkTooLarge) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      Fail("Chunk of 2 GiB or more in the reply from " + PeerText());
      break;
    }
    if (n == 0) {
      // The last chunk; its trailer lines are read so that the connection can
      // carry the next request. A broken trailer costs only the connection.
      ok = true;
      std::size_t trailerBytes = 0;
      ReceiveHeaderBlock(sock, Timeout, trailerBytes);
      if (sock.LastError() != 0) {
        sock.ResetLastError();
        impl_->ForceClose = true;
      }
      break;
    }
    if (!ReadBodyByLength(n)) break;
  }
  // A body streamed into a file ends with its last chunk.
  if (impl_->Run.File) FinishStreamRun(ok);
  return ok;
}

void THTTPConnection::CollectCookies() {
  for (const std::string& line : Headers) {
    if (!startsWith(platform::LowerCaseAscii(line), "set-cookie:")) continue;
    std::string v = SeparateRight(line, ":");
    v = Trim(SeparateLeft(v, ";"));
    std::string name = Trim(SeparateLeft(v, "="));
    std::string value = Trim(SeparateRight(v, "="));
    std::string lowerName = platform::LowerCaseAscii(name);
    auto it = Cookies.begin();
    for (; it != Cookies.end(); ++it)
      if (platform::LowerCaseAscii(SeparateLeft(*it, "=")) == lowerName) break;
    if (!value.empty()) {
      if (it != Cookies.end())
        *it = name + "=" + value;
      else
        Cookies.push_back(name + "=" + value);
    } else if (it != Cookies.end()) {
      Cookies.erase(it);
    }
  }
}

}  // namespace http
