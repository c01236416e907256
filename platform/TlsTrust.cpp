// The trust both systems' TLS sessions share: which CA file, if any, replaces
// the system's trust.
#include "platform/Environment.h"
#include "platform/Tls.h"

#ifndef VELMORAN_CA_FILE
#define VELMORAN_CA_FILE ""
#endif

namespace platform::tls {

std::string CAFile() {
  if (auto value = GetEnvironmentVariable("VELMORAN_CA_FILE"); value && !value->empty()) return *value;
  return VELMORAN_CA_FILE;
}

}  // namespace platform::tls
