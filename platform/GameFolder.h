// Files below the game folder, reached through handles only.
//
// The downloader may run elevated in a folder that other local users can
// write. Checking a path ("it stays inside") and then using it by name leaves
// a window in which a folder can be swapped for a link to somewhere else, and
// a link planted in advance is followed by any call that takes a name. So
// everything the programs create, rename, delete, make executable, read or
// lock below the game folder goes through a GameFolder:
//   - the game folder is opened once (links in the folder's own path are the
//     player's choice and are followed); every path below it is walked from
//     that handle, one component at a time, never through a link: POSIX uses
//     openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it,
//     else openat(O_NOFOLLOW | O_DIRECTORY) per component; Windows opens each
//     component with FILE_FLAG_OPEN_REPARSE_POINT, refuses reparse points and
//     keeps the folders above the entry open without delete sharing, so none
//     of them can be renamed or replaced while the entry is used;
//   - the entry itself is created, renamed, removed and made executable
//     relative to its folder's handle (openat/renameat/unlinkat/fchmod) or
//     through the entry's own handle (SetFileInformationByHandle);
//   - a link (symbolic link, junction, any reparse point) where a file or
//     folder is expected is refused: the result is Link and its Message names
//     the path. Callers log it and end the run with that error.
//
// Relative paths take "/" or "\" as separators; empty and "." segments are
// skipped; a ".." segment, an absolute path or a drive is refused (Failed).
// Temporary files are created exclusively (never through an existing entry).
//
// A GameFolder may be used from several threads at once: every call is one
// walk with its own handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileStream.h"
#include "platform/FileSystem.h"

namespace platform {

enum class BelowError {
  None,
  Missing,  // nothing at the path (or a folder above it is missing)
  Link,     // a link stands where a file or folder was expected: refused
  Exists,   // an exclusive create found an entry
  Busy,     // the lock is held by another program
  Failed,   // anything else the system refused; Message says what
};

struct BelowResult {
  BelowError Error = BelowError::None;
  std::string Message;  // names the full path, in words a player can act on
  bool Ok() const { return Error == BelowError::None; }
  explicit operator bool() const { return Ok(); }
};

// An exclusive lock held while the object lives (flock; LockFileEx).
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

class GameFolder {
 public:
  // Raises std::runtime_error naming the folder when it cannot be opened.
  static std::unique_ptr<GameFolder> Open(const std::string& folder);
  virtual ~GameFolder() = default;

  // The folder as opened, without a trailing separator.
  const std::string& Path() const { return path_; }
  // Path() + separator + relative, native separators: for messages and for
  // the few calls that can only take a name (starting a program).
  std::string FullPath(const std::string& relative) const;

  enum class Kind { Missing, File, Folder, Link, Other };
  // Link also when a folder above the entry is a link.
  virtual Kind KindOf(const std::string& relative) const = 0;
  // Size and write time of a regular file (as platform::StampOf reports
  // them); nullopt for anything else, a link included.
  virtual std::optional<FileStamp> StampOf(const std::string& relative) const = 0;

  // Creates the folder and every missing folder above it.
  virtual BelowResult MakeFolders(const std::string& relative) = 0;
  // The whole content of a regular file.
  virtual BelowResult ReadFile(const std::string& relative, std::string& content) const = 0;
  // Creates a new file with the bytes; Exists when anything stands at the path.
  virtual BelowResult CreateFile(const std::string& relative, const std::string& bytes) = 0;
  // Writes the bytes to `relative` + ".tmp" (an entry found there is removed
  // first, never opened), flushes them to the disk and renames that over the
  // file: at every moment the file is the old one or the new one. An existing
  // file keeps its permissions.
  virtual BelowResult ReplaceFile(const std::string& relative, const std::string& bytes) = 0;
  // Renames a regular file over `to` (replacing a file there), creating the
  // folders above `to`. A link at either end is refused. With `moved`, a
  // system that learns the file's size and time on the way (POSIX) puts them
  // there, so the caller need not look at the file again; otherwise it stays
  // empty.
  virtual BelowResult Rename(const std::string& from, const std::string& to,
                             std::optional<FileStamp>* moved = nullptr) = 0;
  // Removes one regular file (Missing when there is none; a link is refused
  // and stays).
  virtual BelowResult Remove(const std::string& relative) = 0;
  // Removes a file or a folder with everything in it. Links inside are
  // removed as entries, never followed; a link at `relative` itself too.
  virtual BelowResult RemoveTree(const std::string& relative) = 0;
  // platform::MarkExecutable's rule, through the file's own handle; only a
  // regular file (nothing to do on Windows beyond the checks).
  virtual BelowResult MarkExecutable(const std::string& relative) = 0;
  // Opens a regular file for writing, exclusively (no second writer), the
  // stream a download is written into: `create` makes the file when missing
  // (its folder must exist) and empties it; without it the file must exist and
  // keeps its bytes. A link
  // at the entry or on the way is refused (result Link); nullptr on failure.
  virtual std::unique_ptr<FileStream> OpenForWriting(const std::string& relative, bool create, BelowResult& result) = 0;
  // Takes the exclusive lock on the file (created when missing; never a link).
  // Busy without waiting when another program holds it.
  virtual std::unique_ptr<FolderLock> TryLock(const std::string& relative, BelowResult& result) = 0;

 protected:
  explicit GameFolder(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// The segments of a path relative to the game folder ("/" or "\\" between
// them; empty and "." segments dropped); false for "..", an absolute path, a
// drive or nothing left. Used by both systems' walks.
bool SplitRelativePath(const std::string& relative, std::vector<std::string>& parts);

#ifndef _WIN32
// Tests: false makes the walks use the per-component fallback even where the
// kernel has openat2 (true restores the choice by the kernel).
void UseOpenat2ForTesting(bool use);
#endif

}  // namespace platform
