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
//
// The check alone does not protect an operation that uses the path by name
// afterwards (a folder can be swapped for a link in between): every create,
// rename, delete, chmod and open below the game folder goes through
// TheGameFolder() (platform/GameFolder.h), which walks from the folder's
// handle and refuses links. A refused link is logged and remembered
// (ReportBelowFailure): the run then ends with that error, never "Done".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <optional>
#include <string>

#include "platform/GameFolder.h"

namespace engine {

bool IsLocalRelativePath(const std::string& path);

// path: relative to the current directory (either separator) or absolute.
// False when the resolved path is not strictly below the current directory.
bool StaysInsideGameFolder(const std::string& path);

// While one is open, StaysInsideGameFolder on this thread resolves the game
// folder once instead of for every path (a manifest of many files asks for
// each), and looks at each entry on the way once: the files of a folder share
// its folders, and a file is asked for by several names (its place, its
// download). The current directory must not change meanwhile, nor the
// entries' kinds matter beyond the scope (the check that opens it reads; what
// later writes goes through the game folder's handle, which refuses links
// itself).
class GameFolderScope {
 public:
  GameFolderScope();
  ~GameFolderScope();
  GameFolderScope(const GameFolderScope&) = delete;
  GameFolderScope& operator=(const GameFolderScope&) = delete;

  // The kind of the entry at `path` as first seen in this scope.
  std::filesystem::file_type KindOf(const std::filesystem::path& path, std::error_code& ec);

 private:
  std::filesystem::path base_;
  const void* previous_;
  bool resolved_ = false;
  std::unordered_map<std::filesystem::path::string_type, std::filesystem::file_type> kinds_;
};

// The game folder (the current directory) opened for handle-based work;
// opened again when the current directory changed since. Raises
// std::runtime_error when it cannot be opened. One thread at a time: the GUI
// thread, or the update session's check thread while a check runs.
platform::GameFolder& TheGameFolder();
// The same for the transfer threads: one handle shared by them all (every call
// names its entry relative to the handle, so many threads use it at once),
// instead of the folder opened and closed again for every file. Opened again
// as TheGameFolder is; raises as it does.
std::shared_ptr<platform::GameFolder> SharedGameFolder();
// Opens the game folder afresh at the next TheGameFolder() and
// SharedGameFolder() (each check of a manifest starts so: a folder mounted or
// replaced since is the one used).
void ReopenGameFolder();

// The path relative to the game folder, native separators, for a path relative
// to it (no ".." segment, no drive) or absolute below it (lexically); nullopt
// otherwise.
std::optional<std::string> BelowGameFolder(const std::string& path);

// Logs what a GameFolder call refused; a refused link is remembered as the
// error the run must end with (the first one). Any thread.
void ReportBelowFailure(const std::string& what, const platform::BelowResult& result);
// When a link on the way takes `path` (relative to the game folder or absolute
// below it) outside, reports the first such link as refused (as above) and
// returns the text naming it; "" otherwise.
std::string ReportLinkOnTheWay(const std::string& path);
// The remembered link refusal ("" when none), and its reset (a new check).
std::string RefusedLinkError();
void ClearRefusedLinkError();

// The downloader's program file as this platform names it ("VelmoranDownloader.exe"
// on Windows, "VelmoranDownloader" on Linux).
const std::string& DownloaderProgramFile();

}  // namespace engine
