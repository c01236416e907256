// BlockSocket's calls on a POSIX socket: name resolution, bind, connect with a
// time limit, send, receive with a per-wait time limit (poll), and the mapping of errno values to
// the Windows Sockets codes the callers test.
#include "platform/Socket.h"
#include "platform/SocketSystem.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

int fromErrno(int e) {
  switch (e) {
    case 0: return kSocketNoError;
    case EINTR: return kSocketInterrupted;
    case EINVAL: return kSocketInvalidArgument;
    case EMSGSIZE: return kSocketMessageTooLong;
    case EAFNOSUPPORT: return kSocketAddressFamily;
    case EADDRINUSE: return kSocketAddressInUse;
    case EADDRNOTAVAIL: return kSocketAddressNotAvailable;
    case ENETDOWN: return kSocketNetworkDown;
    case ENETUNREACH: return kSocketNetworkUnreachable;
    case ECONNABORTED: return kSocketConnectionAborted;
    case ECONNRESET:
    case EPIPE: return kSocketConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kSocketNoBuffers;
    case ENOTCONN: return kSocketNotConnected;
    case ETIMEDOUT: return kSocketTimedOut;
    case ECONNREFUSED: return kSocketConnectionRefused;
    case EHOSTUNREACH: return kSocketHostUnreachable;
    default: return kSocketCallFailed;
  }
}

int fromGai(int e) {
  switch (e) {
    case EAI_AGAIN: return kSocketTryAgain;
    case EAI_SYSTEM: return fromErrno(errno);
    case EAI_FAMILY: return kSocketAddressFamily;
    case EAI_MEMORY: return kSocketNoBuffers;
    default: return kSocketHostNotFound;  // EAI_NONAME, EAI_NODATA, EAI_FAIL, ...
  }
}

// Raises one of the socket's buffers to kBufferSize where the system's default
// is smaller, and leaves it alone otherwise: a set SO_RCVBUF ends Linux's
// receive-window autotuning, which grows far beyond 64 KiB on a fast link.
void raiseBuffer(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) return;
  const int wanted = static_cast<int>(BlockSocket::kBufferSize);
  if (size < wanted) ::setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// A new TCP socket with buffers of at least 64 KiB; -1 and errno on failure.
int newSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  raiseBuffer(fd, SO_RCVBUF);
  raiseBuffer(fd, SO_SNDBUF);
  return fd;
}

int familyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

// Connects, waiting at most timeoutMs (-1 = as long as the system tries). The
// socket is non-blocking only for the connect: every later call relies on
// blocking sends, and receives never block by themselves (MSG_DONTWAIT).
int connectFd(int fd, const addrinfo* a, int timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fromErrno(errno);
  int err = kSocketNoError;
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      err = fromErrno(errno);
    } else {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
      for (;;) {
        int wait = -1;
        if (timeoutMs >= 0)
          wait = static_cast<int>(
              std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc > 0) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
          err = fromErrno(soErr);
          break;
        }
        if (rc == 0) {
          err = kSocketTimedOut;
          break;
        }
        if (errno != EINTR) {
          err = fromErrno(errno);
          break;
        }
      }
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0 && err == kSocketNoError) err = fromErrno(errno);
  return err;
}

}  // namespace

namespace socket_system {

AddressList::~AddressList() {
  if (Head != nullptr) freeaddrinfo(static_cast<addrinfo*>(Head));
}

int Resolve(const std::string& host, const std::string& port, bool passive, AddressList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = (passive ? AI_PASSIVE | AI_NUMERICHOST : 0) | AI_NUMERICSERV;
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &head);
  if (rc != 0) return fromGai(rc);
  list.Head = head;
  for (const addrinfo* a = head; a; a = a->ai_next)
    list.Addresses.push_back({a->ai_family, a->ai_family == AF_INET, a});
  return kSocketNoError;
}

int NewSocket(int family, std::intptr_t& handle) {
  const int fd = newSocket(family);
  if (fd < 0) return fromErrno(errno);
  handle = fd;
  return kSocketNoError;
}

int FamilyOf(std::intptr_t handle) { return familyOf(static_cast<int>(handle)); }

int Bind(std::intptr_t handle, const Address& address) {
  const addrinfo* a = static_cast<const addrinfo*>(address.Record);
  if (::bind(static_cast<int>(handle), a->ai_addr, a->ai_addrlen) != 0) return fromErrno(errno);
  return kSocketNoError;
}

int Connect(std::intptr_t handle, const Address& address, int timeoutMs) {
  return connectFd(static_cast<int>(handle), static_cast<const addrinfo*>(address.Record), timeoutMs);
}

void Close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace socket_system

int BlockSocket::OsSend(const char* data, std::size_t count) {
  int fd = static_cast<int>(handle_);
  while (count > 0) {
    ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fromErrno(errno);
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return kSocketNoError;
}

int BlockSocket::OsRecv(char* data, std::size_t count, int timeoutMs, std::size_t* received) {
  *received = 0;
  int fd = static_cast<int>(handle_);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    ssize_t n = ::recv(fd, data, count, MSG_DONTWAIT);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return kSocketNoError;
    }
    if (n == 0) return kSocketConnectionReset;  // the peer closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fromErrno(errno);
    // Nothing waiting: one wait of at most the time-out (what is left of it
    // after an interrupted poll).
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (rc > 0) break;
      if (rc == 0) return kSocketTimedOut;
      if (errno != EINTR) return fromErrno(errno);
    }
  }
}

int BlockSocket::OsPoll(int timeoutMs, bool* readable) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return fromErrno(errno);
  *readable = rc > 0;
  return kSocketNoError;
}

}  // namespace platform
