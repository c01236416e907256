// FileDigest: the digest of a file taken while its bytes are written, so that a
// finished download needs no second read of the file.
//
// A fresh transfer starts from Reset() and feeds every piece to Update() in the
// order it is written. A resumed one first reads the part already on disk
// (HashFilePart), then follows the stream. HashFilePart also serves a whole-file
// digest (getFileSHA1). While it reads, HashingCount is raised, so the
// downloader's hashing display shows the work.
//
// One object belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sha/SHA.h"
#include "sha/SHA256.h"

namespace platform {
class FileStream;
}

namespace engine {

class FileDigest {
 public:
  FileDigest() { Reset(); }

  // Nothing hashed: the digest of an empty file.
  void Reset();
  void Update(const void* data, std::size_t count);

  // Replaces what was hashed by the first `length` bytes of the file at path
  // (the whole file for a negative length). Raises when the file cannot be
  // opened or read; a file shorter than length leaves Length() at its size.
  void HashFilePart(const std::string& path, std::int64_t length);
  // The same from a file opened for reading, from its current position.
  void HashOpenFile(platform::FileStream& stream, std::int64_t length);

  // A long read that others watch (the check that reads a whole build): every
  // block read is added to *bytesRead as it passes; while transfers are paused
  // the read waits; when *stop becomes true or the program is ending, the read
  // raises ReadStopped at the next block. Both outlive the reads. Set before
  // HashFilePart.
  void WatchReads(std::atomic<std::int64_t>* bytesRead, const std::atomic<bool>* stop) {
    bytesRead_ = bytesRead;
    stop_ = stop;
  }

  // Bytes hashed so far.
  std::int64_t Length() const { return length_; }
  // Upper-case hex SHA-1 of the bytes so far; the digest can go on after it.
  std::string SHA1() const;

  // SHA-256 alongside, in the same pass, for files the manifest gives one for.
  // Set before the first byte (it starts from Reset). SHA256() ends it: lower-case hex.
  void AlsoSHA256() {
    withSha256_ = true;
    sha256_.Reset();
  }
  std::string SHA256() { return withSha256_ ? sha256_.FinalHex() : std::string(); }

 private:
  sha::TSHAContext sha1_{};
  sha::Sha256 sha256_;
  bool withSha256_ = false;
  std::int64_t length_ = 0;
  std::atomic<std::int64_t>* bytesRead_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
};

// Raised by a watched read that was told to stop (FileDigest::WatchReads).
class ReadStopped : public std::runtime_error {
 public:
  ReadStopped() : std::runtime_error("the check was stopped") {}
};

}  // namespace engine
