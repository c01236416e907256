// The portable half of the player's proxy: reading a proxy address and the
// lists of hosts reached directly.
#include "platform/Proxy.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands; "p%40ss" gives 4 * 16
    // + 0 = 64, so "p@ss".
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Splits at any of the separators, dropping empty pieces.
template <typename F>
void forEachEntry(const std::string& list, const char* separators, F f) {
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find_first_of(separators, at);
    if (end == std::string::npos) end = list.size();
    if (end > at) f(list.substr(at, end - at));
    at = end + 1;
  }
}

bool wildcardMatch(const std::string& pattern, const std::string& text) {
  // Classic '*' matching with one point to go back to.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star takes one more character and the pattern resumes just after
      // it. With "*.lan" against "a.b.lan", the try at ".b" fails at "b", and the star grows until
      // ".lan" fits the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

ProxySetting ParseProxyAddress(const std::string& text) {
  ProxySetting p;
  std::string rest = trimmed(text);
  const std::size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    // Any scheme but http, in whatever letter case, ends here with nothing filled in; an address
    // without a scheme goes on.
    if (lower(rest.substr(0, sep)) != "http") return p;
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // The last "@" ends the user info and the first colon splits it, so "u:p@ss@h:80" gives user
  // "u", password "p@ss" and host "h". Decoding comes after the splitting, so an encoded separator
  // stays part of the name or password.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    p.User = percentDecoded(userInfo.substr(0, colon));
    if (colon != std::string::npos) p.Password = percentDecoded(userInfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string host = rest, port = "1080";
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return {};
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Returns a fresh setting rather than p, which may already hold the user and password. "host:"
  // fails here too, because its empty port replaced the default.
  if (host.empty() || !digits) return {};
  p.Host = host;
  p.Port = port;
  return p;
}

bool InNoProxyList(const std::string& list, const std::string& host) {
  const std::string name = lower(withoutBrackets(host));
  bool found = false;
  forEachEntry(list, ", \t", [&](std::string entry) {
    entry = lower(entry);
    if (entry == "*") {
      found = true;
      return;
    }
    // "host:port" or "[v6]:port": the port is not looked at.
    if (entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') == std::string::npos ? std::string::npos : entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (!entry.empty() && entry.front() == '.') entry = entry.substr(1);
    if (entry.empty()) return;
    if (name == entry)
      found = true;
    else if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
             name[name.size() - entry.size() - 1] == '.')
      found = true;
  });
  return found;
}

// Unlike in InNoProxyList, an entry must match the whole name, so names below a domain need a
// star, as in "*.example.com", and a port in an entry is not cut off.
bool InBypassList(const std::string& list, const std::string& host) {
  const std::string name = lower(withoutBrackets(host));
  bool found = false;
  forEachEntry(list, "; \t", [&](std::string entry) {
    entry = lower(entry);
    if (entry == "<local>") {
      // Names without a dot count as local; the colon test keeps IPv6 addresses such as "::1",
      // which have no dot either, from passing as such names.
      if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) found = true;
      return;
    }
    if (wildcardMatch(entry, name)) found = true;
  });
  return found;
}

}  // namespace platform
