/*
 * Wraps one POSIX file descriptor that a factory opens, checks and locks and the destructor
 * closes; failures in between are thrown with the path and a reason. Both writing modes take their
 * lock before anything is emptied. From then on position_ follows the descriptor's own offset
 * through seeks, reads and writes.
 */
#include "platform/FileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string describe(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "Access is denied";
    case ENOENT: return "The system cannot find the path specified";
    case ENOSPC: return "There is not enough space on the disk";
    case EWOULDBLOCK: return "The process cannot access the file because it is being used by another process";
    case EISDIR: return "Access is denied";
    default: return std::strerror(err);
  }
}

[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  std::string text = std::string(what) + " \"" + path + "\". " + describe(err);
  // An exhausted quota is thrown as the same type as a full disk, though its text comes from
  // strerror.
  if (err == ENOSPC || err == EDQUOT) throw DiskFullError(text);
  throw std::runtime_error(text);
}

}  // namespace

std::unique_ptr<FileStream> FileStream::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  const char* what = "Cannot open file";
  switch (mode) {
    case Mode::CreateExclusive:
      // Neither O_EXCL nor O_TRUNC: an existing file is opened as it is and emptied only once the
      // lock is held, so a file another writer has locked keeps its content.
      flags |= O_WRONLY | O_CREAT;
      what = "Cannot create file";
      break;
    case Mode::WriteExclusive: flags |= O_WRONLY; break;
    case Mode::ReadShared: flags |= O_RDONLY; break;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) fail(what, path, errno);
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  // Opening a folder for reading succeeds on POSIX, so it has to be refused here.
  if (statted && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(what, path, EISDIR);
  }
  if (mode != Mode::ReadShared) {
    // Exclusive: a second writer of the same partial file would tear it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail(what, path, err);
    }
    // A file that is already empty is not truncated: on ext4 a truncation to
    // zero marks the file for writeback at close (the replace-by-truncate
    // safeguard), which made closing a fresh 1 GiB download wait for the disk
    // and cost every small file a flush of its own.
    if (mode == Mode::CreateExclusive && !(statted && S_ISREG(st.st_mode) && st.st_size == 0) &&
        ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      fail(what, path, err);
    }
  }
  return std::unique_ptr<FileStream>(new FileStream(fd, path));
}

FileStream::~FileStream() { ::close(fd_); }

std::int64_t FileStream::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

void FileStream::Seek(std::int64_t position) {
  if (::lseek(fd_, position, SEEK_SET) < 0) fail("Cannot seek in file", path_, errno);
  position_ = position;
}

void FileStream::SeekToEnd() {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) fail("Cannot seek in file", path_, errno);
  position_ = end;
}

// Makes one successful read, which may give fewer bytes than asked for; 0 for a non-zero count
// means end of file.
std::size_t FileStream::Read(void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) {
      position_ += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) fail("Cannot read file", path_, errno);
  }
}

void FileStream::Write(const void* data, std::size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", path_, errno);
    }
    // The system may accept only part: if 4 of 10 bytes go out, the next round starts at the fifth
    // with 6 left.
    p += n;
    count -= static_cast<std::size_t>(n);
    position_ += n;
  }
}

void FileStream::Flush() {
  // EINVAL means the descriptor's kind cannot be synced, which counts as flushed.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) fail("Cannot flush file", path_, errno);
}

void FileStream::Truncate() {
  if (::ftruncate(fd_, 0) != 0) fail("Cannot write file", path_, errno);
  // ftruncate leaves the offset alone; without this seek the next write would land at the old
  // position and leave a gap of zeros before it.
  Seek(0);
}

}  // namespace platform
