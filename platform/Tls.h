// Internal to the socket layer: one TLS client session over a connected
// socket, one implementation per system (platform/posix/Tls.cpp: the system's
// OpenSSL; platform/win32/Tls.cpp: Schannel). BlockSocket (platform/Socket.h)
// is its only user.
//
// Both implementations keep one rule for the server's certificate, checked by
// our own code: the chain ends at a trusted root (the system's trust, or only
// the certificates of the studio's CA file when one is set, see CAFile()); the
// leaf is for the name or IP address asked for; no certificate of the chain is
// out of its validity period or known to be revoked (a revocation status that
// cannot be had, offline or unknown, is not a failure); TLS 1.2 or newer.
//
// The session moves ciphertext through a Transport: the socket's own send and
// receive on the handle, with the socket's codes (platform/Socket.h). Every
// call returns such a code (0 = none). Not thread-safe: one thread uses a
// session at a time, like its socket.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::tls {

struct Transport {
  // Sends all bytes or fails.
  std::function<int(const char* data, std::size_t count)> Send;
  // One receive of at most count bytes, waiting up to timeoutMs for the first;
  // kSocketTimedOut when nothing came, kSocketConnectionReset on the peer's close.
  std::function<int(char* data, std::size_t count, int timeoutMs, std::size_t* received)> Recv;
};

class Session {
 public:
  virtual ~Session() = default;
  // The whole handshake within timeoutMs. On failure kSocketTLSFailed (or the
  // transport's code: time-out, reset) and Failure() says why.
  virtual int Handshake(const std::string& serverName, int timeoutMs) = 0;
  virtual int Send(const char* data, std::size_t count) = 0;
  // Decrypted bytes, at most count, as soon as some are there; waits up to
  // timeoutMs in all. The peer's close (with or without its TLS close
  // message) = kSocketConnectionReset.
  virtual int Recv(char* data, std::size_t count, int timeoutMs, std::size_t* received) = 0;
  // Decrypted bytes, or whole records, already held that Recv would return
  // without touching the socket.
  virtual bool Pending() const = 0;
  // Why the handshake failed, in words for the player, without the server's
  // name: "the certificate is not trusted".
  virtual const std::string& Failure() const = 0;
};

std::unique_ptr<Session> NewSession(Transport transport);

// The studio's CA file (PEM): the environment variable VELMORAN_CA_FILE when
// set and not empty, else the one the build was configured with (empty =
// the system's trust). When set, only the certificates in it are trusted.
std::string CAFile();

// The failure sentences both systems use (without the server's name).
namespace reason {
inline std::string NotTrusted() { return "the certificate is not trusted"; }
inline std::string OtherNames(const std::string& names) { return "the certificate is for other names (" + names + ")"; }
inline std::string Expired(const std::string& date) { return "the certificate expired on " + date; }
inline std::string NotYetValid(const std::string& date) { return "the certificate is valid only from " + date; }
inline std::string Revoked() { return "the certificate has been revoked"; }
inline std::string NoProtocol() { return "the server offers no protocol version we accept (TLS 1.2 or newer)"; }
inline std::string NoCAFile(const std::string& path) { return "the CA file " + path + " cannot be read"; }
}  // namespace reason

}  // namespace platform::tls
