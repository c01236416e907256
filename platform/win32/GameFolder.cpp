// The game folder through handles on Win32. Every folder on the way to an
// entry is opened with FILE_FLAG_OPEN_REPARSE_POINT (a reparse point - a
// symbolic link, a junction - is refused) and held open without delete
// sharing while the entry is used, so none of them can be renamed, removed or
// replaced by a link meanwhile; the entry itself is opened the same way and
// renamed or deleted through its own handle (SetFileInformationByHandle).
#include "platform/win32/WinApi.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/GameFolder.h"

namespace platform {
namespace {

// Carries out file operations on paths relative to one game folder, which GameFolder::Open checks
// first. An operation begins with WalkTo, which splits the path and returns the folders above the
// entry as open handles, together with the entry's full wide path. The Walk has to stay alive
// while the entry is worked on, because its destruction lets the folders go. The entry is then
// opened and checked through its own handle before it is used. Outcomes travel as BelowResult
// values, and a false one ends the operation.
std::wstring Wide(const std::string& text) {
  // MultiByteToWideChar reports a length of 0 as an error, so empty text is answered here.
  // Otherwise the first call measures and the second fills; with an explicit length, no
  // terminating zero is counted.
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// Sole owner of a Win32 handle: it can be moved but not copied, and a moved-from object is empty.
// Both null and INVALID_HANDLE_VALUE count as empty, since Win32 functions use one or the other to
// signal failure.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    // Without this test, moving a handle onto itself would close it.
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives up ownership without closing; the caller has to close the handle or pass it on.
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void Reset() {
    // An empty object makes no system call, so destroying one after a failed open leaves
    // GetLastError as it was.
    if (Valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Holds the lock taken by TryLock for as long as the object lives. The destructor's body unlocks
// first, and file_ is closed after it.
class Win32Lock : public FolderLock {
 public:
  explicit Win32Lock(Handle file) : file_(std::move(file)) {}
  ~Win32Lock() override {
    // A zeroed OVERLAPPED means offset 0. Offset and length (1 byte) must match the range locked
    // in TryLock, or the unlock fails.
    OVERLAPPED at{};
    UnlockFileEx(file_.Get(), 0, 1, 0, &at);
  }

 private:
  Handle file_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// CreateFileW opens folders only with the backup flag; the reparse flag opens a link itself rather
// than its target. Together they allow one open call for files, folders and links, whose
// attributes then tell them apart.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

Handle OpenEntry(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                 DWORD flags = kNoFollow) {
  return Handle(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

bool AttributesOf(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) { return GetFileInformationByHandle(h, &info) != 0; }

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Needs a handle opened with DELETE access. The entry does not go at once but when its handles are
// closed, so callers that reuse the name must close theirs first.
bool MarkDeleted(HANDLE h) {
  // (Its one field is named through the DeleteFile macro, which WinApi.h takes back.)
  FILE_DISPOSITION_INFO info{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

bool RenameHandle(HANDLE h, const std::wstring& target) {
  // FILE_RENAME_INFO ends in a variable-length name, so the buffer is the structure plus the name
  // with its terminating zero.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  // With no root directory given, the target has to be a full path.
  info->RootDirectory = nullptr;
  // The length is in bytes and leaves out the terminating zero: "C:\g\a" has 6 characters, so 12
  // is stored while 14 bytes are copied.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The system distinguishes a missing entry from a missing folder above it; here both mean missing.
bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

class Win32GameFolder : public GameFolder {
 public:
  explicit Win32GameFolder(std::string path) : GameFolder(std::move(path)) {}

  Kind KindOf(const std::string& relative) const override {
    Walk w = WalkTo(relative);
    // A link among the folders above the entry is reported as Link too. Other walk failures, an
    // unacceptable path among them, read as Missing.
    if (w.Result.Error == BelowError::Link) return Kind::Link;
    if (!w.Result) return Kind::Missing;
    Handle h = OpenEntry(w.Full, FILE_READ_ATTRIBUTES, kShareAll);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.Valid() || !AttributesOf(h.Get(), info)) return Kind::Missing;
    // Tested before the folder bit, because a link to a folder carries both attributes and would
    // otherwise pass for a folder.
    if (IsLink(info.dwFileAttributes)) return Kind::Link;
    return IsFolder(info.dwFileAttributes) ? Kind::Folder : Kind::File;
  }

  std::optional<FileStamp> StampOf(const std::string& relative) const override {
    Walk w = WalkTo(relative);
    if (!w.Result) return std::nullopt;
    Handle h = OpenEntry(w.Full, FILE_READ_ATTRIBUTES, kShareAll);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.Valid() || !AttributesOf(h.Get(), info)) return std::nullopt;
    if (IsLink(info.dwFileAttributes) || IsFolder(info.dwFileAttributes)) return std::nullopt;
    FileStamp stamp;
    stamp.Size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.WriteTime = (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                      info.ftLastWriteTime.dwLowDateTime;
    return stamp;
  }

  BelowResult MakeFolders(const std::string& relative) override {
    // WalkTo creates the folders above the last part only, so a made-up last part turns the whole
    // of relative into folders. For "a\b" it makes a and a\b; ".x" itself is never created.
    Walk w = WalkTo(relative + "\\.x", true);
    return w.Result;
  }

  BelowResult ReadFile(const std::string& relative, std::string& content) const override {
    content.clear();
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    // Without delete sharing the file cannot be renamed or deleted while it is read. The open
    // fails while OpenForWriting's stream has the file, since that one shares nothing.
    Handle h = OpenEntry(w.Full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!h.Valid()) return Failure(relative, "cannot be read");
    // The check uses the handle that is read from, so the file checked and the file read are the
    // same.
    BelowResult plain = PlainFile(h.Get(), relative);
    if (!plain) return plain;
    char buffer[65536];
    for (;;) {
      DWORD n = 0;
      // The leading :: reaches the Win32 function, which the member of the same name hides. After
      // a failure content keeps what was read so far, so only a true result means it is whole.
      if (!::ReadFile(h.Get(), buffer, sizeof buffer, &n, nullptr)) return Failure(relative, "cannot be read");
      if (n == 0) break;
      content.append(buffer, n);
    }
    return {};
  }

  BelowResult CreateFile(const std::string& relative, const std::string& bytes) override {
    Walk w = WalkTo(relative, true);
    if (!w.Result) return w.Result;
    Handle h;
    // CreateNew refuses an existing entry, and the new file is closed when h goes out of scope
    // here.
    return CreateNew(w.Full, relative, bytes, h);
  }

  BelowResult ReplaceFile(const std::string& relative, const std::string& bytes) override {
    Walk w = WalkTo(relative, true);
    if (!w.Result) return w.Result;
    // A link or folder at the target is refused before anything is written.
    BelowResult target = NotALink(w.Full, relative);
    if (!target) return target;
    const std::string tempRelative = relative + ".tmp";
    // The temporary file stands beside the target, so both are on one volume and below the same
    // pinned folders. The target keeps its old content until the rename puts the fully written
    // file in its place.
    const std::wstring temp = w.Full + L".tmp";
    {
      // Whatever stands at the temporary name goes as an entry (a link is
      // deleted itself, never followed); the new file is then made exclusively.
      Handle old = OpenEntry(temp, DELETE | FILE_READ_ATTRIBUTES, kShareAll);
      // The deletion takes effect when old is closed at the end of this block. If the handle lived
      // on, CreateNew would still find the name taken.
      if (old.Valid() && !MarkDeleted(old.Get())) return Failure(tempRelative, "cannot be removed");
    }
    Handle h;
    BelowResult created = CreateNew(temp, tempRelative, bytes, h);
    if (!created) return created;
    if (!RenameHandle(h.Get(), w.Full)) {
      // The message is built before MarkDeleted, which can overwrite the system's error code. The
      // temporary file goes when h is closed on return.
      BelowResult failed = Failure(relative, "cannot be replaced");
      MarkDeleted(h.Get());
      return failed;
    }
    return {};
  }

  BelowResult Rename(const std::string& from, const std::string& to,
                     std::optional<FileStamp>* /*moved: the caller looks itself*/ = nullptr) override {
    Walk source = WalkTo(from);
    if (!source.Result) return source.Result;
    Walk target = WalkTo(to, true);
    if (!target.Result) return target.Result;
    Handle h = OpenEntry(source.Full, DELETE | FILE_READ_ATTRIBUTES, kShareAll);
    if (!h.Valid()) return Failure(from, "cannot be opened");
    BelowResult plain = PlainFile(h.Get(), from);
    if (!plain) return plain;
    BelowResult over = NotALink(target.Full, to);
    if (!over) return over;
    if (!RenameHandle(h.Get(), target.Full)) return Failure(to, "cannot be replaced by " + Quoted(from));
    return {};
  }

  BelowResult Remove(const std::string& relative) override {
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    Handle h = OpenEntry(w.Full, DELETE | FILE_READ_ATTRIBUTES, kShareAll);
    if (!h.Valid()) return Failure(relative, "cannot be removed");
    BelowResult plain = PlainFile(h.Get(), relative);
    if (!plain) return plain;
    // The file goes when h is closed on return.
    if (!MarkDeleted(h.Get())) return Failure(relative, "cannot be removed");
    return {};
  }

  BelowResult RemoveTree(const std::string& relative) override {
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    // RemoveEntry counts a missing entry as success, so this probe is what lets the caller learn
    // that there was nothing to remove.
    Handle probe = OpenEntry(w.Full, FILE_READ_ATTRIBUTES, kShareAll);
    if (!probe.Valid()) return Failure(relative, "cannot be removed");
    probe.Reset();
    if (!RemoveEntry(w.Full))
      return {BelowError::Failed,
              Quoted(relative) + " could not be removed completely: " + win32::SystemErrorText(GetLastError())};
    return {};
  }

  BelowResult MarkExecutable(const std::string& relative) override {
    // Windows knows a program by its name: only the checks.
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    Handle h = OpenEntry(w.Full, FILE_READ_ATTRIBUTES, kShareAll);
    if (!h.Valid()) return Failure(relative, "cannot be opened");
    return PlainFile(h.Get(), relative);
  }

  std::unique_ptr<FileStream> OpenForWriting(const std::string& relative, bool create, BelowResult& result) override {
    Walk w = WalkTo(relative);  // the folders must exist: a transfer makes none
    result = w.Result;
    if (!result) return nullptr;
    // Share mode 0: no second writer (or reader) while the download is written.
    Handle h = OpenEntry(w.Full, GENERIC_WRITE, 0, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    // Without the backup flag a folder cannot be opened, so it already fails here and not in
    // PlainFile.
    if (!h.Valid()) {
      result = Failure(relative, create ? "cannot be created" : "cannot be opened");
      return nullptr;
    }
    result = PlainFile(h.Get(), relative);
    if (!result) return nullptr;
    LARGE_INTEGER size{};
    // OPEN_ALWAYS keeps the content of an existing file, so nothing is lost before PlainFile has
    // accepted it. Only then is it cut to zero length; without create the old bytes stay.
    if (create && GetFileSizeEx(h.Get(), &size) && size.QuadPart != 0) {
      LARGE_INTEGER start{};
      if (!SetFilePointerEx(h.Get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(h.Get())) {
        result = Failure(relative, "cannot be emptied");
        return nullptr;
      }
    }
    result = {};
    // The stream becomes the owner of the handle. Release keeps h from closing it at the end of
    // this function.
    return FileStream::Adopt(HandleToLong(h.Release()), FullPath(relative));
  }

  std::unique_ptr<FolderLock> TryLock(const std::string& relative, BelowResult& result) override {
    Walk w = WalkTo(relative, true);
    result = w.Result;
    if (!result) return nullptr;
    // Sharing everything lets a second program open the file as well and fail at the lock below,
    // where it gets Busy rather than a sharing error.
    Handle h = OpenEntry(w.Full, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.Valid()) {
      result = Failure(relative, "cannot be opened");
      return nullptr;
    }
    result = PlainFile(h.Get(), relative);
    if (!result) return nullptr;
    OVERLAPPED at{};
    // Does not wait for another holder. The locked range is the single byte at offset 0, and
    // Windows allows locking past the end of a file, so an empty lock file works.
    if (!LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD error = GetLastError();
      result = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                   ? BelowResult{BelowError::Busy, Quoted(relative) + " is locked by another program"}
                   : Failure(relative, "cannot be locked");
      return nullptr;
    }
    // The lock belongs to the open file, so the handle moves into the returned object and lasts as
    // long as it does.
    return std::make_unique<Win32Lock>(std::move(h));
  }

 private:
  // Moved out to the caller with its handles. Full is filled in only when the whole walk
  // succeeded, so Result has to be checked before it is used.
  struct Walk {
    std::vector<Handle> Pinned;  // the folders on the way, held without delete sharing
    std::wstring Full;           // the entry's full path
    BelowResult Result;
  };

  std::string Quoted(const std::string& relative) const { return "\"" + FullPath(relative) + "\""; }

  BelowResult LinkRefused(const std::string& relative) const {
    return {BelowError::Link,
            Quoted(relative) + " is a link; links below the game folder are not followed. Remove it and try again"};
  }

  BelowResult Failure(const std::string& relative, const std::string& what) const {
    // Read before any string is built, since that work could change it. Callers must come here
    // straight after the failing call or restore its code with SetLastError. A missing entry gets
    // its own result, whatever the text in what says.
    const DWORD error = GetLastError();
    if (IsMissing(error)) return {BelowError::Missing, Quoted(relative) + " does not exist"};
    return {BelowError::Failed, Quoted(relative) + " " + what + ": " + win32::SystemErrorText(error)};
  }

  // Sees links only on handles opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the attributes
  // would be those of the link's target.
  BelowResult PlainFile(HANDLE h, const std::string& relative) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!AttributesOf(h, info)) return Failure(relative, "cannot be looked at");
    if (IsLink(info.dwFileAttributes)) return LinkRefused(relative);
    if (IsFolder(info.dwFileAttributes)) return {BelowError::Failed, Quoted(relative) + " is not a file"};
    return {};
  }

  // Missing is fine; a link is refused; anything else may be replaced.
  BelowResult NotALink(const std::wstring& full, const std::string& relative) const {
    Handle h = OpenEntry(full, FILE_READ_ATTRIBUTES, kShareAll);
    // An entry that exists but cannot be opened passes as well; the operation that follows then
    // meets the problem itself.
    if (!h.Valid()) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (AttributesOf(h.Get(), info)) {
      if (IsLink(info.dwFileAttributes)) return LinkRefused(relative);
      if (IsFolder(info.dwFileAttributes)) return {BelowError::Failed, Quoted(relative) + " is a folder"};
    }
    return {};
  }

  BelowResult CreateNew(const std::wstring& full, const std::string& relative, const std::string& bytes,
                        Handle& h) const {
    // CREATE_NEW checks for an existing entry and creates the file in one step, so nothing can
    // slip in between. DELETE access serves both ReplaceFile's rename and the clean-up below.
    h = OpenEntry(full, GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.Valid()) {
      // NotALink makes system calls of its own, so the code is saved here and put back below for
      // Failure to read.
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        // A link or a folder at the name is reported as such; only a plain file becomes Exists.
        BelowResult link = NotALink(full, relative);
        if (!link) return link;
        return {BelowError::Exists, Quoted(relative) + " exists already"};
      }
      SetLastError(error);
      return Failure(relative, "cannot be created");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      // Pieces of at most 1 MiB: 2.5 MiB are written as 1, 1 and 0.5 MiB.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      // A write that succeeds with 0 bytes counts as a failure, as done would never reach the end.
      // The partial file is marked for deletion and goes when the caller's h is closed.
      if (!WriteFile(h.Get(), bytes.data() + done, chunk, &n, nullptr) || n == 0) {
        BelowResult failed = Failure(relative, "cannot be written");
        MarkDeleted(h.Get());
        return failed;
      }
      done += n;
    }
    // Success is reported only once the bytes have been flushed, so ReplaceFile does not rename a
    // file over the old one while its data is still in the cache.
    if (!FlushFileBuffers(h.Get())) {
      BelowResult failed = Failure(relative, "cannot be written");
      MarkDeleted(h.Get());
      return failed;
    }
    return {};
  }

  // The folders above the entry opened and pinned one by one (made first
  // with `create`).
  Walk WalkTo(const std::string& relative, bool create = false) const {
    Walk w;
    std::vector<std::string> parts;
    if (!SplitRelativePath(relative, parts)) {
      w.Result = {BelowError::Failed, Quoted(relative) + " is not a path below the game folder"};
      return w;
    }
    // The root is opened without FILE_FLAG_OPEN_REPARSE_POINT, so the game folder itself may be
    // reached through a link; the refusal applies to what lies below it.
    std::wstring current = Wide(Path());
    // Read access (not only attributes): a handle that reads nothing would not
    // count when the system checks sharing, and would pin nothing.
    Handle root = OpenEntry(current, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!root.Valid()) {
      w.Result = Failure(std::string(), "cannot be opened");
      return w;
    }
    w.Pinned.push_back(std::move(root));
    std::string above;
    // The last part is the entry and is left to the caller. For "a\b\c.txt" the loop opens a and
    // a\b, Pinned ends with three handles counting the root, and Full names c.txt.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      current += L"\\" + Wide(parts[i]);
      above += (i ? "\\" : "") + parts[i];
      // An existing entry of any kind gets past this test; the open and the attribute checks below
      // decide whether it is a real folder.
      if (create && !CreateDirectoryW(current.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        w.Result = Failure(above, "cannot be created");
        return w;
      }
      Handle folder = OpenEntry(current, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE);
      if (!folder.Valid()) {
        w.Result = Failure(above, "cannot be opened as a folder");
        // The message names the entry that was asked for, not the folder at which the walk
        // stopped.
        if (w.Result.Error == BelowError::Missing) w.Result.Message = Quoted(relative) + " does not exist";
        return w;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (!AttributesOf(folder.Get(), info)) {
        w.Result = Failure(above, "cannot be looked at");
        return w;
      }
      if (IsLink(info.dwFileAttributes)) {
        w.Result = LinkRefused(above);
        return w;
      }
      if (!IsFolder(info.dwFileAttributes)) {
        w.Result = {BelowError::Failed, Quoted(above) + " is not a folder"};
        return w;
      }
      // Pinned before the next level is touched, so the part of the path already checked stays the
      // same while the walk goes deeper.
      w.Pinned.push_back(std::move(folder));
    }
    w.Full = current + L"\\" + Wide(parts.back());
    return w;
  }

  // Deletes the entry at `full` (its parent held by the caller); a folder
  // after everything in it. A reparse point is deleted as itself, never entered.
  static bool RemoveEntry(const std::wstring& full) {
    // Held without delete sharing while its entries go, so it cannot be
    // renamed or swapped for a link meanwhile.
    Handle folder = OpenEntry(full, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
    BY_HANDLE_FILE_INFORMATION info{};
    // Plain files, links, missing entries and folders that could not be opened fall through to the
    // single-entry deletion further down.
    if (folder.Valid() && AttributesOf(folder.Get(), info) && IsFolder(info.dwFileAttributes) &&
        !IsLink(info.dwFileAttributes)) {
      bool complete = true;
      WIN32_FIND_DATAW found{};
      HANDLE search = FindFirstFileW((full + L"\\*").c_str(), &found);
      std::vector<std::wstring> names;
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &found));
        // All names are collected and the search closed before anything is deleted, so the listing
        // does not change while it is read and no search handle keeps the folder open.
        FindClose(search);
      }
      // The recursive call stands left of &&, so one failure does not keep the remaining entries
      // from being deleted; it only makes the final answer false.
      for (const std::wstring& name : names) complete = RemoveEntry(full + L"\\" + name) && complete;
      // The folder's own handle shares no deletion and would block RemoveDirectoryW, so it is
      // closed first.
      folder.Reset();
      // By its name, its parent held: a name that has become a link meanwhile
      // is removed as the link itself.
      if (!RemoveDirectoryW(full.c_str()) && !IsMissing(GetLastError())) return false;
      return complete;
    }
    folder.Reset();
    // The write-attributes access is for clearing the read-only flag below.
    Handle h = OpenEntry(full, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll);
    // An entry that has gone in the meantime counts as removed.
    if (!h.Valid()) return IsMissing(GetLastError());
    if (AttributesOf(h.Get(), info) && IsFolder(info.dwFileAttributes)) {
      h.Reset();  // a link to a folder: the link goes
      // A real folder that could not be opened for listing may also arrive here. RemoveDirectoryW
      // removes it only when it is empty, and it removes a link without touching the target.
      return RemoveDirectoryW(full.c_str()) || IsMissing(GetLastError());
    }
    if (MarkDeleted(h.Get())) return true;
    // A read-only file is deleted as the shell's delete does: its attribute cleared first.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h.Get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      // In this call 0 means "leave the attributes unchanged". For a file whose only attribute was
      // read-only, clearing it leaves 0, and the flag would stay set.
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(h.Get(), FileBasicInfo, &basic, sizeof basic);
      return MarkDeleted(h.Get()) != 0;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<GameFolder> GameFolder::Open(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // The folder has to exist already; it is not created. Separators are stripped only down to three
  // characters, so "C:\games\" becomes "C:\games" while "C:\" stays a root.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  // When the path exists but is a file, the query succeeded and left no error code, so the message
  // below uses ERROR_DIRECTORY.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw std::runtime_error(
        "Cannot open the game folder \"" + path +
        "\": " + win32::SystemErrorText(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY));
  return std::make_unique<Win32GameFolder>(path);
}

}  // namespace platform
