// Text routines of the connection: trimming, splitting, Base64, numbers, and
// header folding. Numbers go through std::to_chars / std::from_chars so the
// user's locale never changes what is sent or read.
#include <algorithm>
#include <charconv>

#include "http/HTTPInternal.h"

namespace http {

// Overwrites from position_ and grows the buffer as needed. With 5 bytes held, position_ 3 and
// count 4, overlap is 2: two bytes are replaced, two are appended, and both the size and position_
// end at 7.
void MemoryStream::Write(const void* data, std::size_t count) {
  const char* p = static_cast<const char*>(data);
  std::size_t at = static_cast<std::size_t>(position_);
  // A position beyond the end is filled up with zero bytes first, which also keeps the subtraction
  // below from wrapping.
  if (at > data_.size()) data_.resize(at, '\0');
  std::size_t overlap = std::min(count, data_.size() - at);
  data_.replace(at, overlap, p, overlap);
  data_.append(p + overlap, count - overlap);
  position_ += static_cast<std::int64_t>(count);
}

namespace text {

namespace {
// Blank means byte values 0 to 32, control characters included. Without the cast, bytes from 0x80
// up would be negative where char is signed and would count as blank.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
}  // namespace

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimRight(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && isBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Splits at the first delimiter only: for "a:b:c" and ":" this gives "a" and SeparateRight gives
// "b:c". Without a delimiter both return the whole text, so the result alone does not tell whether
// one was found.
std::string SeparateLeft(std::string_view s, std::string_view delimiter) {
  std::size_t at = s.find(delimiter);
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

std::string SeparateRight(std::string_view s, std::string_view delimiter) {
  std::size_t at = s.find(delimiter);
  return std::string(at == std::string_view::npos ? s : s.substr(at + delimiter.size()));
}

std::string EncodeBase64(std::string_view in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  std::size_t left = in.size() - i;
  if (left > 0) {
    // One or two bytes remain; the missing ones count as zero bits and show as "=". A single "M"
    // (77) gives indexes 19 and 16, hence "TQ==".
    unsigned v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0u);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += left == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A test of the characters only, not of the address grammar. Two colons are required so that
// "host:80" is not taken for an address; brackets make it false.
bool IsIP6(std::string_view host) {
  if (std::count(host.begin(), host.end(), ':') < 2) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

bool ParseDecimal(std::string_view s, std::int64_t& value) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The whole text must be consumed, so "12x" fails, as do a leading "+" or blank and a number
  // that overflows. After a failure value may already have changed ("12x" leaves 12), so use it
  // only on true.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Joins a header line with its continuation lines. The index must be below lines.size() on entry;
// on return it stands at the first line not consumed, so a caller can go on from there.
std::string NormalizeHeader(const std::vector<std::string>& lines, std::size_t& index) {
  std::string result = lines[index++];
  while (index < lines.size()) {
    std::string next = lines[index];
    if (next.empty() || index + 1 == lines.size()) break;
    std::replace(next.begin(), next.end(), '\t', ' ');
    char first = next[0];
    if (first != ' ' && first != '"' && first != ':' && first != '=') break;
    result += ' ';
    result += Trim(next);
    ++index;
  }
  return TrimRight(result);
}

std::string EncodeRequestTarget(std::string_view target) {
  static const char hex[] = "0123456789ABCDEF";
  target = target.substr(0, target.find('#'));
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // "%" is not in the set, so escapes already present in the target are kept and not encoded
    // twice. A space (0x20) becomes "%20".
    bool unsafe = b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
    if (unsafe) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string DurationText(int milliseconds) {
  // Only whole seconds are shortened: 3000 gives "3 s", while 1500 stays "1500 ms" and 0 is "0
  // ms".
  if (milliseconds >= 1000 && milliseconds % 1000 == 0) return platform::DecimalText(milliseconds / 1000) + " s";
  return platform::DecimalText(milliseconds) + " ms";
}

}  // namespace text
}  // namespace http
