// The pieces of HTTP/1.1 the distribution server speaks, without sockets: a
// request head parsed from the bytes read so far, and percent-decoding.
//
// Contract. FindHeadEnd(buffer) is the position after the blank line ending the
// first request head in `buffer` (CRLF CRLF, or LF LF as lenient servers
// accept), or npos while it is incomplete. ParseRequestHead reads the request
// line ("METHOD TARGET HTTP/1.x") and the header fields of such a head; false
// for anything else (the server answers 400 and closes). Header names are kept
// in lower case; a repeated field keeps its first value. PercentDecode turns
// "%XX" into the byte (an invalid escape stays as it is).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tools::distserver {

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  int minorVersion = 1;
  std::map<std::string, std::string> fields;  // lower-case names

  std::string Field(const std::string& lowerName) const {
    const auto it = fields.find(lowerName);
    return it == fields.end() ? std::string() : it->second;
  }
  // Whether the client keeps the connection after this request.
  bool KeepAlive() const;
};

std::size_t FindHeadEnd(const std::string& buffer);
bool ParseRequestHead(const std::string& head, RequestHead& request);
std::string PercentDecode(const std::string& text);

}  // namespace tools::distserver
