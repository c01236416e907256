// Path helpers the two companion tools share (header-only: each tool is its
// own program and links no library of the other).
#pragma once

#include <filesystem>

namespace tools {

// Whether `path` is `root` or lies below it, comparing the paths' parts as
// they are written (make both absolute and normal first; nothing is resolved).
inline bool IsBelow(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace tools
