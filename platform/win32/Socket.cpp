// BlockSocket's calls on a Windows Sockets 2 handle: name resolution, bind,
// connect with a time limit, send, and receive with a per-wait time limit (select). The error codes
// are Winsock's own numbers, which are the codes the callers test.
#include "platform/win32/WinApi.h"

#include "platform/Socket.h"
#include "platform/SocketSystem.h"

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

namespace socket_system {

AddressList::~AddressList() {
  if (Head != nullptr) freeaddrinfo(static_cast<addrinfo*>(Head));
}

int Resolve(const std::string& host, const std::string& port, bool passive, AddressList& list) {
  // Every socket starts with a look-up, so Winsock is started here.
  if (int err = startWinsock()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = (passive ? AI_PASSIVE | AI_NUMERICHOST : 0) | AI_NUMERICSERV;
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &head);
  if (rc != 0) return rc;  // EAI_* are the WSA codes (11001 host not found, ...)
  list.Head = head;
  for (const addrinfo* a = head; a; a = a->ai_next)
    list.Addresses.push_back({a->ai_family, a->ai_family == AF_INET, a});
  return kSocketNoError;
}

int NewSocket(int family, std::intptr_t& handle) {
  const SOCKET s = newSocket(family);
  if (s == INVALID_SOCKET) return lastSocketError();
  handle = static_cast<std::intptr_t>(s);
  return kSocketNoError;
}

int FamilyOf(std::intptr_t handle) { return familyOf(socketOf(handle)); }

int Bind(std::intptr_t handle, const Address& address) {
  const addrinfo* a = static_cast<const addrinfo*>(address.Record);
  if (::bind(socketOf(handle), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) return lastSocketError();
  return kSocketNoError;
}

int Connect(std::intptr_t handle, const Address& address, int timeoutMs) {
  return connectSocket(socketOf(handle), static_cast<const addrinfo*>(address.Record), timeoutMs);
}

void Close(std::intptr_t handle) { ::closesocket(socketOf(handle)); }

}  // namespace socket_system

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
