// Lines out of bytes that arrive in pieces (a helper program's output).
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The first whole line of `buffer` without its "\n", taken out of the buffer;
// nullopt (the buffer untouched) while no whole line has arrived.
inline std::optional<std::string> TakeLine(std::string& buffer) {
  const std::size_t eol = buffer.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, eol);
  buffer.erase(0, eol + 1);
  return line;
}

}  // namespace testsupport
