// THTTPConnection, second half of an exchange: the status line, the header
// lines, the body (until close, by length, chunked), closing, and cookies.
#include <charconv>

#include "http/HTTPInternal.h"
#include "platform/Socket.h"

namespace http {

using namespace text;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A chunk size: hexadecimal, at most 7FFFFFFF. 0 when the text is not a
// hexadecimal number; -1 when it is one but over the limit.
std::int64_t chunkSize(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ptr != s.data() + s.size()) return 0;
  if (r.ec == std::errc::result_out_of_range || v > 0x7FFFFFFFu) return -1;
  if (r.ec != std::errc()) return 0;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::vector<std::string> ReceiveHeaderBlock(platform::BlockSocket& sock, int timeout) {
  std::vector<std::string> lines;
  std::size_t blockSize = 0;
  for (;;) {
    std::string line = sock.RecvString(timeout);
    if (sock.LastError() != 0) break;
    blockSize += line.size() + 2;
    if (blockSize > kMaxHeaderBlock) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      break;
    }
    bool end = line.empty();
    lines.push_back(std::move(line));
    if (end) break;
  }
  return lines;
}

void THTTPConnection::DecodeStatusLine(const std::string& line) {
  std::string rest = Trim(SeparateRight(line, " "));
  std::int64_t code = 0;
  if (!ParseDecimal(Trim(SeparateLeft(rest, " ")), code) || code < INT32_MIN || code > INT32_MAX) code = 0;
  ResultCode = static_cast<std::int32_t>(code);
  ResultString = rest.find(' ') == std::string::npos ? std::string() : Trim(SeparateRight(rest, " "));
}

bool THTTPConnection::ReadReply() {
  platform::BlockSocket& sock = *sock_;
  Impl& st = *impl_;
  ResetRequestState();
  std::int64_t size = -1;
  st.BodyMode = 0;

  const bool remembered = !st.RememberedStatus.empty();
  if (remembered) {
    Headers.push_back(st.RememberedStatus);
  } else {
    do {
      std::string line;
      do {
        line = sock.RecvString(Timeout);
      } while (line.empty() && sock.LastError() == 0);
      if (startsWith(Upper(line), "HTTP/")) {
        Headers.push_back(line);
        DecodeStatusLine(line);
      } else {
        // No status line: what came is the start of the body.
        line += "\r\n";
        Document.Write(line.data(), line.size());
        ResultCode = 0;
      }
    } while (sock.LastError() == 0 && ResultCode == 100);
  }

  bool toClose = Protocol != "1.1";

  if (!Headers.empty()) {
    std::vector<std::string> lines;
    if (remembered) {
      lines = std::move(st.RememberedHeaderLines);
    } else {
      lines = ReceiveHeaderBlock(sock, Timeout);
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
      } else if (startsWith(upper, "TRANSFER-ENCODING:")) {
        if (Trim(SeparateRight(upper, " ")).find("CHUNKED") != std::string::npos) st.BodyMode = 2;
      } else if (st.UsingProxy) {
        if (startsWith(upper, "PROXY-CONNECTION:") && upper.find("CLOSE") != std::string::npos) toClose = true;
      } else if (startsWith(upper, "CONNECTION:") && upper.find("CLOSE") != std::string::npos) {
        toClose = true;
      }
    }
  }

  bool result = sock.LastError() == 0;
  if (!result) return false;

  if (st.Method != "HEAD" && ResultCode != 204 && ResultCode != 304) {
    switch (st.BodyMode) {
      case 0: result = ReadBodyUntilClose(); break;
      case 1: result = ReadBodyByLength(size); break;
      default: result = ReadBodyChunked(); break;
    }
  }
  Document.SetPosition(0);
  if (toClose) DropConnection();
  CollectCookies();
  return result;
}

bool THTTPConnection::ReadBodyUntilClose() {
  platform::BlockSocket& sock = *sock_;
  for (;;) {
    std::string packet = sock.RecvPacket(Timeout);
    if (sock.LastError() != 0) break;
    if (Document.Size() + static_cast<std::int64_t>(packet.size()) > kMaxMemoryBody) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      return false;
    }
    Document.Write(packet.data(), packet.size());
  }
  if (sock.LastError() == platform::kSocketConnectionReset) {
    sock.ResetLastError();
    return true;
  }
  return false;
}

bool THTTPConnection::ReadBodyByLength(std::int64_t size) {
  if (size <= 0) return true;
  DownloadSize = size;
  if (saveToStream || impl_->Run.File) return downloadStreamed(size);
  platform::BlockSocket& sock = *sock_;
  if (Document.Position() + size > kMaxMemoryBody) {
    sock.SetLastError(platform::kSocketMessageTooLong);
    return false;
  }
  Document.MutableBytes().reserve(static_cast<std::size_t>(Document.Position() + size));
  sock.RecvStreamSize([this](const char* data, std::size_t count) { Document.Write(data, count); }, Timeout,
                      size);
  Document.SetPosition(Document.Size());
  return sock.LastError() == 0;
}

bool THTTPConnection::ReadBodyChunked() {
  platform::BlockSocket& sock = *sock_;
  for (;;) {
    std::string line;
    do {
      line = sock.RecvString(Timeout);
    } while (line.empty() && sock.LastError() == 0);
    if (sock.LastError() != 0) break;
    std::string s = Trim(SeparateLeft(line, " "));
    s = Trim(SeparateLeft(s, ";"));
    std::int64_t n = chunkSize(s);
    if (n < 0) {
      sock.SetLastError(platform::kSocketMessageTooLong);
      break;
    }
    if (n == 0) break;  // last chunk; its trailer stays unread
    if (!ReadBodyByLength(n)) break;
  }
  bool ok = sock.LastError() == 0;
  // A body streamed into a file ends with its last chunk.
  if (impl_->Run.File) FinishStreamRun(ok);
  return ok;
}

void THTTPConnection::CollectCookies() {
  for (const std::string& line : Headers) {
    if (!startsWith(Lower(line), "set-cookie:")) continue;
    std::string v = SeparateRight(line, ":");
    v = Trim(SeparateLeft(v, ";"));
    std::string name = Trim(SeparateLeft(v, "="));
    std::string value = Trim(SeparateRight(v, "="));
    std::string lowerName = Lower(name);
    auto it = Cookies.begin();
    for (; it != Cookies.end(); ++it)
      if (Lower(SeparateLeft(*it, "=")) == lowerName) break;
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
