// Files and folders. Paths are 8-bit strings with the native separator; a path
// read from a manifest or written with "\" is turned native by ToNativePath first.
// Results of these calls are plain Booleans: callers judge success afterwards by
// whether the target exists, as the engine does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// "\" and "/" both become the native separator.
std::string ToNativePath(const std::string& path);

// Without a trailing separator. Every path helper asks for it, so on POSIX it
// is read from the system once and kept (per thread): the programs never
// change it, and whatever does must go through ChangeCurrentDirectory.
std::string CurrentDirectory();
// Changes the current directory (tests; the programs start in the game folder
// and stay there); false when the system refuses.
bool ChangeCurrentDirectory(const std::string& path);
// Absolute against the current directory, "." and ".." segments resolved
// (lexically; links are not followed).
std::string ExpandFileName(const std::string& path);
std::string ExtractFilePath(const std::string& path);  // folder with its trailing separator
std::string ExtractFileName(const std::string& path);  // after the last separator

// The running program: full path of its file, and its folder with a trailing separator.
std::string ProgramFilePath();
std::string ProgramFolder();
// "X.exe" as this platform names the program file ("X" on Linux).
std::string ExecutableName(const std::string& windowsName);

bool FileExists(const std::string& path);  // a file (not a folder)
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);                   // creates the folder and all missing parents
bool DeleteFile(const std::string& path);                         // one file
bool DeleteTree(const std::string& path);                         // a file, or a folder with everything in it
bool RenameFile(const std::string& from, const std::string& to);  // fails when `to` exists on Windows
bool CopyFile(const std::string& from, const std::string& to);    // overwrites `to`
// Moves `from` over `to` in one step, replacing an existing file: at every moment
// `to` is either the old file or the new one (rename(2); MoveFileEx with
// MOVEFILE_REPLACE_EXISTING). False when it could not be done; both then stay.
bool MoveFileReplacing(const std::string& from, const std::string& to);

// Size of the first directory entry matching the path used as a search pattern
// (any attribute; a folder gives 0); -1 when nothing matches or the path is empty.
std::int64_t FindFirstSize(const std::string& pattern);

// Size and last-write time of a file, read by one query (what a size query
// costs), so a check can tell a file changed since it was recorded without
// reading it. WriteTime is only compared for equality: nanoseconds since 1970
// on POSIX, the 100-ns FILETIME on Windows. nullopt for a folder or nothing.
struct FileStamp {
  std::int64_t Size = 0;
  std::int64_t WriteTime = 0;
};
std::optional<FileStamp> StampOf(const std::string& path);

// Lets the system start the file as a program. The one rule for every file the
// programs make runnable (a downloaded program, the game's start program, a
// program the shell is asked to open): on POSIX the execute bit is added for the
// owner, and for the group and others where they may read the file (as chmod +x
// under a usual umask), so a file never becomes runnable by someone who cannot
// read it; no other bit changes. True when the file is runnable afterwards.
// True and nothing to do on Windows, where a program is known by its name.
bool MarkExecutable(const std::string& path);
// Whether the file carries an execute bit (always false on Windows).
bool IsExecutable(const std::string& path);

// Bytes the current user may still write on the volume that holds the folder
// (statvfs f_bavail; GetDiskFreeSpaceEx); -1 when it cannot be told.
std::int64_t FreeDiskSpace(const std::string& folder);

}  // namespace platform
