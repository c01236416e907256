/*
 * Finds where a request head ends in the received bytes and reads that head into a RequestHead,
 * keeping no state between calls, so a caller can ask again as more bytes come. The text up to the
 * position FindHeadEnd returns is what ParseRequestHead takes; it fills the request as it goes, so
 * a false return can leave it partly filled. KeepAlive then judges the stored version and
 * Connection field.
 */
#include "tools/distserver/HttpRequest.h"

#include "platform/Text.h"

namespace tools::distserver {

namespace {

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

// -1 marks a character that is no hex digit, so PercentDecode tests both digits before combining
// them: '2' and 'F' give 2 * 16 + 15 = 47.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' && c != ';' &&
         c != ':' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
         c != '}';
}

}  // namespace

// "close" wins when both words are present. With neither, HTTP/1.1 keeps the connection and
// HTTP/1.0 does not.
bool RequestHead::KeepAlive() const {
  const std::string connection = platform::LowerCaseAscii(Field("connection"));
  if (connection.find("close") != std::string::npos) return false;
  if (minorVersion == 0) return connection.find("keep-alive") != std::string::npos;
  return true;
}

std::size_t FindHeadEnd(const std::string& buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    // Only the line feeds matter, with at most one \r between them. In "A\r\n\r\n" i is 2 and the
    // result is 5, one past the end.
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The output is not scanned again, so "%252F" becomes "%2F" and not a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ParseRequestHead(const std::string& head, RequestHead& request) {
  std::size_t lineEnd = head.find('\n');
  if (lineEnd == std::string::npos) return false;
  const std::string line = Trim(head.substr(0, lineEnd));
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // "GET /" has a single space, so both searches find the same one and the version is missing.
  if (first == std::string::npos || first == last) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  const std::string version = line.substr(last + 1);
  if (request.method.empty() || request.target.empty() || request.target.find(' ') != std::string::npos) return false;
  for (unsigned char c : request.method)
    if (!IsTokenChar(c)) return false;
  if (version == "HTTP/1.1")
    request.minorVersion = 1;
  else if (version == "HTTP/1.0")
    request.minorVersion = 0;
  else
    return false;
  for (unsigned char c : request.target)
    if (c <= 0x20 || c == 0x7F) return false;
  // The query is cut off before decoding, so an encoded "%3F" stays in the path.
  request.path = PercentDecode(request.target.substr(0, request.target.find_first_of("?#")));

  std::size_t at = lineEnd + 1;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    const std::string field = head.substr(at, end - at);
    at = end + 1;
    if (Trim(field).empty()) break;                         // the blank line
    if (field[0] == ' ' || field[0] == '\t') return false;  // obsolete line folding
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = platform::LowerCaseAscii(field.substr(0, colon));
    // A blank before the colon, as in "Host : x", fails here.
    for (unsigned char c : name)
      if (!IsTokenChar(c)) return false;
    request.fields.emplace(name, Trim(field.substr(colon + 1)));
  }
  return true;
}

}  // namespace tools::distserver
