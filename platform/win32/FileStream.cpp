// FileStream on the Win32 file API. Writers open the file exclusively (share mode
// 0), readers share it with other readers and writers. The handle is kept in the
// int field of the class: Windows documents kernel handles as 32-bit values that
// may be truncated and sign-extended (HandleToLong / LongToHandle).
#include "platform/win32/WinApi.h"

#include "platform/FileStream.h"

#include <algorithm>
#include <stdexcept>

namespace platform {
namespace {

// Keeps a Win32 file handle in an int and drives it with blocking reads and writes at the system's
// own file pointer. Open chooses access, sharing and disposition from the mode, and the destructor
// closes the handle. Successful seeks and transfers update position_ as well, so it follows the
// system's pointer without asking for it. Failed opens, seeks, transfers and flushes become
// exceptions through one helper, which gives a full disk its own type.
[[noreturn]] void fail(const char* what, const std::string& path, DWORD err) {
  std::string text = std::string(what) + " \"" + path + "\". " + win32::SystemErrorText(err);
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) throw DiskFullError(text);
  throw std::runtime_error(text);
}

HANDLE handleOf(int fd) { return LongToHandle(fd); }

}  // namespace

std::unique_ptr<FileStream> FileStream::Open(const std::string& path, Mode mode) {
  DWORD access = GENERIC_WRITE;
  DWORD share = 0;
  DWORD disposition = OPEN_EXISTING;
  const char* what = "Cannot open file";
  switch (mode) {
    case Mode::CreateExclusive:
      // CREATE_ALWAYS also accepts a file that is already there and empties it; the exclusive part
      // is the share mode 0, not a demand that the file be new.
      disposition = CREATE_ALWAYS;
      what = "Cannot create file";
      break;
    case Mode::WriteExclusive: break;
    case Mode::ReadShared:
      access = GENERIC_READ;
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
  }
  HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(what, path, GetLastError());
  return std::unique_ptr<FileStream>(new FileStream(HandleToLong(h), path));
}

FileStream::~FileStream() { CloseHandle(handleOf(fd_)); }

std::int64_t FileStream::Size() const {
  LARGE_INTEGER size;
  // A failed query gives 0, the same answer as for an empty file; it does not throw.
  if (!GetFileSizeEx(handleOf(fd_), &size)) return 0;
  return size.QuadPart;
}

void FileStream::Seek(std::int64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!SetFilePointerEx(handleOf(fd_), to, nullptr, FILE_BEGIN)) fail("Cannot seek in file", path_, GetLastError());
  position_ = position;
}

void FileStream::SeekToEnd() {
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(handleOf(fd_), zero, &end, FILE_END)) fail("Cannot seek in file", path_, GetLastError());
  position_ = end.QuadPart;
}

std::size_t FileStream::Read(void* buffer, std::size_t count) {
  // A DWORD holds 32 bits, so one call reads at most 1 GiB (1u << 30 = 1,073,741,824 bytes). A
  // larger request comes back short and the caller has to ask again.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handleOf(fd_), buffer, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_HANDLE_EOF) fail("Cannot read file", path_, err);
  }
  position_ += got;
  return got;
}

void FileStream::Write(const void* data, std::size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    // A block of 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handleOf(fd_), p, piece, &written, nullptr)) fail("Cannot write file", path_, GetLastError());
    // A call that succeeds without writing would leave count unchanged and the loop would never
    // end.
    if (written == 0) fail("Cannot write file", path_, ERROR_WRITE_FAULT);
    p += written;
    count -= written;
    position_ += written;
  }
}

void FileStream::Flush() {
  if (!FlushFileBuffers(handleOf(fd_))) fail("Cannot flush file", path_, GetLastError());
}

void FileStream::Truncate() {
  // SetEndOfFile cuts the file at the current pointer, so the seek to 0 has to come first; it also
  // resets position_.
  Seek(0);
  if (!SetEndOfFile(handleOf(fd_))) fail("Cannot write file", path_, GetLastError());
}

}  // namespace platform
