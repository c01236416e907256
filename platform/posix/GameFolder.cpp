// The game folder through file descriptors: every walk starts at the folder's
// descriptor and never passes a symbolic link.
#include "platform/GameFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace platform {
namespace {

// -1: not tried yet, 0: the kernel lacks openat2 (or a test turned it off), 1: in use.
std::atomic<int> openat2State{-1};

// Owns one descriptor and closes it when it goes out of scope, so the early returns below leak
// nothing. -1 means empty; 0 is a valid descriptor. Declaring the moves leaves the class without
// copies, so no two objects close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and end up empty.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Holds a lock taken by TryLock for as long as the object lives. The lock file itself stays on
// disk, so the next TryLock opens the same entry.
class PosixLock : public FolderLock {
 public:
  explicit PosixLock(Fd fd) : fd_(std::move(fd)) {}
  // flock belongs to the open file, which a forked child shares. The explicit unlock frees it even
  // if such a copy is still open; fd_ closes after this body.
  ~PosixLock() override { ::flock(fd_.Get(), LOCK_UN); }

 private:
  Fd fd_;
};

// Joins the first `count` segments with "/": {"a", "b", "c"} with count 2 gives "a/b", and count 0
// gives an empty string. `count` must not exceed parts.size().
std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// Looks at the entry itself, not at what a link points to. A failed fstatat answers false and
// overwrites errno, so callers save errno before asking.
bool IsLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A folder now where opening it with O_NOFOLLOW | O_DIRECTORY said "not a
// folder": a link stood there a moment ago (some kernels answer ENOTDIR, not
// ELOOP, for a link).
bool IsFolderAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Adds execute permission where read permission stands, and for the owner in any case: 0644
// becomes 0755, 0640 becomes 0750, 0600 becomes 0700. The mask 07777 drops the file type bits that
// st_mode carries and keeps setuid, setgid and sticky.
mode_t ExecutableMode(mode_t mode) {
  // Read permission carries over to execute permission, as chmod +x does under a usual umask.
  const mode_t exec = ((mode & S_IRUSR) ? S_IXUSR : 0) | ((mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((mode & S_IROTH) ? S_IXOTH : 0) | S_IXUSR;
  return (mode & 07777) | exec;
}

// write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call is
// repeated; a result of 0 counts as failure, since repeating it might loop forever. Empty input
// succeeds without a call.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FileStamp StampFrom(const struct stat& st) {
  FileStamp stamp;
  stamp.Size = static_cast<std::int64_t>(st.st_size);
  stamp.WriteTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

class PosixGameFolder : public GameFolder {
 public:
  PosixGameFolder(std::string path, Fd root) : GameFolder(std::move(path)), root_(std::move(root)) {}

  Kind KindOf(const std::string& relative) const override {
    Walk w = WalkTo(relative);
    // A link among the folders above counts as Link too, not just one at the entry itself. Other
    // walk failures, a refused path included, read as Missing.
    if (w.Result.Error == BelowError::Link) return Kind::Link;
    if (!w.Result) return Kind::Missing;
    struct stat st {};
    if (::fstatat(w.Dir(), w.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Missing;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;
  }

  std::optional<FileStamp> StampOf(const std::string& relative) const override {
    Walk w = WalkTo(relative);
    if (!w.Result) return std::nullopt;
    struct stat st {};
    if (::fstatat(w.Dir(), w.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return StampFrom(st);
  }

  BelowResult MakeFolders(const std::string& relative) override {
    std::vector<std::string> parts;
    if (!SplitRelativePath(relative, parts)) return Refused(relative);
    // Folders that are all there already (every file of a folder after its
    // first) cost one call; anything else is walked and made step by step.
    if (!parts.empty() && OpenBeneath(Joined(parts, parts.size())).Valid()) return BelowResult{};
    Fd current;
    BelowResult result = CreateFolders(parts, parts.size(), relative, current);
    return result;
  }

  BelowResult ReadFile(const std::string& relative, std::string& content) const override {
    content.clear();
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check after it
    // then turns the FIFO away.
    Fd file(::openat(w.Dir(), w.Leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid()) return LeafError(w, relative, "cannot be read");
    struct stat st {};
    // fstat asks about the file already open, so the entry cannot be exchanged between the check
    // and the reading.
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
      return {BelowError::Failed, Quoted(relative) + " is not a file"};
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure(relative, "cannot be read");
      if (n == 0) break;
      // Bytes are appended as they arrive, so after a failed read `content` holds what came before
      // the error. Callers must look at the result first.
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
  }

  BelowResult CreateFile(const std::string& relative, const std::string& bytes) override {
    Walk w = WalkTo(relative, true);
    if (!w.Result) return w.Result;
    // The mode -1 leaves the permissions to the umask. An existing entry is not overwritten:
    // CreateIn reports Exists, or Link for a link.
    return CreateIn(w.Dir(), w.Leaf, relative, bytes, -1);
  }

  // Writes the new bytes to a temporary file beside the old one and renames it over the old name.
  // Until the rename the old file is untouched, so a failed write costs nothing but the temporary
  // file.
  BelowResult ReplaceFile(const std::string& relative, const std::string& bytes) override {
    Walk w = WalkTo(relative, true);
    if (!w.Result) return w.Result;
    struct stat old {};
    // Stays -1 when there is no old file, which gives the new one default permissions. Otherwise
    // the old permission bits are carried over, because the rename puts a new file in place of the
    // old one.
    int keepMode = -1;
    if (::fstatat(w.Dir(), w.Leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(old.st_mode)) return LinkRefused(relative);
      if (!S_ISREG(old.st_mode)) return {BelowError::Failed, Quoted(relative) + " is not a file"};
      keepMode = static_cast<int>(old.st_mode & 07777);
    }
    const std::string temp = w.Leaf + ".tmp";
    // Whatever stands at the temporary name (a file left by a crash, or a link
    // someone planted) goes as an entry; the new file is then made exclusively.
    if (::unlinkat(w.Dir(), temp.c_str(), 0) != 0 && errno != ENOENT)
      return Failure(relative + ".tmp", "cannot be removed");
    BelowResult created = CreateIn(w.Dir(), temp, relative + ".tmp", bytes, keepMode);
    if (!created) return created;
    // Both names are in one folder, hence normally on one file system, where rename swaps the
    // entry in a single step: a reader opening the name gets the old file or the new one.
    if (::renameat(w.Dir(), temp.c_str(), w.Dir(), w.Leaf.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(w.Dir(), temp.c_str(), 0);
      return {BelowError::Failed, Quoted(relative) + " cannot be replaced: " + std::strerror(error)};
    }
    return {};
  }

  BelowResult Rename(const std::string& from, const std::string& to,
                     std::optional<FileStamp>* moved = nullptr) override {
    Walk source = WalkTo(from);
    if (!source.Result) return source.Result;
    Walk target = WalkTo(to, true);
    if (!target.Result) return target.Result;
    struct stat st {};
    if (::fstatat(source.Dir(), source.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {BelowError::Missing, Quoted(from) + " does not exist"};
    if (S_ISLNK(st.st_mode)) return LinkRefused(from);
    if (!S_ISREG(st.st_mode)) return {BelowError::Failed, Quoted(from) + " is not a file"};
    const FileStamp stamp = StampFrom(st);  // a rename keeps the file's size and time
    if (::fstatat(target.Dir(), target.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return LinkRefused(to);
      if (S_ISDIR(st.st_mode)) return {BelowError::Failed, Quoted(to) + " is a folder"};
    }
    if (::renameat(source.Dir(), source.Leaf.c_str(), target.Dir(), target.Leaf.c_str()) != 0)
      return Failure(to, "cannot be replaced by " + Quoted(from));
    if (moved != nullptr) *moved = stamp;
    return {};
  }

  BelowResult Remove(const std::string& relative) override {
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    struct stat st {};
    if (::fstatat(w.Dir(), w.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {BelowError::Missing, Quoted(relative) + " does not exist"};
    if (S_ISLNK(st.st_mode)) return LinkRefused(relative);
    if (S_ISDIR(st.st_mode)) return {BelowError::Failed, Quoted(relative) + " is a folder"};
    // unlinkat removes the entry of this folder, whatever it has become meanwhile.
    if (::unlinkat(w.Dir(), w.Leaf.c_str(), 0) != 0) return Failure(relative, "cannot be removed");
    return {};
  }

  BelowResult RemoveTree(const std::string& relative) override {
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    struct stat st {};
    if (::fstatat(w.Dir(), w.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {BelowError::Missing, Quoted(relative) + " does not exist"};
    // Unlike Remove, this accepts a link at the entry: S_ISDIR is false for it, so the link is
    // unlinked and its target stays untouched. Failure can leave the tree partly removed.
    if (!RemoveEntry(w.Dir(), w.Leaf, S_ISDIR(st.st_mode)))
      return {BelowError::Failed, Quoted(relative) + " could not be removed completely"};
    return {};
  }

  BelowResult MarkExecutable(const std::string& relative) override {
    Walk w = WalkTo(relative);
    if (!w.Result) return w.Result;
    Fd file(::openat(w.Dir(), w.Leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid()) return LeafError(w, relative, "cannot be opened");
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
      return {BelowError::Failed, Quoted(relative) + " is not a file"};
    const mode_t mode = ExecutableMode(st.st_mode);
    // A file that has the wanted bits already is not touched, so this succeeds even where the
    // caller may not change its mode.
    if ((st.st_mode & 07777) != mode && ::fchmod(file.Get(), mode) != 0)
      return Failure(relative, "cannot be made executable");
    return {};
  }

  std::unique_ptr<FileStream> OpenForWriting(const std::string& relative, bool create, BelowResult& result) override {
    Walk w = WalkTo(relative);  // the folders must exist: a transfer makes none
    result = w.Result;
    if (!result) return nullptr;
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    Fd file(::openat(w.Dir(), w.Leaf.c_str(), flags, 0644));
    if (!file.Valid()) {
      result = LeafError(w, relative, create ? "cannot be created" : "cannot be opened");
      return nullptr;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result = {BelowError::Failed, Quoted(relative) + " is not a file"};
      return nullptr;
    }
    // Exclusive: a second writer of the same partial file would tear it.
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      result = Failure(relative, "is being written by another program");
      return nullptr;
    }
    // An empty file is not truncated (on ext4 that would make its close wait
    // for the disk).
    if (create && st.st_size != 0 && ::ftruncate(file.Get(), 0) != 0) {
      result = Failure(relative, "cannot be emptied");
      return nullptr;
    }
    // Opened without blocking (a planted FIFO must not hang the open); the
    // file's status flags are known, so one call clears that again.
    ::fcntl(file.Get(), F_SETFL, 0);
    result = {};
    return FileStream::Adopt(file.Release(), FullPath(relative));
  }

  std::unique_ptr<FolderLock> TryLock(const std::string& relative, BelowResult& result) override {
    Walk w = WalkTo(relative, true);
    result = w.Result;
    if (!result) return nullptr;
    Fd file(::openat(w.Dir(), w.Leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!file.Valid()) {
      result = LeafError(w, relative, "cannot be opened");
      return nullptr;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result = {BelowError::Failed, Quoted(relative) + " is not a file"};
      return nullptr;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      // Busy tells the caller that someone else holds the lock and a later try may succeed; other
      // errors come back as Failed with the system's reason.
      result = errno == EWOULDBLOCK ? BelowResult{BelowError::Busy, Quoted(relative) + " is locked by another program"}
                                    : Failure(relative, "cannot be locked");
      return nullptr;
    }
    result = {};
    return std::make_unique<PosixLock>(std::move(file));
  }

 private:
  // The folder that holds an entry, opened, and the entry's name in it.
  struct Walk {
    Fd Folder;  // invalid: the game folder itself
    // Borrowed from root_, not owned, so a Walk must not outlive the game folder object.
    int Root = -1;
    std::string Leaf;
    BelowResult Result;
    int Dir() const { return Folder.Valid() ? Folder.Get() : Root; }
  };

  std::string Quoted(const std::string& relative) const { return "\"" + FullPath(relative) + "\""; }

  BelowResult Refused(const std::string& relative) const {
    return {BelowError::Failed, Quoted(relative) + " is not a path below the game folder"};
  }

  BelowResult LinkRefused(const std::string& relative) const {
    return {BelowError::Link,
            Quoted(relative) + " is a link; links below the game folder are not followed. Remove it and try again"};
  }

  BelowResult Failure(const std::string& relative, const std::string& what) const {
    // errno is read first because building the message may change it. Call this directly after the
    // failed system call, with nothing between that could set errno.
    const int error = errno;
    return {BelowError::Failed, Quoted(relative) + " " + what + ": " + std::strerror(error)};
  }

  // Why opening the entry of a walk failed: a link, nothing there, or the system's reason.
  BelowResult LeafError(const Walk& w, const std::string& relative, const std::string& what) const {
    const int error = errno;
    // The extra look at the entry catches links for which the open gave another error than ELOOP.
    if (error == ELOOP || IsLinkAt(w.Dir(), w.Leaf)) return LinkRefused(relative);
    if (error == ENOENT) return {BelowError::Missing, Quoted(relative) + " does not exist"};
    return {BelowError::Failed, Quoted(relative) + " " + what + ": " + std::strerror(error)};
  }

  // The folder at `path` (folders only, below the root) in one call, where the
  // kernel refuses links on the whole way itself; invalid (errno says why)
  // when that fails or the kernel cannot do it (openat2State then says so).
  Fd OpenBeneath(const std::string& path) const {
    if (openat2State.load() == 0) {
      errno = ENOSYS;
      return Fd();
    }
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_.Get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      openat2State.store(1);
      return Fd(static_cast<int>(fd));
    }
    const int error = errno;
    if (error == ENOSYS || error == E2BIG || error == EPERM) openat2State.store(0);  // (seccomp filters answer EPERM)
    errno = error;
    return Fd();
  }

  // Opens the folders above the entry; with `create`, missing ones are made.
  Walk WalkTo(const std::string& relative, bool create = false) const {
    Walk w;
    w.Root = root_.Get();
    std::vector<std::string> parts;
    if (!SplitRelativePath(relative, parts)) {
      w.Result = Refused(relative);
      return w;
    }
    w.Leaf = parts.back();
    const std::size_t folders = parts.size() - 1;
    if (folders == 0) return w;
    // Folders that exist already (the common case, also when asked to create
    // them) are opened with one call where the kernel can refuse links on the
    // whole way itself.
    if (openat2State.load() != 0) {
      Fd opened = OpenBeneath(Joined(parts, folders));
      const int error = errno;
      if (opened.Valid()) {
        w.Folder = std::move(opened);
        return w;
      }
      if (error == ENOENT && !create) {
        w.Result = {BelowError::Missing, Quoted(relative) + " does not exist"};
        return w;
      }
      // ELOOP, EXDEV, ENOTDIR, or no openat2: the walk below names the component.
    }
    if (create) {
      w.Result = CreateFolders(parts, folders, relative, w.Folder);
      return w;
    }
    Fd current;
    for (std::size_t i = 0; i < folders; ++i) {
      const int dir = current.Valid() ? current.Get() : root_.Get();
      Fd next(::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid()) {
        const int error = errno;
        const std::string above = Joined(parts, i + 1);
        if (error == ELOOP || IsLinkAt(dir, parts[i]) || (error == ENOTDIR && IsFolderAt(dir, parts[i]))) {
          w.Result = LinkRefused(above);
        } else if (error == ENOENT) {
          w.Result = {BelowError::Missing, Quoted(relative) + " does not exist"};
        } else {
          w.Result = {BelowError::Failed, Quoted(above) + " cannot be opened as a folder: " + std::strerror(error)};
        }
        return w;
      }
      current = std::move(next);
    }
    w.Folder = std::move(current);
    return w;
  }

  // Opens (making missing ones) the first `count` segments as folders into `out`.
  BelowResult CreateFolders(const std::vector<std::string>& parts, std::size_t count, const std::string& relative,
                            Fd& out) const {
    Fd current;
    for (std::size_t i = 0; i < count; ++i) {
      const int dir = current.Valid() ? current.Get() : root_.Get();
      const std::string above = Joined(parts, i + 1);
      // Opened first: a folder that is there costs no refused mkdir.
      Fd next(::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid() && errno == ENOENT) {
        if (::mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return Failure(above, "cannot be created");
        next = Fd(::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next.Valid()) {
        const int error = errno;
        if (error == ELOOP || IsLinkAt(dir, parts[i]) || (error == ENOTDIR && IsFolderAt(dir, parts[i])))
          return LinkRefused(above);
        return {BelowError::Failed, Quoted(above) + " cannot be opened as a folder: " + std::strerror(error)};
      }
      current = std::move(next);
    }
    (void)relative;
    out = std::move(current);
    return {};
  }

  BelowResult CreateIn(int dir, const std::string& name, const std::string& relative, const std::string& bytes,
                       int mode) const {
    // O_EXCL makes the call fail if the name exists, even as a link pointing nowhere, so an
    // existing file is never opened or overwritten here.
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.Valid()) {
      const int error = errno;
      if (error == EEXIST) {
        return IsLinkAt(dir, name) ? LinkRefused(relative)
                                   : BelowResult{BelowError::Exists, Quoted(relative) + " exists already"};
      }
      return {BelowError::Failed, Quoted(relative) + " cannot be created: " + std::strerror(error)};
    }
    // The mode given to openat is cut down by the umask; fchmod is not, so a kept mode such as
    // 0775 survives a umask of 022.
    if (mode >= 0) ::fchmod(file.Get(), static_cast<mode_t>(mode));
    // The data is flushed before success is reported, so ReplaceFile does not rename a file whose
    // contents have yet to reach the disk.
    if (!WriteAll(file.Get(), bytes) || ::fdatasync(file.Get()) != 0) {
      const int error = errno;
      ::unlinkat(dir, name.c_str(), 0);
      return {BelowError::Failed, Quoted(relative) + " cannot be written: " + std::strerror(error)};
    }
    return {};
  }

  // Removes one entry of `dir`; a folder with everything in it. Never follows a
  // link: a folder swapped for one meanwhile is removed as an entry.
  static bool RemoveEntry(int dir, const std::string& name, bool folder) {
    // An entry that is already gone counts as removed, since another program may be deleting in
    // the same tree.
    if (!folder) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
    Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.Valid()) {
      if (errno == ENOENT) return true;
      return ::unlinkat(dir, name.c_str(), 0) == 0;  // no longer a folder: a link or a file
    }
    bool complete = ClearFolder(inner.Get());
    // AT_REMOVEDIR succeeds on an empty folder alone, so an entry left behind, or added meanwhile,
    // makes the result false.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) complete = false;
    return complete;
  }

  // Empties an open folder and calls RemoveEntry for each name, which comes back here for
  // subfolders. The caller keeps ownership of `folder`.
  static bool ClearFolder(int folder) {
    // closedir closes the descriptor given to fdopendir. The duplicate is spent on that, and
    // `folder` stays open for the removals.
    const int listing = ::dup(folder);
    if (listing < 0) return false;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
      ::close(listing);
      return false;
    }
    // Names are gathered before anything is removed, because deleting during readdir may upset the
    // listing. Closing the listing first also keeps descriptor use down in deep trees.
    std::vector<std::pair<std::string, bool>> names;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const bool isFolder = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      names.emplace_back(name, isFolder);
    }
    ::closedir(entries);
    bool complete = true;
    // RemoveEntry stands left of && so that it runs even after a failure; one stubborn entry does
    // not stop the rest from being removed.
    for (const auto& [name, isFolder] : names) complete = RemoveEntry(folder, name, isFolder) && complete;
    return complete;
  }

  // Open for the life of the object. The walks start here rather than at the path text, so
  // renaming the game folder does not lead them astray.
  Fd root_;
};

}  // namespace

// Throws when the folder cannot be opened, where the operations on it return a BelowResult or an
// empty answer. Trailing slashes go first: "/games/x//" becomes "/games/x", while "/" stays.
std::unique_ptr<GameFolder> GameFolder::Open(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // No O_NOFOLLOW here: the game folder itself may be reached through a link. The ban on links
  // starts below it.
  Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) throw std::runtime_error("Cannot open the game folder \"" + path + "\": " + std::strerror(errno));
  return std::make_unique<PosixGameFolder>(path, std::move(root));
}

// true goes back to "not tried yet" rather than "in use", so the next walk finds out again whether
// the kernel has the call. The setting holds for all game folders in the process.
void UseOpenat2ForTesting(bool use) { openat2State.store(use ? -1 : 0); }

}  // namespace platform
