#include "engine/StreamDigest.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "platform/FileStream.h"

namespace engine {
namespace {

// Large enough that one read of a cached file costs little per byte, small
// enough for a worker thread's heap without a second thought.
constexpr std::size_t kReadSize = 256 * 1024;

// Holds HashingCount up for as long as a file is being read, on every way out.
class HashingGuard {
 public:
  HashingGuard() { HashingCount.fetch_add(1); }
  ~HashingGuard() { HashingCount.fetch_sub(1); }
  HashingGuard(const HashingGuard&) = delete;
  HashingGuard& operator=(const HashingGuard&) = delete;
};

}  // namespace

void FileDigest::Reset() {
  sha::SHA1init(sha1_);
  if (withSha256_) sha256_.Reset();
  length_ = 0;
}

void FileDigest::Update(const void* data, std::size_t count) {
  // The block function takes a 32-bit length; pieces from the network are far smaller.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const std::size_t piece = std::min<std::size_t>(count, 1u << 30);
    sha::SHAUpdate(sha1_, bytes, static_cast<std::int32_t>(piece));
    if (withSha256_) sha256_.Update(bytes, piece);
    bytes += piece;
    count -= piece;
    length_ += static_cast<std::int64_t>(piece);
  }
}

void FileDigest::HashFilePart(const std::string& path, std::int64_t length) {
  Reset();
  if (length == 0) return;
  HashOpenFile(*platform::FileStream::Open(path, platform::FileStream::Mode::ReadShared), length);
}

void FileDigest::HashOpenFile(platform::FileStream& stream, std::int64_t length) {
  Reset();
  HashingGuard hashing;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  for (;;) {
    std::size_t want = kReadSize;
    if (length >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, length - length_));
    if (want == 0) break;
    // A network file system may return less mid-file: only 0 is the end.
    if (stop_ != nullptr) {
      // A watched read holds while the player has paused, and ends when it is told to.
      while (TransfersPaused() && !stop_->load() && !IsShuttingDown()) WaitForShutdown(std::chrono::milliseconds(50));
      if (stop_->load() || IsShuttingDown()) throw ReadStopped();
    }
    const std::size_t n = stream.Read(buffer.get(), want);
    if (n == 0) break;
    Update(buffer.get(), n);
    if (bytesRead_ != nullptr) bytesRead_->fetch_add(static_cast<std::int64_t>(n));
  }
}

std::string FileDigest::SHA1() const {
  sha::TSHAContext copy = sha1_;
  std::string digest;
  sha::SHA1Final(copy, digest);
  std::string hex;
  sha::BinToStr(digest, hex);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

}  // namespace engine
