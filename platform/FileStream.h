// An open file with a position: the stream a download is written into, and the
// stream a digest reads from. Owning; the destructor closes the file.
//
// Errors raise std::runtime_error with a message naming the path, in the words a
// player can act on (for example: Cannot create file "C:\Games\a.pak". Access is
// denied). Write errors raise too (a full disk must never go unnoticed); a
// disk (or quota) without room raises DiskFullError, so callers can tell the
// player to make room rather than to try again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class DiskFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileStream {
 public:
  enum class Mode {
    CreateExclusive,  // create or empty the file; no other opener may share it
    WriteExclusive,   // open an existing file for writing; no other opener may share it
    ReadShared,       // open for reading without denying other readers or writers
  };

  static std::unique_ptr<FileStream> Open(const std::string& path, Mode mode);
  // Takes over a file the caller opened (a descriptor; a HANDLE as HandleToLong
  // on Windows) with the access of its mode: GameFolder opens files below the
  // game folder through its own handles and hands them over here.
  static std::unique_ptr<FileStream> Adopt(int native, std::string path) {
    return std::unique_ptr<FileStream>(new FileStream(native, std::move(path)));
  }
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  const std::string& Path() const { return path_; }
  std::int64_t Position() const { return position_; }
  std::int64_t Size() const;
  void Seek(std::int64_t position);
  void SeekToEnd();

  // Reads up to count bytes; returns the number read (0 at the end).
  std::size_t Read(void* buffer, std::size_t count);
  // Writes all bytes or raises.
  void Write(const void* data, std::size_t count);
  // Pushes written data to the disk (FlushFileBuffers / fdatasync).
  void Flush();
  // Empties the file and moves to its start (a download that starts over).
  void Truncate();

 private:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::int64_t position_ = 0;
};

}  // namespace platform
