// The player's proxy: which HTTP proxy, if any, a request to a server should
// go through, as the system is set up.
//
// Linux: the environment, read the way curl reads it. https addresses use
// https_proxy (or HTTPS_PROXY), http addresses http_proxy (lowercase only:
// a web server's CGI programs get HTTP_PROXY from a request's "Proxy:"
// header), either falls back to all_proxy / ALL_PROXY; no_proxy (or NO_PROXY)
// lists the hosts that are reached directly.
// Windows: the user's proxy setting (WinHttpGetIEProxyConfigForCurrentUser),
// a fixed proxy with its bypass list; an automatic configuration (a script or
// detection) is not followed, and such a setting means a direct connection.
//
// A proxy address is [http://][USER[:PASSWORD]@]HOST[:PORT] (port 1080 when
// left out, as curl has it; USER and PASSWORD percent-decoded). A proxy of
// another kind (socks5://, https://) cannot be used and means a direct
// connection. Any thread; reads the settings at each call.
#pragma once

#include <string>

namespace platform {

struct ProxySetting {
  std::string Host;  // empty = connect directly
  std::string Port;
  std::string User;
  std::string Password;
};

// scheme "http" or "https" (any case), host as in the URL (no brackets).
ProxySetting PlayerProxyFor(const std::string& scheme, const std::string& host);

// The parts both systems share (platform/Proxy.cpp).
// A proxy address as above; Host empty when it is not one we can use.
ProxySetting ParseProxyAddress(const std::string& address);
// True when host is in a no_proxy list: entries separated by commas or blanks;
// "*" matches every host; a name matches itself and the names below it
// ("example.com" and ".example.com" both match "cdn.example.com"); an IP
// address matches itself; a ":port" after an entry is ignored. No case.
bool InNoProxyList(const std::string& list, const std::string& host);
// True when host is in a Windows bypass list: entries separated by ";" or
// blanks, "*" a wildcard ("*.example.com", "10.*"), "<local>" every name
// without a dot. No case.
bool InBypassList(const std::string& list, const std::string& host);

}  // namespace platform
