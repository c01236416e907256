// The player's proxy on Windows: the user's setting (Internet Options, or
// Settings > Network > Proxy > "Use a proxy server"), a fixed proxy with its
// bypass list. An automatic configuration (a PAC script or detection) is not
// followed.
#include "platform/win32/WinApi.h"

#include <winhttp.h>

#include "platform/Proxy.h"

namespace platform {
namespace {

std::string narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// "host:port" for the scheme out of "host:port" (every scheme) or
// "http=host:port;https=host:port;ftp=..." (one per scheme).
std::string entryFor(const std::string& list, const std::string& scheme) {
  std::string common;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find_first_of("; ", at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (!entry.empty() && common.empty()) common = entry;
    } else {
      std::string name = entry.substr(0, eq);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (name == scheme) return entry.substr(eq + 1);
    }
    at = end + 1;
  }
  return common;
}

}  // namespace

ProxySetting PlayerProxyFor(const std::string& scheme, const std::string& host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::string proxies = narrow(config.lpszProxy), bypass = narrow(config.lpszProxyBypass);
  for (LPWSTR s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
    if (s) GlobalFree(s);
  std::string lowerScheme;
  for (char c : scheme) lowerScheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const std::string address = entryFor(proxies, lowerScheme);
  if (address.empty() || InBypassList(bypass, host)) return {};
  return ParseProxyAddress(address);
}

}  // namespace platform
