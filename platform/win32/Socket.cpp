// BlockSocket's calls on a Windows Sockets 2 handle: name resolution, bind,
// connect with a time limit, send, and receive with a per-wait time limit (select). The error codes
// are Winsock's own numbers, which are the codes the callers test.
#include "platform/win32/WinApi.h"

#include "platform/Socket.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace platform {
namespace {

// Winsock is started once per process, before the first name look-up or socket,
// and left running until the process ends.
int startWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

int lastSocketError() {
  int e = WSAGetLastError();
  return e == 0 ? kSocketCallFailed : e;
}

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves host:port into addresses, IPv4 ones first.
int resolve(const std::string& host, const std::string& port, int flags, AddrList& list,
            std::vector<const addrinfo*>& ordered) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  std::string h = stripBrackets(host);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), port.empty() ? "0" : port.c_str(), &hints, &list.head);
  if (rc != 0) return rc;  // EAI_* are the WSA codes (11001 host not found, ...)
  for (const addrinfo* a = list.head; a; a = a->ai_next)
    if (a->ai_family == AF_INET) ordered.push_back(a);
  for (const addrinfo* a = list.head; a; a = a->ai_next)
    if (a->ai_family != AF_INET) ordered.push_back(a);
  return ordered.empty() ? kSocketHostNotFound : kSocketNoError;
}

// Raises one of the socket's buffers to kBufferSize where the system's default
// is smaller, and leaves it alone otherwise: setting SO_RCVBUF switches off the
// receive-window autotuning Windows does for a socket that never set it.
void raiseBuffer(SOCKET s, int option) {
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &len) != 0) return;
  const int wanted = static_cast<int>(BlockSocket::kBufferSize);
  if (size < wanted) ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&wanted), sizeof wanted);
}

// A new TCP socket with buffers of at least 64 KiB that child processes do not
// inherit; INVALID_SOCKET on failure (WSAGetLastError tells why).
SOCKET newSocket(int family) {
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  raiseBuffer(s, SO_RCVBUF);
  raiseBuffer(s, SO_SNDBUF);
  return s;
}

int familyOf(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

// Connects, waiting at most timeoutMs (-1 = as long as the system tries): the
// socket is non-blocking for the connect only, and select reports the outcome
// (writable = connected, in the exception set = failed).
int connectSocket(SOCKET s, const addrinfo* a, int timeoutMs) {
  u_long on = 1, off = 0;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return lastSocketError();
  int err = kSocketNoError;
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    err = lastSocketError();
    if (err == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv;
      const int ms = std::max(timeoutMs, 0);
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      int rc = ::select(0, nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &tv);
      if (rc == SOCKET_ERROR) {
        err = lastSocketError();
      } else if (rc == 0) {
        err = kSocketTimedOut;
      } else if (FD_ISSET(s, &failed)) {
        int soErr = 0;
        int len = sizeof soErr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        err = soErr != 0 ? soErr : kSocketConnectionRefused;
      } else {
        err = kSocketNoError;
      }
    }
  }
  if (::ioctlsocket(s, FIONBIO, &off) != 0 && err == kSocketNoError) err = lastSocketError();
  return err;
}

// Waits up to timeoutMs (0 = just look) until the socket is readable.
int waitReadable(SOCKET s, int timeoutMs, bool* readable) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  int ms = std::max(timeoutMs, 0);
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  int rc = ::select(0, &set, nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) return lastSocketError();
  *readable = rc > 0;
  return kSocketNoError;
}

SOCKET socketOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

int BlockSocket::OsBind(const std::string& ip, const std::string& port) {
  if (int err = startWinsock()) return err;
  AddrList list;
  std::vector<const addrinfo*> addrs;
  std::string address = ip.empty() ? "0.0.0.0" : ip;
  int err = resolve(address, port, AI_PASSIVE | AI_NUMERICHOST, list, addrs);
  if (err != kSocketNoError) return err;
  const addrinfo* a = addrs.front();
  if (handle_ == -1) {
    SOCKET s = newSocket(a->ai_family);
    if (s == INVALID_SOCKET) return lastSocketError();
    handle_ = static_cast<std::intptr_t>(s);
  }
  if (::bind(socketOf(handle_), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) return lastSocketError();
  return kSocketNoError;
}

int BlockSocket::OsConnect(const std::string& host, const std::string& port, int timeoutMs) {
  if (int err = startWinsock()) return err;
  AddrList list;
  std::vector<const addrinfo*> addrs;
  int err = resolve(host, port, 0, list, addrs);
  if (err != kSocketNoError) return err;
  if (handle_ != -1) {
    // Created by Bind: only addresses of its family can be reached from it.
    SOCKET s = socketOf(handle_);
    int family = familyOf(s);
    for (const addrinfo* a : addrs) {
      if (a->ai_family != family) continue;
      return connectSocket(s, a, timeoutMs);
    }
    return kSocketAddressFamily;
  }
  err = kSocketHostNotFound;
  for (const addrinfo* a : addrs) {
    SOCKET s = newSocket(a->ai_family);
    if (s == INVALID_SOCKET) {
      err = lastSocketError();
      continue;
    }
    err = connectSocket(s, a, timeoutMs);
    if (err == kSocketNoError) {
      handle_ = static_cast<std::intptr_t>(s);
      return kSocketNoError;
    }
    ::closesocket(s);
  }
  return err;
}

void BlockSocket::OsClose() { ::closesocket(socketOf(handle_)); }

int BlockSocket::OsSend(const char* data, std::size_t count) {
  SOCKET s = socketOf(handle_);
  while (count > 0) {
    int piece = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    int n = ::send(s, data, piece, 0);
    if (n == SOCKET_ERROR) return lastSocketError();
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return kSocketNoError;
}

int BlockSocket::OsRecv(char* data, std::size_t count, int timeoutMs, std::size_t* received) {
  *received = 0;
  SOCKET s = socketOf(handle_);
  bool readable = false;
  if (int err = waitReadable(s, timeoutMs, &readable)) return err;
  if (!readable) return kSocketTimedOut;
  int n = ::recv(s, data, static_cast<int>(std::min<std::size_t>(count, INT_MAX)), 0);
  if (n > 0) {
    *received = static_cast<std::size_t>(n);
    return kSocketNoError;
  }
  if (n == 0) return kSocketConnectionReset;  // the peer closed
  return lastSocketError();
}

int BlockSocket::OsPoll(int timeoutMs, bool* readable) {
  *readable = false;
  return waitReadable(socketOf(handle_), timeoutMs, readable);
}

}  // namespace platform
