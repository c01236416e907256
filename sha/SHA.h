// SHA-1 (FIPS 180-1), incremental, with hexadecimal output.
//
// A small generic core for hashes built on 64-byte blocks, a 64-bit big-endian
// bit count and 32-bit words, with SHA-1 plugged in. Calling order: SHA1init,
// any number of SHAUpdate calls (any split of the input gives the same digest),
// SHA1Final, then optionally BinToStr. The block function uses the CPU's SHA
// extensions when present (chosen once at run time); the portable one stays.
#pragma once

#include <cstdint>
#include <string>

namespace sha {

struct TSHAContext;
using TCompressProc = void (*)(TSHAContext& context);

struct TSHAContext {
  std::uint32_t LenHi;
  std::uint32_t LenLo;
  std::uint8_t Buffer[64];
  std::int32_t BufferIndex;
  TCompressProc Compress;
  std::uint32_t Hash[8];
};

void SHA1init(TSHAContext& context);
void SHAUpdate(TSHAContext& context, const void* data, std::int32_t length);
void SHAUpdate_ns(TSHAContext& context, const void* data, std::int32_t length);
void SHAFinal(TSHAContext& context, std::int32_t size);
void SHA1Final(TSHAContext& context, std::string& digest);  // 20 bytes
void SHA1Compress(TSHAContext& context);

char HexDigit(std::uint8_t value);
void BinToStr(const std::string& bin, std::string& hex);  // lower-case
std::uint32_t RB(std::uint32_t value);
std::uint32_t LRot32(std::uint32_t value, int count);
std::uint32_t F1(std::uint32_t x, std::uint32_t y, std::uint32_t z);
std::uint32_t F2(std::uint32_t x, std::uint32_t y, std::uint32_t z);
std::uint32_t F3(std::uint32_t x, std::uint32_t y, std::uint32_t z);

// Convenience for tools and tests: lower-case hex digest of a byte string.
std::string SHA1Hex(const std::string& bytes);

// Which block function SHA1init installs ("sha-ni" or "portable"); tests can force one.
const char* ActiveBlockFunction();
void ForcePortableBlockFunction(bool portable);

}  // namespace sha
