/*
 * Wraps a libgcrypt hash handle in a movable object that takes bytes in pieces and gives the
 * digest as lower-case hex. Reading the digest also resets the handle, so one object can hash
 * several inputs in turn. The string and file helpers each run a fresh object from start to
 * finish.
 */
#include "sha/SHA256.h"

#include <gcrypt.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "sha/Gcrypt.h"

namespace sha {
namespace {

gcry_md_hd_t Handle(void* handle) { return static_cast<gcry_md_hd_t>(handle); }

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

Sha256::Sha256() {
  EnsureGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("SHA-256 is not available");
  handle_ = h;
}

Sha256::~Sha256() { gcry_md_close(Handle(handle_)); }  // no-op for a moved-from object

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it.
  if (this != &other) {
    gcry_md_close(Handle(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Sha256::Update(const void* data, std::size_t count) {
  if (count > 0) gcry_md_write(Handle(handle_), data, count);
}

std::string Sha256::FinalHex() {
  const unsigned char* digest = gcry_md_read(Handle(handle_), GCRY_MD_SHA256);
  // digest points into the handle's own memory, so the hex is made before the reset.
  std::string hex = Hex(digest, 32);
  gcry_md_reset(Handle(handle_));
  return hex;
}

void Sha256::Reset() { gcry_md_reset(Handle(handle_)); }

std::string Sha256Hex(const std::string& bytes) {
  Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.FinalHex();
}

std::string FileSha256Hex(const std::string& path) {
  // The path is UTF-8; through a u8 path it opens on Windows too, whatever the
  // system's code page.
  const std::u8string u8(reinterpret_cast<const char8_t*>(path.data()), path.size());
  std::ifstream file(std::filesystem::path(u8), std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and ends the loop, but gcount still tells how many bytes
    // arrived: a file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
    digest.Update(buffer.data(), static_cast<std::size_t>(file.gcount()));
  }
  // Reaching the end sets the fail bit as well, so only bad() tells a read error from a normal
  // end.
  if (file.bad()) throw std::runtime_error("cannot read " + path);
  return digest.FinalHex();
}

bool SameHexDigest(const std::string& a, const std::string& b) { return platform::SameTextAscii(a, b); }

}  // namespace sha
