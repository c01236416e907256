// The player's proxy on Linux: the environment, as curl reads it.
#include "platform/Proxy.h"

#include <cstdlib>

namespace platform {
namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first of the names that is set and not empty.
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = variable(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

ProxySetting PlayerProxyFor(const std::string& scheme, const std::string& host) {
  std::string s;
  for (char c : scheme) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const std::string address = s == "https" ? firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                           : firstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (address.empty()) return {};
  if (InNoProxyList(firstSet({"no_proxy", "NO_PROXY"}), host)) return {};
  return ParseProxyAddress(address);
}

}  // namespace platform
