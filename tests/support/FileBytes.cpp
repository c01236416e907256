/*
 * Reads and writes whole files through binary streams, so no line ending is translated; the plain
 * read is the optional one with a failed open turned into an empty string.
 */
#include "tests/support/FileBytes.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

std::string ReadFileBytes(const fs::path& path) { return ReadFileIfAny(path).value_or(std::string()); }

std::optional<std::string> ReadFileIfAny(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open sets the same state, so it needs no check of its own.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testsupport
