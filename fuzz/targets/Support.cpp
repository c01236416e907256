// What the targets share: the rule check and the process's scratch folder.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "fuzz/FuzzTargets.h"

namespace fuzz {

void Check(bool condition, const std::string& message) {
  if (!condition) throw Broken(message);
}

namespace {

std::string* scratch = nullptr;

void RemoveScratch() {
  if (!scratch) return;
  std::error_code ec;
  std::filesystem::remove_all(*scratch, ec);
}

}  // namespace

const std::string& ScratchFolder() {
  if (!scratch) {
    // A memory file system where there is one: the targets write files for every
    // input, and flushing them to a disk would make a run crawl.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string pattern = (base / "velmoran-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    scratch = new std::string(pattern);
    std::atexit(RemoveScratch);
  }
  return *scratch;
}

}  // namespace fuzz
