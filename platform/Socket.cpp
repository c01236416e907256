// The portable half of BlockSocket: the read buffer, line ends, packets,
// counted receives, the proxy tunnel and which resolved addresses are tried.
// The calls on the operating system's handle (Os* and platform/SocketSystem.h)
// live in posix/Socket.cpp and win32/Socket.cpp.
#include "platform/Socket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/SocketSystem.h"
#include "platform/Text.h"
#include "platform/Tls.h"

namespace platform {

std::string SocketErrorText(int code) {
  switch (code) {
    case kSocketNoError: return "No error";
    case kSocketInterrupted: return "Interrupted system call";
    case kSocketInvalidArgument: return "Invalid argument";
    case kSocketMessageTooLong: return "Message too long";
    case kSocketAddressFamily: return "Address family not supported by protocol family";
    case kSocketAddressInUse: return "Address already in use";
    case kSocketAddressNotAvailable: return "Can't assign requested address";
    case kSocketNetworkDown: return "Network is down";
    case kSocketNetworkUnreachable: return "Network is unreachable";
    case kSocketConnectionAborted: return "Software caused connection abort";
    case kSocketConnectionReset: return "Connection reset by peer";
    case kSocketNoBuffers: return "No buffer space available";
    case kSocketNotConnected: return "Socket is not connected";
    case kSocketTimedOut: return "Connection timed out";
    case kSocketConnectionRefused: return "Connection refused";
    case kSocketHostUnreachable: return "No route to host";
    case kSocketTLSFailed: return "TLS/SSL connection failed";
    case kSocketHostNotFound: return "Host not found";
    case kSocketTryAgain: return "Non-authoritative host not found";
    // Codes without a case, kSocketCallFailed among them, are shown by their number.
    default: return "Socket error " + DecimalText(code);
  }
}

namespace {

// "[::1]" becomes "::1"; a host with only one of the two brackets is returned unchanged.
std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// The buffer starts uninitialised; only the bytes in [begin_, end_) have been received and may be
// read.
BlockSocket::BlockSocket() : buffer_(new char[kBufferSize]) {}

BlockSocket::~BlockSocket() { CloseSocket(); }

bool BlockSocket::HandleValid() const { return handle_ != -1; }

// Can be called repeatedly, as handle_ is -1 after the first call. The TLS session goes first
// because its transport works on handle_. lastError_, the deadline and the tunnel settings are
// left as they are.
void BlockSocket::CloseSocket() {
  tls_.reset();
  if (handle_ != -1) socket_system::Close(handle_);
  handle_ = -1;
  begin_ = end_ = 0;
  skip_ = 0;
}

void BlockSocket::Bind(const std::string& ip, const std::string& port) {
  lastError_ = kSocketNoError;
  bool anyAddress = ip.empty() || ip == "0.0.0.0";
  bool anyPort = port.empty() || port == "0";
  if (anyAddress && anyPort && handle_ == -1) return;
  lastError_ = BindAddress(ip, port);
}

// Without a deadline the timeout passes through unchanged, negative values included. With one, the
// result lies between 0 and the timeout: 2.3 ms left and a timeout of 500 gives 3, and a negative
// timeout gives 0.
int BlockSocket::WaitLimit(int timeoutMs) const {
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return timeoutMs;
  // Rounded up, so that a wait that ends has really reached the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::max(timeoutMs, 0)));
}

void BlockSocket::Connect(const std::string& host, const std::string& port, int timeoutMs) {
  lastError_ = kSocketNoError;
  begin_ = end_ = 0;
  skip_ = 0;
  tls_.reset();
  tlsFailure_.clear();
  connectedHost_ = WithoutBrackets(host);
  // The operating system's part takes -1 for "no limit of our own".
  int limit = timeoutMs > 0 ? timeoutMs : -1;
  // The -1 must not reach std::min, where it would win over any time left. With 5000 ms to the
  // deadline, a timeoutMs of 0 gives a limit of 5000 and a timeoutMs of 3000 stays 3000.
  if (deadline_ != std::chrono::steady_clock::time_point::max()) {
    int left = WaitLimit(std::numeric_limits<int>::max());
    limit = limit < 0 ? left : std::min(limit, left);
  }
  if (!HTTPTunnelIP.empty()) {
    ConnectTunnel(host, port, limit);
    return;
  }
  lastError_ = ConnectAddress(host, port, limit);
}

namespace {

// Looks the host up; `ordered` gets the IPv4 addresses first (in the system's
// order), then the others.
int Resolve(const std::string& host, const std::string& port, bool passive, socket_system::AddressList& list,
            std::vector<const socket_system::Address*>& ordered) {
  const int err = socket_system::Resolve(WithoutBrackets(host), port, passive, list);
  if (err != kSocketNoError) return err;
  // The pointers refer to elements of list.Addresses, so the caller has to keep `list` alive and
  // unchanged for as long as it uses `ordered`. Two passes keep the system's order within each
  // group: v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
  for (const socket_system::Address& a : list.Addresses)
    if (a.IPv4) ordered.push_back(&a);
  for (const socket_system::Address& a : list.Addresses)
    if (!a.IPv4) ordered.push_back(&a);
  return ordered.empty() ? kSocketHostNotFound : kSocketNoError;
}

}  // namespace

int BlockSocket::BindAddress(const std::string& ip, const std::string& port) {
  socket_system::AddressList list;
  std::vector<const socket_system::Address*> addresses;
  const int err = Resolve(ip.empty() ? "0.0.0.0" : ip, port, true, list, addresses);
  if (err != kSocketNoError) return err;
  // front() is valid here because Resolve reports kSocketHostNotFound rather than success with an
  // empty list.
  const socket_system::Address& a = *addresses.front();
  if (handle_ == -1) {
    std::intptr_t handle = -1;
    if (int created = socket_system::NewSocket(a.Family, handle)) return created;
    handle_ = handle;
  }
  return socket_system::Bind(handle_, a);
}

int BlockSocket::ConnectAddress(const std::string& host, const std::string& port, int timeoutMs) {
  socket_system::AddressList list;
  std::vector<const socket_system::Address*> addresses;
  int err = Resolve(host, port, false, list, addresses);
  if (err != kSocketNoError) return err;
  if (handle_ != -1) {
    // Created by Bind: only addresses of its family can be reached from it.
    const int family = socket_system::FamilyOf(handle_);
    for (const socket_system::Address* a : addresses) {
      // Only the first address of the matching family is tried, and its result is final. The
      // handle stays open on failure, since it was not created here.
      if (a->Family == family) return socket_system::Connect(handle_, *a, timeoutMs);
    }
    return kSocketAddressFamily;
  }
  // Each address gets a fresh socket, because the family may differ and a failed one is closed.
  // handle_ is set only on success, so a complete failure leaves the object without a handle. The
  // code returned is that of the last address tried.
  err = kSocketHostNotFound;
  for (const socket_system::Address* a : addresses) {
    std::intptr_t handle = -1;
    err = socket_system::NewSocket(a->Family, handle);
    if (err != kSocketNoError) continue;
    err = socket_system::Connect(handle, *a, timeoutMs);
    if (err == kSocketNoError) {
      handle_ = handle;
      return kSocketNoError;
    }
    socket_system::Close(handle);
  }
  return err;
}

namespace {

// Turns each 3 bytes into four 6-bit table indexes: "a:b" is 0x613A62, which splits into 24, 19,
// 41, 34 and gives "YTpi". The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended, which would push the first index past the table.
std::string base64(std::string_view in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes left over are padded with zero bits, and '=' fills the group up to four
  // characters: "a" gives "YQ==", "a:" gives "YTo=". An input whose length is a multiple of 3 gets
  // no padding.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// Connects to the proxy and asks it for a tunnel to host:port. Only a 2xx
// answer opens the tunnel; anything else counts as a refused connection.
void BlockSocket::ConnectTunnel(const std::string& host, const std::string& port, int timeoutMs) {
  constexpr int kTunnelTimeoutMs = 60000;
  lastError_ = ConnectAddress(HTTPTunnelIP, HTTPTunnelPort, timeoutMs);
  if (lastError_ != kSocketNoError) return;
  // An IPv6 literal needs brackets to keep its colons apart from the one before the port: "::1"
  // and "443" become "[::1]:443". A host that already has brackets is used as it is.
  std::string target = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]:" + port
                                                                                  : host + ":" + port;
  std::string request = "CONNECT " + target + " HTTP/1.0\r\n";
  if (!HTTPTunnelUser.empty())
    request += "Proxy-Authorization: Basic " + base64(HTTPTunnelUser + ":" + HTTPTunnelPass) + "\r\n";
  request += "\r\n";
  SendString(request);
  if (lastError_ != kSocketNoError) return;
  std::string status;
  // Empty lines ahead of the status line are skipped. RecvString returns an empty string for a
  // failure as well, so lastError_ has to tell the two apart, here and in the header loop below.
  do {
    status = RecvString(kTunnelTimeoutMs);
  } while (status.empty() && lastError_ == kSocketNoError);
  if (lastError_ != kSocketNoError) return;
  // The headers are read up to the empty line that ends them, even for a refusal, so that they are
  // not left in the buffer to be taken for the server's first bytes.
  for (;;) {
    std::string line = RecvString(kTunnelTimeoutMs);
    if (lastError_ != kSocketNoError) return;
    if (line.empty()) break;
  }
  // "HTTP/1.x 200 ..." : the code is the text after the first blank.
  std::size_t blank = status.find(' ');
  // In "HTTP/1.0 200 OK" the blank is at index 8 and the '2' at index 9. A 407 answer fails this
  // test and ends as a refused connection.
  bool ok = blank != std::string::npos && blank + 1 < status.size() && status[blank + 1] == '2';
  if (!ok) lastError_ = kSocketConnectionRefused;
}

void BlockSocket::SSLDoConnect(const std::string& serverName, int timeoutMs) {
  lastError_ = kSocketNoError;
  tlsFailure_.clear();
  if (handle_ == -1 || tls_) {
    lastError_ = kSocketTLSFailed;
    tlsFailure_ = handle_ == -1 ? "there is no connection" : "TLS is already running";
    return;
  }
  // Bytes the server sent before the handshake are not part of it.
  begin_ = end_ = 0;
  // A line-end partner still expected from the proxy's answer would otherwise swallow a matching
  // first byte of the decrypted data.
  skip_ = 0;
  tls::Transport transport;
  // The transport calls OsSend and OsRecv directly: WireSend and WireRecv lead back into the
  // session once tls_ is set. Capturing `this` works because the object cannot be copied and owns
  // the session. WaitLimit is applied at each receive, so a deadline changed after the handshake
  // still counts.
  transport.Send = [this](const char* data, std::size_t count) { return OsSend(data, count); };
  transport.Recv = [this](char* data, std::size_t count, int waitMs, std::size_t* received) {
    return OsRecv(data, count, WaitLimit(waitMs), received);
  };
  auto session = tls::NewSession(std::move(transport));
  constexpr int kDefaultHandshakeMs = 60000;
  const int limit = WaitLimit(timeoutMs > 0 ? timeoutMs : kDefaultHandshakeMs);
  // Through a tunnel, connectedHost_ is the origin server and not the proxy, so the certificate is
  // checked against the right name.
  const int err = session->Handshake(serverName.empty() ? connectedHost_ : WithoutBrackets(serverName), limit);
  if (err != kSocketNoError) {
    tlsFailure_ = session->Failure();
    if (tlsFailure_.empty()) tlsFailure_ = "the secure handshake failed (" + SocketErrorText(err) + ")";
    lastError_ = kSocketTLSFailed;
    // A half-made TLS connection carries nothing more.
    socket_system::Close(handle_);
    handle_ = -1;
    return;
  }
  // Stored only after a successful handshake; from here on WireSend and WireRecv go through the
  // session.
  tls_ = std::move(session);
}

int BlockSocket::WireSend(const char* data, std::size_t count) {
  return tls_ ? tls_->Send(data, count) : OsSend(data, count);
}

int BlockSocket::WireRecv(char* data, std::size_t count, int timeoutMs, std::size_t* received) {
  return tls_ ? tls_->Recv(data, count, timeoutMs, received) : OsRecv(data, count, timeoutMs, received);
}

void BlockSocket::SendString(std::string_view data) { SendBuffer(data.data(), data.size()); }

void BlockSocket::SendBuffer(const void* data, std::size_t count) {
  lastError_ = kSocketNoError;
  if (handle_ == -1) {
    lastError_ = kSocketNotConnected;
    return;
  }
  const char* p = static_cast<const char*>(data);
  // 150000 bytes go out as pieces of 65536, 65536 and 18928. After an error the caller cannot tell
  // how many bytes had already left. A count of 0 on an open socket succeeds without sending.
  while (count > 0) {
    std::size_t piece = std::min(count, kBufferSize);
    lastError_ = WireSend(p, piece);
    if (lastError_ != kSocketNoError) return;
    p += piece;
    count -= piece;
  }
}

int BlockSocket::FillBuffer(int timeoutMs) {
  if (handle_ == -1) return kSocketNotConnected;
  // The callers come here only with an empty buffer, so this rewind makes the whole buffer
  // available to the receive. Anything still pointing into the old contents is invalid afterwards.
  if (begin_ == end_) begin_ = end_ = 0;
  std::size_t got = 0;
  int err = WireRecv(buffer_.get() + end_, kBufferSize - end_, WaitLimit(timeoutMs), &got);
  // Bytes are counted even when an error came with them. EnsureData therefore looks at the buffer
  // first and reports the error only if it is empty.
  end_ += got;
  return err;
}

// Loops because dropping a leftover line-end character can empty the buffer again; each refill
// then waits up to timeoutMs anew.
bool BlockSocket::EnsureData(int timeoutMs) {
  for (;;) {
    if (begin_ == end_) {
      int err = FillBuffer(timeoutMs);
      if (begin_ == end_) {
        lastError_ = err != kSocketNoError ? err : kSocketTimedOut;
        return false;
      }
    }
    if (skip_ != 0) {
      if (buffer_[begin_] == skip_) ++begin_;
      // Cleared whether or not the byte matched, since only the byte directly after a line end can
      // be its partner. When no data comes, the function returns before this point and skip_ stays
      // set for the next receive.
      skip_ = 0;
      continue;
    }
    return true;
  }
}

std::string BlockSocket::RecvString(int timeoutMs) {
  lastError_ = kSocketNoError;
  std::string line;
  for (;;) {
    if (!EnsureData(timeoutMs)) return {};
    const char* start = buffer_.get() + begin_;
    const char* stop = buffer_.get() + end_;
    const char* eol = std::find_if(start, stop, [](char c) { return c == '\r' || c == '\n'; });
    // Checked before appending, so `line` never grows beyond kMaxLine; a line of exactly 65536
    // bytes is still accepted.
    if (line.size() + static_cast<std::size_t>(eol - start) > kMaxLine) {
      lastError_ = kSocketMessageTooLong;
      return {};
    }
    line.append(start, eol);
    begin_ += static_cast<std::size_t>(eol - start);
    // No line end in the buffered bytes: they are kept in `line` and the loop waits for more.
    if (eol == stop) continue;
    // Has to be worked out before FillBuffer below, which may overwrite the byte that eol points
    // to.
    char partner = *eol == '\r' ? '\n' : '\r';
    ++begin_;
    if (begin_ == end_) {
      // The partner of a two-character line end may be on its way: look without
      // waiting, and skip it later if it comes after this call.
      int err = FillBuffer(0);
      (void)err;
    }
    if (begin_ < end_) {
      // Only the opposite character belongs to the pair. In "a\n\nb" the second LF stays and
      // yields an empty line; in "a\r\nb" the LF is dropped and the next line is "b".
      if (buffer_[begin_] == partner) ++begin_;
    } else {
      skip_ = partner;
    }
    return line;
  }
}

std::string BlockSocket::RecvPacket(int timeoutMs) {
  lastError_ = kSocketNoError;
  if (!EnsureData(timeoutMs)) return {};
  // EnsureData has left at least one byte, so an empty packet comes only with an error code. One
  // call returns at most kBufferSize bytes.
  std::string packet(buffer_.get() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return packet;
}

std::size_t BlockSocket::RecvBufferEx(void* buffer, std::size_t count, int timeoutMs) {
  lastError_ = kSocketNoError;
  char* out = static_cast<char*>(buffer);
  std::size_t placed = 0;
  while (placed < count) {
    // A pending skip_ forces the way through the read buffer even when that is empty, because a
    // direct receive would put the leftover line-end character into the caller's memory.
    if (begin_ < end_ || skip_ != 0) {
      // Buffered bytes first (and a line-end leftover to drop).
      if (!EnsureData(timeoutMs)) break;
      std::size_t n = std::min(count - placed, end_ - begin_);
      std::memcpy(out + placed, buffer_.get() + begin_, n);
      begin_ += n;
      placed += n;
      continue;
    }
    if (handle_ == -1) {
      lastError_ = kSocketNotConnected;
      break;
    }
    // Nothing buffered: receive straight into the caller's memory.
    std::size_t got = 0;
    int err = WireRecv(out + placed, count - placed, WaitLimit(timeoutMs), &got);
    placed += got;
    if (err != kSocketNoError) {
      lastError_ = err;
      break;
    }
  }
  return placed;
}

std::size_t BlockSocket::RecvSome(void* buffer, std::size_t count, int timeoutMs) {
  lastError_ = kSocketNoError;
  // Without this, a request for 0 bytes could end below with got == 0 and be reported as a
  // time-out.
  if (count == 0) return 0;
  char* out = static_cast<char*>(buffer);
  if (begin_ < end_ || skip_ != 0) {
    // Buffered bytes first (after dropping a line-end leftover); they are what
    // has arrived, so no further wait.
    if (!EnsureData(timeoutMs)) return 0;
    std::size_t n = std::min(count, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
  }
  if (handle_ == -1) {
    lastError_ = kSocketNotConnected;
    return 0;
  }
  // Nothing buffered: one receive straight into the caller's memory.
  std::size_t got = 0;
  int err = WireRecv(out, count, WaitLimit(timeoutMs), &got);
  // An error that arrives together with bytes is not reported by this call; the bytes count as
  // success.
  if (got == 0) lastError_ = err != kSocketNoError ? err : kSocketTimedOut;
  return got;
}

std::int64_t BlockSocket::RecvStreamSize(const Sink& sink, int timeoutMs, std::int64_t count) {
  lastError_ = kSocketNoError;
  std::int64_t delivered = 0;
  while (delivered < count) {
    if (!EnsureData(timeoutMs)) break;
    // The minimum is taken in 64 bits, so a large remainder is not cut short. It also leaves bytes
    // beyond `count` in the buffer for the next receive.
    std::size_t n = std::min<std::int64_t>(count - delivered, static_cast<std::int64_t>(end_ - begin_));
    sink(buffer_.get() + begin_, n);
    begin_ += n;
    delivered += static_cast<std::int64_t>(n);
  }
  return delivered;
}

bool BlockSocket::CanRead(int timeoutMs) {
  if (begin_ < end_) return true;
  if (handle_ == -1) return false;
  // Data the session already holds would not show up in a poll of the handle, so the session is
  // asked first.
  if (tls_ && tls_->Pending()) return true;
  bool readable = false;
  int err = OsPoll(timeoutMs, &readable);
  // A failed poll counts as readable, so that the caller goes on to receive and meets the error
  // there instead of waiting for data.
  if (err != kSocketNoError) return true;
  if (!readable || !tls_) return readable;
  // A readable TLS socket may hold only records that carry no data (a session
  // ticket, a key update): take them in without waiting, and count only data
  // or the peer's close.
  err = FillBuffer(0);
  // A time-out with an empty buffer means that only records without data were there, so the answer
  // is false. Any other outcome, such as kSocketConnectionReset for a close, is something the
  // caller should read.
  return begin_ < end_ || err != kSocketTimedOut;
}

}  // namespace platform
