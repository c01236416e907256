#include "tests/tools/RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace toolstest {

namespace {

// Returns a socket the caller must close, or -1. The receive time-out applies to each recv, so a
// reply that trickles in may take longer than 10 s in total.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RequestText(const std::string& method, const std::string& target, bool close,
                        const std::vector<std::string>& extraHeaders) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) request += "Connection: close\r\n";
  for (const std::string& h : extraHeaders) request += h + "\r\n";
  return request + "\r\n";
}

// Status and headers of `raw` up to `headEnd` (the blank line); false when it is no reply.
bool ParseHead(const std::string& raw, std::size_t headEnd, HttpReply& reply) {
  if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return false;
  // "HTTP/1.1 " is 9 characters, and atoi stops at the blank after the code. The 7-character
  // prefix plus the 4 of the blank line guarantee that offset 9 lies inside the text.
  reply.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  // The last header's line break starts at headEnd, so the step past it ends the loop; a head
  // without headers never enters it.
  while (line < headEnd) {
    const std::size_t end = raw.find("\r\n", line);
    const std::string header = raw.substr(line, end - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t valueStart = colon + 1;
      while (valueStart < header.size() && header[valueStart] == ' ') ++valueStart;
      // A header sent twice keeps its last value.
      reply.headers[name] = header.substr(valueStart);
    }
    line = end + 2;
  }
  return true;
}

}  // namespace

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& extraHeaders) {
  HttpReply reply;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  const std::string request = RequestText(method, target, true, extraHeaders);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The server's close, an error and the time-out all end the reading; the head decides whether
    // it was a reply.
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (!ParseHead(raw, headEnd, reply)) return HttpReply{};
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

KeptAliveConnection::KeptAliveConnection(int port) : fd_(ConnectLoopback(port)) {}

KeptAliveConnection::~KeptAliveConnection() {
  if (fd_ >= 0) ::close(fd_);
}

HttpReply KeptAliveConnection::Request(const std::string& method, const std::string& target,
                                       const std::vector<std::string>& extraHeaders) {
  HttpReply reply;
  if (fd_ < 0) return reply;
  const std::string request = RequestText(method, target, false, extraHeaders);
  char buffer[65536];
  // Setting fd_ to -1 keeps the destructor from closing the descriptor again and makes later
  // requests return at once.
  auto fail = [&] {
    ::close(fd_);
    fd_ = -1;
    return HttpReply{};
  };
  auto readMore = [&] {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return fail();
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return fail();
  if (!ParseHead(pending_, headEnd, reply)) return fail();
  const auto length = reply.headers.find("content-length");
  // A HEAD reply may announce a length but carries no body, so waiting for those bytes would run
  // into the time-out.
  const std::size_t bodyLength = method == "HEAD" || length == reply.headers.end() ? 0 : std::stoul(length->second);
  pending_.erase(0, headEnd + 4);
  while (pending_.size() < bodyLength)
    if (!readMore()) return fail();
  reply.body = pending_.substr(0, bodyLength);
  pending_.erase(0, bodyLength);
  return reply;
}

}  // namespace toolstest
