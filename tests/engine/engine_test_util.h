// Small pieces the engine tests share: a temporary game folder that is the
// current directory for one test, file helpers, the program's log read back,
// and recording doubles for the application object and the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/AppControl.h"
#include "platform/Shell.h"

namespace enginetest {

namespace fs = std::filesystem;

void WriteFileBytes(const fs::path& path, const std::string& bytes);  // creates the folders
std::string ReadFileBytes(const fs::path& path);                      // "" when missing
std::string Bytes(std::size_t count, std::uint32_t seed);             // deterministic content
std::string Sha1Upper(const std::string& bytes);

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh folder under the system's temporary folder, made the current
// directory; the old current directory is restored and the folder removed at
// the end.
class GameFolder {
 public:
  GameFolder();
  ~GameFolder();
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
  const fs::path& Path() const { return path_; }
  // The absolute path of a path relative to the folder, in native form.
  std::string Abs(const std::string& relative) const;

 private:
  fs::path path_;
  fs::path previous_;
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

class RecordingApp : public engine::AppControl {
 public:
  void Terminate() override { ++terminates; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  int terminates = 0;
  std::vector<std::string> messages;
};

class RecordingShell : public platform::Shell {
 public:
  bool Execute(const std::string& file, platform::ShellVerb verb) override {
    calls.emplace_back(file, verb);
    return true;
  }
  std::vector<std::pair<std::string, platform::ShellVerb>> calls;
};

// Installs the doubles for the lifetime of the object and resets the engine's
// process-wide state (DistributionURL, the flags, NotifyWindowHandle).
class EngineDoubles {
 public:
  EngineDoubles();
  ~EngineDoubles();
  RecordingApp app;
  RecordingShell shell;
};

}  // namespace enginetest
