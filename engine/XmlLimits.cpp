/*
 * Scans the raw bytes once for "<" and "=", judging each by the byte after it, and throws when
 * either count exceeds its size-based limit.
 */
#include "engine/XmlLimits.h"

#include <string>

#include "engine/Xml.h"

namespace engine {

void CheckXmlDensity(std::string_view bytes) {
  std::size_t elements = 0;
  std::size_t attributes = 0;
  const std::size_t n = bytes.size();
  for (std::size_t i = bytes.find_first_of("<="); i != std::string_view::npos && i + 1 < n;
       i = bytes.find_first_of("<=", i + 1)) {
    const char next = bytes[i + 1];
    if (bytes[i] == '<') {
      if (next != '/' && next != '!' && next != '?') ++elements;
    } else if (next == '"' || next == '\'' || next == ' ' || next == '\t' || next == '\r' || next == '\n') {
      ++attributes;
    }
  }
  // With "<a/>" repeated, 4681 elements in 18724 bytes just pass (4096 + 585); one more makes 4682
  // against the same limit and throws.
  if (elements > kElementAllowance + n / kBytesPerElement) {
    throw XmlError("Invalid XML: " + std::to_string(elements) + " elements in " + std::to_string(n) +
                   " bytes, more than a manifest of that size holds");
  }
  if (attributes > kAttributeAllowance + n / kBytesPerAttribute) {
    throw XmlError("Invalid XML: " + std::to_string(attributes) + " attributes in " + std::to_string(n) +
                   " bytes, more than a manifest of that size holds");
  }
}

}  // namespace engine
