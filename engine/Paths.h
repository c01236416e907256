// Which paths from a manifest the engine may touch, and the downloader's own
// program file.
//
// A manifest names local files relative to the game folder (the current
// directory), with "/" or "\" as separators. Only paths that stay inside the
// game folder are ever deleted, copied, written or fetched:
//   - lexically: not empty, no drive ("C:"), no leading separator, no ".."
//     segment (IsLocalRelativePath);
//   - on disk: once the path is resolved through the symbolic links that
//     already exist, it still lies below the game folder (StaysInsideGameFolder).
// The lexical test is cheap and runs for every entry; the on-disk test runs
// before anything is changed for an entry.
#pragma once

#include <filesystem>
#include <string>

namespace engine {

bool IsLocalRelativePath(const std::string& path);

// path: relative to the current directory (either separator) or absolute.
// False when the resolved path is not strictly below the current directory.
bool StaysInsideGameFolder(const std::string& path);

// While one is open, StaysInsideGameFolder on this thread resolves the game
// folder once instead of for every path (a manifest of many files asks for
// each). The current directory must not change meanwhile.
class GameFolderScope {
 public:
  GameFolderScope();
  ~GameFolderScope();
  GameFolderScope(const GameFolderScope&) = delete;
  GameFolderScope& operator=(const GameFolderScope&) = delete;

 private:
  std::filesystem::path base_;
  const void* previous_;
  bool resolved_ = false;
};

// The downloader's program file as this platform names it ("VelmoranDownloader.exe"
// on Windows, "VelmoranDownloader" on Linux).
const std::string& DownloaderProgramFile();

}  // namespace engine
