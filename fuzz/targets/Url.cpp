// http::ParseURL on arbitrary text.
#include <string>

#include "fuzz/FuzzTargets.h"
#include "http/HTTPDownloader.h"

namespace fuzz {

void Url(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const http::ParsedURL u = http::ParseURL(url);
  Check(!u.Path.empty() && u.Path[0] == '/', "request URI does not start with /");
  // The one extra byte is needed for empty input, where ParseURL still supplies the path "/": 1 <=
  // 0 + 1.
  Check(u.Path.size() <= url.size() + 1, "request URI longer than the URL");
  Check(u.Host.size() <= url.size(), "host longer than the URL");
  Check(u.Host.find('/') == std::string::npos, "host holds a /");
  // Parsing what a URL is decomposed into gives the same parts again.
  if (u.User.empty() && u.Password.empty() && u.Host.find_first_of(":@[]") == std::string::npos &&
      u.Port.find_first_of("/@") == std::string::npos && url.find("://") != std::string::npos &&
      u.Scheme.find_first_of(":/@") == std::string::npos) {
    const http::ParsedURL again = http::ParseURL(u.Scheme + "://" + u.Host + ":" + u.Port + u.Path);
    Check(again.Host == u.Host && again.Port == u.Port && again.Path == u.Path, "parts do not round-trip");
  }
}

}  // namespace fuzz
