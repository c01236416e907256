/*
 * Gives a test a newly created folder of its own and plain file access below it. The constructor
 * raises unless it made the folder itself, so the destructor can remove the whole tree.
 */
#include "tests/support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/support/FileBytes.h"

namespace testsupport {

namespace fs = std::filesystem;

#ifdef _WIN32
// No mkdtemp: the process id, a counter and the clock make the name, and
// create_directory fails rather than reuse a folder that is already there.
TempDir::TempDir() {
  // Tells apart folders made by one process within the same clock tick.
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("velmoran-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) +
                         "-" + std::to_string(GetTickCount64() % 100000));
    std::error_code ec;
    // False for a folder that already exists, even without an error; the next round then tries a
    // new counter value.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmoran-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real name
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const { return (fs::path(path_) / fs::path(relative)).string(); }

std::string TempDir::Write(std::string_view relative, std::string_view bytes) const {
  WriteFileBytes(Path(relative), bytes);
  return *this / relative;
}

std::string TempDir::Read(std::string_view relative) const {
  std::optional<std::string> bytes = ReadFileIfAny(Path(relative));
  if (!bytes) throw std::runtime_error("cannot read " + Path(relative));
  return *bytes;
}

bool TempDir::Exists(std::string_view relative) const { return fs::exists(Path(relative)); }

}  // namespace testsupport
