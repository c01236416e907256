// A raw HTTP/1.1 client for the tools' server tests: it sends the request
// target byte for byte (so ".." reaches the server unchanged) and reads the
// reply as it comes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace toolstest {

struct HttpReply {
  int status = 0;                              // 0 when no reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// One request over a fresh connection ("Connection: close"); the whole reply is
// read until the server closes (time-out 10 s).
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& extraHeaders = {});

// One connection to 127.0.0.1:port kept open across requests, as a client that
// reuses its connection does. Request() sends one request and reads its reply by
// its Content-Length; a reply that cannot be read in full (the server closed the
// connection, or 10 s passed without a byte) has status 0, and so has every
// request after it.
class KeptAliveConnection {
 public:
  explicit KeptAliveConnection(int port);
  ~KeptAliveConnection();
  KeptAliveConnection(const KeptAliveConnection&) = delete;
  KeptAliveConnection& operator=(const KeptAliveConnection&) = delete;

  HttpReply Request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& extraHeaders = {});

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last reply
};

}  // namespace toolstest
