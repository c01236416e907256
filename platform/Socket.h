// BlockSocket: a blocking TCP client socket with the operations and error codes
// the HTTP connection is written against.
//
// Every operation sets LastError() (0 = none) instead of raising; nothing here
// throws for a network failure. The codes are the Windows Sockets numbers on
// every platform, so the callers can test them the same way everywhere:
//   0      no error
//   10054  connection reset, or closed by the peer (a receive met the end)
//   10060  time-out: nothing arrived within one wait of the given length
//   10061  connection refused
//   10091  TLS could not be started: no secure connection to the server
//          (TLSFailure() says why in words)
//   11001  host name not found
// and a few more from the same table (kSocket... below). CloseSocket() keeps
// the code, so it still tells why a connection was given up.
//
// Waits: each single wait for incoming data is limited by the timeout passed to
// the receive (milliseconds). On top of that a caller may set a deadline: every
// wait is cut short to end at it, and once it has passed a receive takes only
// what is already waiting and otherwise ends with 10060 (so a peer that drips a
// byte now and then cannot hold a caller beyond the deadline it has chosen).
// Connect waits at most the time limit it is given (10060 when it runs out;
// 0 = the system's own limit). Sending blocks until all bytes are handed to the
// system or an error occurs; a peer that went away never raises SIGPIPE.
//
// Socket buffers: the system's own sizes are kept (Linux tunes the receive
// window as the transfer goes, and Windows switches its receive-window
// autotuning off for a socket whose SO_RCVBUF is set); only where the system's
// default is below kBufferSize is kBufferSize asked for.
//
// TLS: SSLDoConnect() runs the handshake on the connected socket (after the
// proxy tunnel, when one is set); from then on every send and receive goes
// through it, with the same waits, deadline and codes. The server's
// certificate is checked by our own rules on every system (platform/Tls.h):
// a trusted chain, the name asked for, in its validity period, not known to
// be revoked; TLS 1.2 or newer. There is no switch to turn the check off.
//
// Line ends: a received line may end in CR LF, LF, CR or LF CR; the end is not
// part of the line. Lines longer than kMaxLine fail with kSocketMessageTooLong.
// The socket keeps its own read buffer, so lines and raw bytes may be read in any
// mix and nothing is lost between them.
//
// Not thread-safe: one thread uses an object at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

namespace tls {
class Session;
}

constexpr int kSocketNoError = 0;
constexpr int kSocketInterrupted = 10004;          // WSAEINTR
constexpr int kSocketInvalidArgument = 10022;      // WSAEINVAL
constexpr int kSocketMessageTooLong = 10040;       // WSAEMSGSIZE: a line or block over our limits
constexpr int kSocketAddressFamily = 10047;        // WSAEAFNOSUPPORT
constexpr int kSocketAddressInUse = 10048;         // WSAEADDRINUSE
constexpr int kSocketAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
constexpr int kSocketNetworkDown = 10050;          // WSAENETDOWN
constexpr int kSocketNetworkUnreachable = 10051;   // WSAENETUNREACH
constexpr int kSocketConnectionAborted = 10053;    // WSAECONNABORTED
constexpr int kSocketConnectionReset = 10054;      // WSAECONNRESET, also the peer's orderly close
constexpr int kSocketNoBuffers = 10055;            // WSAENOBUFS
constexpr int kSocketNotConnected = 10057;         // WSAENOTCONN
constexpr int kSocketTimedOut = 10060;             // WSAETIMEDOUT
constexpr int kSocketConnectionRefused = 10061;    // WSAECONNREFUSED
constexpr int kSocketHostUnreachable = 10065;      // WSAEHOSTUNREACH
constexpr int kSocketTLSFailed = 10091;            // TLS start failed (WSASYSNOTREADY's number)
constexpr int kSocketCallFailed = 10107;           // WSASYSCALLFAILURE: anything else
constexpr int kSocketHostNotFound = 11001;         // WSAHOST_NOT_FOUND
constexpr int kSocketTryAgain = 11002;             // WSATRY_AGAIN

// A short English description of an error code ("Connection reset by peer").
std::string SocketErrorText(int code);

class BlockSocket {
 public:
  static constexpr std::size_t kBufferSize = 65536;   // read buffer, send piece size, least SO_RCVBUF / SO_SNDBUF
  static constexpr std::size_t kMaxLine = 64 * 1024;  // longest line RecvString accepts

  BlockSocket();
  ~BlockSocket();  // closes the connection
  BlockSocket(const BlockSocket&) = delete;
  BlockSocket& operator=(const BlockSocket&) = delete;

  // Drops the connection (and any unread bytes); the handle becomes invalid.
  void CloseSocket();
  // True while a socket handle exists (created by Bind or Connect, until closed).
  bool HandleValid() const;

  // Binds the local end to ip:port. "0.0.0.0" (or empty) with port "0" on a
  // socket not yet created does nothing. A specific address creates the socket
  // in that address's family.
  void Bind(const std::string& ip, const std::string& port);

  // Resolves host (IPv4 addresses preferred; IPv6 literals accepted, with or
  // without brackets), creates the socket when needed and connects, blocking
  // for at most timeoutMs per address tried (0 = no limit of our own; the
  // deadline, when set, cuts it short too). When HTTPTunnelIP is set, connects
  // to that HTTP proxy instead and asks it for a tunnel to host:port (CONNECT);
  // a refusal sets kSocketConnectionRefused.
  void Connect(const std::string& host, const std::string& port, int timeoutMs = 0);

  // Starts TLS on the connected socket for serverName (the name or IP address
  // the certificate must be for; the host of the last Connect when empty),
  // the whole handshake within timeoutMs (0 = 60 s) and the deadline.
  // kSocketTLSFailed when no secure connection came about (also without a
  // connection); TLSFailure() then tells why.
  void SSLDoConnect(const std::string& serverName = "", int timeoutMs = 0);
  // Why the last SSLDoConnect failed, for the player: "the certificate is not
  // trusted", "the certificate expired on 2024-01-31", ... Empty otherwise.
  const std::string& TLSFailure() const { return tlsFailure_; }
  // True while the connection speaks TLS.
  bool TLSActive() const { return tls_ != nullptr; }

  // Sends all bytes in pieces of at most kBufferSize; stops at the first error.
  void SendString(std::string_view data);
  void SendBuffer(const void* data, std::size_t count);

  // The next line without its end. On time-out, close or a line over kMaxLine:
  // an empty string and an error code.
  std::string RecvString(int timeoutMs);

  // Whatever bytes have arrived, waiting up to timeoutMs for the first.
  // kSocketTimedOut when nothing arrived, kSocketConnectionReset when the peer closed.
  std::string RecvPacket(int timeoutMs);

  // Collects up to count bytes into buffer and returns the number placed. Each
  // wait for more data is limited to timeoutMs; stops early on an error (the
  // bytes placed so far are still counted).
  std::size_t RecvBufferEx(void* buffer, std::size_t count, int timeoutMs);

  // Whatever has arrived, up to count bytes, into buffer: returns as soon as
  // some bytes are there (buffered ones first), waiting up to timeoutMs for
  // the first. 0 with kSocketTimedOut or kSocketConnectionReset otherwise.
  std::size_t RecvSome(void* buffer, std::size_t count, int timeoutMs);

  // Receives exactly count bytes and hands them to sink in pieces of at most
  // kBufferSize; stops at the first error. Returns the number delivered.
  using Sink = std::function<void(const char* data, std::size_t count)>;
  std::int64_t RecvStreamSize(const Sink& sink, int timeoutMs, std::int64_t count);

  // True when data, or the peer's close, is waiting to be read (no wait).
  bool CanRead(int timeoutMs = 0);

  // The deadline of every later wait (see Waits above) until cleared.
  void SetDeadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  bool DeadlinePassed() const { return std::chrono::steady_clock::now() >= deadline_; }

  int LastError() const { return lastError_; }
  void ResetLastError() { lastError_ = kSocketNoError; }
  // Lets a caller fail the connection with a socket-style code (limits of its own).
  void SetLastError(int code) { lastError_ = code; }

  // HTTP proxy to tunnel through (empty IP = connect directly).
  std::string HTTPTunnelIP;
  std::string HTTPTunnelPort;
  std::string HTTPTunnelUser;
  std::string HTTPTunnelPass;

 private:
  // The portable part (platform/Socket.cpp) keeps the read buffer, the line
  // rules and the choice of addresses; the operating system's part
  // (platform/<os>/Socket.cpp) implements the Os* calls below on the handle and
  // the calls of platform/SocketSystem.h. Each returns an error code (0 = none).
  bool EnsureData(int timeoutMs);      // buffered bytes available (line-end leftovers skipped)
  int FillBuffer(int timeoutMs);       // one receive into the free end of the read buffer
  int WaitLimit(int timeoutMs) const;  // timeoutMs cut short by the deadline (0 once it passed)
  void ConnectTunnel(const std::string& host, const std::string& port, int timeoutMs);

  // Resolves the address, creates the handle when there is none, binds.
  int BindAddress(const std::string& ip, const std::string& port);
  // Resolves (IPv4 first), creates the handle when there is none, connects,
  // waiting at most timeoutMs (-1 = no limit) for each address.
  int ConnectAddress(const std::string& host, const std::string& port, int timeoutMs);
  int OsSend(const char* data, std::size_t count);  // all of it
  // One receive of at most count bytes; waits up to timeoutMs when nothing is
  // waiting. Peer's close = kSocketConnectionReset; nothing within the wait = kSocketTimedOut.
  int OsRecv(char* data, std::size_t count, int timeoutMs, std::size_t* received);
  int OsPoll(int timeoutMs, bool* readable);
  // Send and receive on the connection: through TLS once it is started,
  // else straight on the handle (OsSend, OsRecv).
  int WireSend(const char* data, std::size_t count);
  int WireRecv(char* data, std::size_t count, int timeoutMs, std::size_t* received);

  std::intptr_t handle_ = -1;  // the operating system's socket; -1 = none
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes: buffer_[begin_, end_)
  char skip_ = 0;                    // second character of a CR LF / LF CR pair that may still arrive
  int lastError_ = kSocketNoError;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::string connectedHost_;  // the host of the last Connect (the origin, through a tunnel)
  std::unique_ptr<tls::Session> tls_;
  std::string tlsFailure_;
};

}  // namespace platform
