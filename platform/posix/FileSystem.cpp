// Files and folders on POSIX systems.
#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so a dangling link fails here just as a missing file does; functions
// that must see the link itself call lstat instead.
bool statOf(const std::string& path, struct stat& st) {
  if (path.empty()) return false;
  return ::stat(path.c_str(), &st) == 0;
}

// The size check keeps "/" whole, while "a//" becomes "a".
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The search-pattern wildcards: "*" any run of characters, "?" any one character,
// letters compared without regard to case.
bool wildcardMatch(const char* pattern, const char* name) {
  // Where to resume after a mismatch: the pattern just past the latest '*', and the name position
  // where that star's run currently ends. Remembering only the latest star is enough, because
  // anything an earlier star could take up, the later one can take up too.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || (*pattern && LowerAscii(*pattern) == LowerAscii(*name))) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      // Let the star take one more character and try again. With "a*c" against "abcc", the star
      // first takes "b", then the pattern runs out at the first "c" with one character left; the
      // star grows to "bc" and the last "c" matches.
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// The entry's size, a link's target's where it has one (a dangling link: the
// link's own). The entry is looked at first without following: a missing
// file, the common case of a fresh install, then costs one call, not two.
std::int64_t entrySize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // When the target cannot be reached, st keeps the values lstat gave for the link.
    if (::stat(path.c_str(), &target) == 0) st = target;
  }
  // A folder counts as 0 bytes, which keeps it apart from the -1 of an entry that is not there.
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

std::string ToNativePath(const std::string& path) {
  std::string result = path;
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

namespace {

std::string SystemCurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return withoutTrailingSeparators(buffer.data());
    // ERANGE means only that the buffer was too small, so it is doubled and the call repeated; on
    // other errors the result is empty.
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// Bumped by every ChangeCurrentDirectory; a thread's kept copy of another
// generation is read again.
std::atomic<std::uint64_t> currentDirectoryGeneration{1};

}  // namespace

std::string CurrentDirectory() {
  struct Kept {
    std::uint64_t generation = 0;
    std::string path;
  };
  thread_local Kept kept;
  // Read before the directory is asked for. If another thread changes the directory in between,
  // the copy is filed under the old generation and the next call reads it again; loading the
  // number afterwards could mark an outdated path as current.
  const std::uint64_t generation = currentDirectoryGeneration.load(std::memory_order_acquire);
  // An empty path is the mark of a failed read, so it is retried even within the same generation.
  if (kept.generation != generation || kept.path.empty()) {
    kept.path = SystemCurrentDirectory();
    kept.generation = generation;
  }
  return kept.path;
}

bool ChangeCurrentDirectory(const std::string& path) {
  const bool changed = ::chdir(path.c_str()) == 0;
  // The bump comes after chdir, so a thread that sees the new number also finds the new directory.
  // After a failed chdir it costs each thread just one extra read.
  currentDirectoryGeneration.fetch_add(1, std::memory_order_acq_rel);
  return changed;
}

// Works on the text alone: the path need not exist, and links are not resolved before ".." removes
// the part ahead of it. "/a/./b/../c/" gives the parts a and c, hence "/a/c/".
std::string ExpandFileName(const std::string& path) {
  if (path.empty()) return std::string();
  std::string full = path.front() == '/' ? path : CurrentDirectory() + "/" + path;
  const bool trailing = full.back() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  // One condition for both cases, so the root comes out as a single "/" even when the input ended
  // in a separator.
  if (result.empty() || trailing) result += "/";
  return result;
}

// The slash stays with the folder, so folder plus file name gives the path back: "a/b.txt" splits
// into "a/" and "b.txt", and a bare name has an empty folder.
std::string ExtractFilePath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramFilePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink cuts a long target short without an error and adds no terminator. A completely
    // filled buffer may therefore hold a truncated path and is doubled; otherwise n gives the
    // length.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() { return ExtractFilePath(ProgramFilePath()); }

std::string ExecutableName(const std::string& windowsName) {
  static const std::string kExe = ".exe";
  // Strictly longer, so a name that is only ".exe" stays as it is; "Tool.EXE" becomes "Tool".
  if (windowsName.size() > kExe.size() &&
      std::equal(kExe.begin(), kExe.end(), windowsName.end() - static_cast<std::ptrdiff_t>(kExe.size()),
                 [](char a, char b) { return a == LowerAscii(b); })) {
    return windowsName.substr(0, windowsName.size() - kExe.size());
  }
  return windowsName;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return statOf(path, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return statOf(path, st) && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(withoutTrailingSeparators(path)), ec);
  // The folder's presence decides, not ec, so a folder that already existed counts as success.
  return DirectoryExists(path);
}

bool DeleteFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder can be deleted, dangling or not, while a
  // real folder is refused.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool DeleteTree(const std::string& path) {
  if (path.empty()) return false;
  // Without its trailing separator a link to a folder is removed as the link;
  // with it, the folder the link points to would be emptied.
  const std::string target = withoutTrailingSeparators(path);
  std::error_code ec;
  fs::remove_all(fs::path(target), ec);
  struct stat st {};
  // Success means nothing is left under the name, so a path that never existed gives true as well.
  return ::lstat(target.c_str(), &st) != 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MoveFileReplacing(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  // rename puts the file in place of an existing target in one step. It fails between file
  // systems, and there is no fallback to copying.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  std::error_code ec;
  return fs::copy_file(fs::path(from), fs::path(to), fs::copy_options::overwrite_existing, ec) && !ec;
}

std::int64_t FindFirstSize(const std::string& pattern) {
  if (pattern.empty()) return -1;
  const std::string name = ExtractFileName(pattern);
  if (name.empty()) return -1;  // "folder/" names no entry
  // Without wildcards the file system looks the name up directly; wildcards are honoured only in
  // the last part of the path, the folder is taken literally.
  if (name.find_first_of("*?") == std::string::npos) return entrySize(pattern);
  std::string folder = ExtractFilePath(pattern);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return -1;
  std::vector<std::string> matches;
  while (dirent* entry = ::readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    if (wildcardMatch(name.c_str(), entryName.c_str())) matches.push_back(entryName);
  }
  ::closedir(dir);
  // The listing order of a folder is arbitrary here; name order makes "first" repeatable.
  std::sort(matches.begin(), matches.end());
  for (const std::string& match : matches) {
    const std::int64_t size = entrySize(folder + match);
    // An entry that vanished since the listing gives -1 and is passed over for the next match.
    if (size >= 0) return size;
  }
  return -1;
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (!statOf(path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.Size = static_cast<std::int64_t>(st.st_size);
  // Nanoseconds since the epoch, widened to 64 bits before multiplying: 2 s and 5 ns give
  // 2000000005.
  stamp.WriteTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

bool MarkExecutable(const std::string& path) {
  struct stat st {};
  if (!statOf(path, st)) return false;
  // Read permission carries over to execute permission, as chmod +x does under a usual umask.
  const mode_t exec = ((st.st_mode & S_IRUSR) ? S_IXUSR : 0) | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((st.st_mode & S_IROTH) ? S_IXOTH : 0) | S_IXUSR;
  // Skipping chmod here lets a file that already has the bits succeed even when the caller does
  // not own it.
  if ((st.st_mode & exec) == exec) return true;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | exec) == 0;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // Tests the owner's bit, not whether the current user may run the file.
  return statOf(path, st) && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

std::int64_t FreeDiskSpace(const std::string& folder) {
  struct statvfs info {};
  if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return -1;
  // f_bavail leaves out blocks reserved for privileged users and is counted in units of f_frsize:
  // 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace platform
