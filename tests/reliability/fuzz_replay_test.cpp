// Every saved fuzz input replayed through its target: the findings kept in
// tests/fixtures/fuzz/<target>/ (each once a crash or a broken rule) and the
// seeds in fuzz/corpus/<target>/. Under ./run test --sanitize=address the
// memory checks apply as in the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzTargets.h"

namespace {

namespace fs = std::filesystem;

std::string SourceDir() {
  const char* dir = std::getenv("VELMORAN_SOURCE_DIR");
  return dir ? dir : ".";
}

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const fs::path& folder :
       {fs::path(SourceDir()) / "tests/fixtures/fuzz" / target, fs::path(SourceDir()) / "fuzz/corpus" / target}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzReplay, SavedInputsKeepEveryRule) {
  const fuzz::Target& target = GetParam();
  const std::vector<fs::path> files = Inputs(target.Name);
  ASSERT_FALSE(files.empty()) << "no seeds for " << target.Name << " below " << SourceDir();
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      target.Run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const fuzz::Broken& e) {
      ADD_FAILURE() << file << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::kTargets),
                         [](const ::testing::TestParamInfo<fuzz::Target>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
