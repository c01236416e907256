/*
 * Gives engine tests a controlled process: a private log location for the whole program, a private
 * current directory per test, and engine globals put back to known values. The log folder is
 * registered during static initialization, and LogReader later finds the log through the same
 * LOCALAPPDATA setting. A LogReader must be created before the action under test, because it skips
 * what the log already holds.
 */
#include "tests/engine/EngineFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "sha/SHA.h"

namespace enginetest {
namespace {

// The log of the test program goes into a folder of its own, removed at the end.
class LogFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    testsupport::ScopedEnv::Set("LOCALAPPDATA", folder_->Path());
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

// GoogleTest takes ownership of the environment and deletes it; the pointer exists to run the
// registration before main.
[[maybe_unused]] ::testing::Environment* const kLogFolder = ::testing::AddGlobalTestEnvironment(
    new LogFolderEnvironment);

fs::path LogFilePath() {
  return fs::path(platform::LocalAppDataFolder() + "/Velmoran/Saved/logs/" +
                  platform::ExtractFileName(platform::ProgramFilePath()) + ".log");
}

}  // namespace

std::string Bytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  // Unsigned wraparound is intended. The added 1 gives seed 0 the state 1, because these xorshift
  // steps can never leave 0; its first byte is then 0x21.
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

// Members initialize in declaration order and are destroyed in reverse, so the old current
// directory returns before the folder is removed.
GameFolder::GameFolder() : path_(fs::canonical(folder_.Path())), current_(path_) {}

std::string GameFolder::Abs(const std::string& relative) const {
  return (path_ / fs::path(platform::ToNativePath(relative))).string();
}

LogReader::LogReader() {
  std::error_code ec;
  const auto size = fs::file_size(LogFilePath(), ec);
  // A log that does not exist yet counts as empty, so reading starts at 0.
  start_ = ec ? 0 : size;
}

std::vector<std::string> LogReader::Lines() const {
  const std::string all = ReadFileBytes(LogFilePath());
  std::vector<std::string> lines;
  // A log now shorter than the starting offset yields no lines.
  std::size_t pos = start_ <= all.size() ? static_cast<std::size_t>(start_) : all.size();
  while (pos < all.size()) {
    std::size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    const std::size_t stamp = line.find("] ");
    // For example, "[12:00] Done" has its "] " at 6, so 8 characters go and "Done" remains.
    if (!line.empty() && line[0] == '[' && stamp != std::string::npos) line.erase(0, stamp + 2);
    lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

bool LogReader::Contains(const std::string& message) const {
  for (const auto& line : Lines()) {
    // The whole message has to match; a part of a line is not enough.
    if (line == message) return true;
  }
  return false;
}

std::string LogReader::Dump() const {
  std::string out = "log:\n";
  for (const auto& line : Lines()) out += "  " + line + "\n";
  return out;
}

// The doubles install themselves; the engine's process-wide state starts afresh.
EngineDoubles::EngineDoubles() {
  // A loopback URL keeps a test that sets no URL of its own from reaching another machine.
  engine::DistributionURL = "http://127.0.0.1:1/distribution/";
  engine::IsDownloaderProcess = true;
  engine::InstallerStarted = false;
  engine::DownloaderUpdated = false;
  engine::NotifyWindowHandle = 0;
  engine::ResetShutdownForTesting();
}

EngineDoubles::~EngineDoubles() { engine::NotifyWindowHandle = 0; }

}  // namespace enginetest
