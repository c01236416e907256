// Files and folders on the Win32 API (8-bit ANSI functions). Folder trees are
// deleted by the shell's file operation; sizes come from FindFirstFile.
#include "platform/win32/WinApi.h"

#include <shellapi.h>

#include "platform/FileSystem.h"

#include <vector>

namespace platform {
namespace {

// Wraps the Win32 file calls for paths, existence checks, folder creation, deletion, moving,
// copying and sizes. The functions keep no state and report failure in their results: false, -1,
// an empty string or nullopt, without the system's error code. Paths that need a full form go
// through ExpandFileName, and the existence checks share one attribute query that treats an empty
// path as missing.
bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A path without its trailing separators, except for a root ("C:\", "\").
std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && isSeparator(path.back()) && !(path.size() == 3 && path[1] == ':')) path.pop_back();
  // "C:\games\\" loses both trailing separators and becomes "C:\games"; "C:\" stays, because
  // without its separator it would mean the current folder of that drive.
  return path;
}

DWORD attributesOf(const std::string& path) {
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesA(path.c_str());
}

}  // namespace

std::string ToNativePath(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

bool ChangeCurrentDirectory(const std::string& path) { return SetCurrentDirectoryA(path.c_str()) != 0; }

std::string CurrentDirectory() {
  // The system keeps it in the process's own memory: no call into the kernel.
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::string();
    // On success n leaves out the terminating zero and is smaller than the buffer; when the buffer
    // is too small, n is the size needed with the zero, so the resize below fits the next try.
    if (n < buffer.size()) {
      std::string dir(buffer.data(), n);
      while (!dir.empty() && isSeparator(dir.back())) dir.pop_back();
      // No trailing separator is left, even at a drive root: "C:\" comes back as "C:".
      return dir;
    }
    buffer.resize(n);
  }
}

std::string ExpandFileName(const std::string& path) {
  if (path.empty()) return std::string();
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // A path the system cannot expand is handed back unchanged.
    if (n == 0) return path;
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n);
  }
}

std::string ExtractFilePath(const std::string& path) {
  // The colon counts as a separator, so "C:game.exe" splits into "C:" and "game.exe".
  // ExtractFileName cuts at the same place, so the two results joined give the path again.
  std::size_t i = path.find_last_of("\\/:");
  return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

std::string ExtractFileName(const std::string& path) {
  std::size_t i = path.find_last_of("\\/:");
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string ProgramFilePath() {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) return std::string(buffer.data(), n);
    // When the path does not fit, GetModuleFileNameA returns the buffer's size and not the size
    // needed, so the buffer is doubled until n is smaller.
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() { return ExtractFilePath(ProgramFilePath()); }

std::string ExecutableName(const std::string& windowsName) { return windowsName; }

bool FileExists(const std::string& path) {
  DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::string dir = withoutTrailingSeparator(ExpandFileName(path));
  if (DirectoryExists(dir)) return true;
  // The recursion climbs until a folder exists, then creates downwards. For "C:\a\b" with only
  // "C:\" present, it makes "C:\a" first and "C:\a\b" on the way back.
  const std::string parent = withoutTrailingSeparator(ExtractFilePath(dir));
  if (parent.empty() || parent == dir) return false;  // a root that does not exist
  if (!ForceDirectories(parent)) return false;
  // The second check accepts a folder that another program made between the first check and this
  // call.
  return CreateDirectoryA(dir.c_str(), nullptr) || DirectoryExists(dir);
}

bool DeleteFile(const std::string& path) { return !path.empty() && DeleteFileA(path.c_str()); }

bool DeleteTree(const std::string& path) {
  if (path.empty()) return false;
  // The shell wants a full path without a trailing separator, in a list ended by
  // two zero characters. True when nothing is left at the path.
  const std::string target = withoutTrailingSeparator(ExpandFileName(path));
  std::string from = target;
  from.push_back('\0');
  from.push_back('\0');
  SHFILEOPSTRUCTA op = {};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;  // 0x0414: no recycle bin
  // The call's own result is not used; the answer comes from looking at the target afterwards. A
  // target that was never there therefore gives true as well.
  SHFileOperationA(&op);
  return attributesOf(target) == INVALID_FILE_ATTRIBUTES;
}

bool RenameFile(const std::string& from, const std::string& to) {
  // MoveFileA fails when the target exists; MoveFileReplacing is the variant that overwrites.
  return !from.empty() && !to.empty() && MoveFileA(from.c_str(), to.c_str());
}

bool MoveFileReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED, moving a file to another volume fails instead of turning into a
  // copy.
  return !from.empty() && !to.empty() && MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool CopyFile(const std::string& from, const std::string& to) {
  // FALSE lets an existing target be overwritten.
  return !from.empty() && !to.empty() && CopyFileA(from.c_str(), to.c_str(), FALSE);
}

std::int64_t FindFirstSize(const std::string& pattern) {
  if (pattern.empty()) return -1;
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FindClose(h);
  // The size comes in two 32-bit halves: high 1 and low 5 give 4,294,967,296 + 5 = 4,294,967,301.
  // With a wildcard pattern it is the size of the first match alone.
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<FileStamp> StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() || !GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // Folders have no stamp; they give nullopt just as a missing file does.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  FileStamp stamp;
  stamp.Size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.WriteTime = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  return stamp;
}

// Windows has no execute permission bit to set here, so the answer is only whether the file
// exists.
bool MarkExecutable(const std::string& path) { return FileExists(path); }

bool IsExecutable(const std::string&) { return false; }

std::int64_t FreeDiskSpace(const std::string& folder) {
  ULARGE_INTEGER available{};
  // The first output is the space available to the calling user, which a disk quota can make
  // smaller than the volume's free space.
  if (folder.empty() || !GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace platform
