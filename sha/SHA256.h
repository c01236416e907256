// SHA-256 (FIPS 180-4) with lower-case hexadecimal output, from libgcrypt.
//
// Sha256 is incremental: any number of Update calls (any split of the input
// gives the same digest), then FinalHex, which returns the 64 lower-case hex
// digits and leaves the object ready for a new input (as after Reset). Reset
// drops what was fed so far. One object belongs to one thread at a time;
// separate objects may be used on separate threads. Constructing one is cheap
// (one small allocation in the library); it raises std::runtime_error only when
// libgcrypt cannot be started.
#pragma once

#include <cstddef>
#include <string>

namespace sha {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Moving hands the state over; the moved-from object may only be destroyed
  // or assigned to.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void Update(const void* data, std::size_t count);
  std::string FinalHex();
  void Reset();

 private:
  void* handle_ = nullptr;  // the library's gcry_md_hd_t
};

// Lower-case hex SHA-256 of a byte string.
std::string Sha256Hex(const std::string& bytes);

// Lower-case hex SHA-256 of a file's bytes, read in large blocks. Raises
// std::runtime_error naming the path when the file cannot be opened or read.
std::string FileSha256Hex(const std::string& path);

// True when the two hex digests are equal, ignoring letter case.
bool SameHexDigest(const std::string& a, const std::string& b);

}  // namespace sha
