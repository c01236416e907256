/*
 * Provides the engine tests with files, folders, log access and recording doubles, using the
 * standard library and the platform calls directly. UniqueTempFolder underlies the log folder and
 * both folder classes, whose destructors remove what they made. EngineDoubles points the engine at
 * its own members and detaches them again, so two of them must not overlap in lifetime.
 */
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "sha/SHA.h"

namespace enginetest {
namespace {

fs::path UniqueTempFolder(const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    // True means this call created the folder. An existing name or an error leads to another
    // random name, up to 100 tries.
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// The log of the test program goes into a folder of its own, removed at the end.
class LogFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = UniqueTempFolder("velmoran-engine-log-");
    SetEnv("LOCALAPPDATA", folder_.string());
  }
  void TearDown() override {
    std::error_code ec;
    // The error code form ignores a failed removal, so cleanup cannot fail the test run.
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};

// Registered before main, so LOCALAPPDATA is changed before the first test starts.
[[maybe_unused]] ::testing::Environment* const kLogFolder =
    ::testing::AddGlobalTestEnvironment(new LogFolderEnvironment);

fs::path LogFilePath() {
  return fs::path(platform::LocalAppDataFolder() + "/Velmoran/Saved/logs/" +
                  platform::ExtractFileName(platform::ProgramFilePath()) + ".log");
}

}  // namespace

void WriteFileBytes(const fs::path& path, const std::string& bytes) {
  // A bare file name has no parent to create and goes into the current directory.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this check covers opening as well as
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an empty one both give an empty string; callers cannot tell them apart.
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Bytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  // The same seed repeats the same bytes, and a shorter result is a prefix of a longer one. Seed 1
  // starts from 2654435762 and gives 0x72 first.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

std::string Sha1Upper(const std::string& bytes) {
  std::string hex = sha::SHA1Hex(bytes);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

// The canonical form resolves symbolic links, so the path compares equal to what the system
// reports.
TempFolder::TempFolder() : path_(fs::canonical(UniqueTempFolder("velmoran-tmp-"))) {}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The old directory has to be read before the body changes it.
GameFolder::GameFolder() : previous_(fs::current_path()) {
  path_ = fs::canonical(UniqueTempFolder("velmoran-game-"));
  fs::current_path(path_);
}

GameFolder::~GameFolder() {
  std::error_code ec;
  // Leave the folder before removing it, since some systems refuse to delete a current directory.
  // Error codes are used because an exception leaving a destructor ends the program.
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

std::string GameFolder::Abs(const std::string& relative) const {
  return (path_ / fs::path(platform::ToNativePath(relative))).string();
}

LogReader::LogReader() {
  std::error_code ec;
  const auto size = fs::file_size(LogFilePath(), ec);
  start_ = ec ? 0 : size;
}

std::vector<std::string> LogReader::Lines() const {
  const std::string all = ReadFileBytes(LogFilePath());
  std::vector<std::string> lines;
  // If the log was started afresh and is now shorter than start_, there is nothing to read, and
  // substr is not called past the end.
  std::size_t pos = start_ <= all.size() ? static_cast<std::size_t>(start_) : all.size();
  while (pos < all.size()) {
    std::size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    const std::size_t stamp = line.find("] ");
    if (!line.empty() && line[0] == '[' && stamp != std::string::npos) line.erase(0, stamp + 2);
    lines.push_back(line);
    // Skips the two-character line end. After an unfinished last line this passes the size and
    // ends the loop.
    pos = end + 2;
  }
  return lines;
}

bool LogReader::Contains(const std::string& message) const {
  for (const auto& line : Lines()) {
    if (line == message) return true;
  }
  return false;
}

std::string LogReader::Dump() const {
  std::string out = "log:\n";
  for (const auto& line : Lines()) out += "  " + line + "\n";
  return out;
}

EngineDoubles::EngineDoubles() {
  engine::SetAppControl(&app);
  platform::SetShellForTesting(&shell);
  engine::DistributionURL = "http://127.0.0.1:1/distribution/";
  engine::IsDownloaderProcess = true;
  engine::InstallerStarted = false;
  engine::DownloaderUpdated = false;
  engine::NotifyWindowHandle = 0;
  engine::ResetShutdownForTesting();
}

EngineDoubles::~EngineDoubles() {
  // Runs before the members are destroyed, so the engine holds no pointer to a dead double.
  engine::SetAppControl(nullptr);
  platform::SetShellForTesting(nullptr);
  engine::NotifyWindowHandle = 0;
}

}  // namespace enginetest
