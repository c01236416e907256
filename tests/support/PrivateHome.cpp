// Linked into every test program. CTest points the per-user folders into
// build/test-home/NAME (tests/CMakeLists.txt) and says so in VELMORAN_TEST_HOME;
// a test program started by hand gets a temporary home of its own instead, so
// its logs and settings never land in the real home folder. Removed at exit.
#ifndef _WIN32

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PrivateHome {
  std::string folder;

  PrivateHome() {
    if (std::getenv("VELMORAN_TEST_HOME")) return;  // chosen by CTest or a parent test program
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmoran-test-home.XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    folder = pattern;
    setenv("HOME", folder.c_str(), 1);
    setenv("LOCALAPPDATA", (folder + "/local").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    setenv("VELMORAN_TEST_HOME", folder.c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

PrivateHome privateHome;

}  // namespace

#endif
