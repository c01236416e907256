// Small pieces the engine tests share: a temporary game folder that is the
// current directory for one test, deterministic file contents, the program's
// log read back, and the application and shell doubles installed together.
// (Linking this file also points LOCALAPPDATA at a temporary folder for the
// whole test program, so the program's log never lands in a real home.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeApp.h"
#include "tests/support/doubles/FakeShell.h"

namespace enginetest {

namespace fs = std::filesystem;

using testsupport::ReadFileBytes;                          // "" when missing
using testsupport::WriteFileBytes;                         // creates the folders
std::string Bytes(std::size_t count, std::uint32_t seed);  // deterministic content
std::string Sha1Upper(const std::string& bytes);

using testsupport::TempDir;

// A fresh temporary folder made the current directory; the old current
// directory is restored and the folder removed at the end.
class GameFolder {
 public:
  GameFolder();
  ~GameFolder() = default;
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
  const fs::path& Path() const { return path_; }  // its canonical path
  // The absolute path of a path relative to the folder, in native form.
  std::string Abs(const std::string& relative) const;

 private:
  TempDir folder_;
  fs::path path_;
  testsupport::ScopedCurrentDirectory current_;
};

// The messages the program's log received since construction (the "[stamp] "
// prefix removed).
class LogReader {
 public:
  LogReader();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& message) const;
  std::string Dump() const;  // for failure messages

 private:
  std::uintmax_t start_ = 0;
};

// Installs the doubles for the lifetime of the object and resets the engine's
// process-wide state (DistributionURL, the flags, NotifyWindowHandle).
class EngineDoubles {
 public:
  EngineDoubles();
  ~EngineDoubles();
  doubles::FakeApp app;
  doubles::FakeShell shell;
};

}  // namespace enginetest
