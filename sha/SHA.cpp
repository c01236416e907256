#include "sha/SHA.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "sha/SHABlocks.h"

static_assert(std::endian::native == std::endian::little,
              "the digest bytes are read from the state words' memory: little-endian hosts only");

namespace sha {
namespace detail {

void SecureZero(void* data, std::size_t size) {
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
#endif
}

void PortableBlocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t w[80];
  for (; blocks > 0; --blocks, data += 64) {
    for (int t = 0; t < 16; ++t) {
      w[t] = (std::uint32_t(data[4 * t]) << 24) | (std::uint32_t(data[4 * t + 1]) << 16) |
             (std::uint32_t(data[4 * t + 2]) << 8) | std::uint32_t(data[4 * t + 3]);
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Five rounds per step with the variables renamed instead of moved:
    // T := LRot32(a, 5) + f(b, c, d) + e + Wt + Kt; e := d; d := c; c := LRot32(b, 30); b := a; a := T.
    // W16..W79 are filled in as the rounds reach them (a separate loop over
    // the schedule gets vectorised into store-forwarding stalls).
#define VELMORAN_SHA1_ROUND(F, K, A, B, C, D, E, T)                             \
  if ((T) >= 16) w[T] = LRot32(w[(T)-3] ^ w[(T)-8] ^ w[(T)-14] ^ w[(T)-16], 1); \
  E += LRot32(A, 5) + F(B, C, D) + w[T] + K;                                    \
  B = LRot32(B, 30);
#define VELMORAN_SHA1_FIVE(F, K, T)               \
  VELMORAN_SHA1_ROUND(F, K, a, b, c, d, e, T)     \
  VELMORAN_SHA1_ROUND(F, K, e, a, b, c, d, T + 1) \
  VELMORAN_SHA1_ROUND(F, K, d, e, a, b, c, T + 2) \
  VELMORAN_SHA1_ROUND(F, K, c, d, e, a, b, T + 3) \
  VELMORAN_SHA1_ROUND(F, K, b, c, d, e, a, T + 4)
#pragma GCC unroll 4
    for (int t = 0; t < 20; t += 5) {
      VELMORAN_SHA1_FIVE(F1, 0x5A827999u, t)
    }
#pragma GCC unroll 4
    for (int t = 20; t < 40; t += 5) {
      VELMORAN_SHA1_FIVE(F2, 0x6ED9EBA1u, t)
    }
#pragma GCC unroll 4
    for (int t = 40; t < 60; t += 5) {
      VELMORAN_SHA1_FIVE(F3, 0x8F1BBCDCu, t)
    }
#pragma GCC unroll 4
    for (int t = 60; t < 80; t += 5) {
      VELMORAN_SHA1_FIVE(F2, 0xCA62C1D6u, t)
    }
#undef VELMORAN_SHA1_FIVE
#undef VELMORAN_SHA1_ROUND
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
  SecureZero(w, sizeof w);
}

}  // namespace detail

namespace {

std::atomic<bool> forcePortable{false};

// SHA1Compress is the portable block function; this one is installed instead
// when the CPU has the SHA extensions.
void SHA1CompressNi(TSHAContext& context) {
  detail::ShaNiBlocks()(context.Hash, context.Buffer, 1);
  detail::SecureZero(context.Buffer, sizeof context.Buffer);
}

// The multi-block routine behind a context's Compress, when it is one of ours.
detail::BlockFunction BlocksFor(TCompressProc compress) {
  if (compress == &SHA1Compress) return &detail::PortableBlocks;
  if (compress == &SHA1CompressNi) return detail::ShaNiBlocks();
  return nullptr;
}

}  // namespace

void SHA1Compress(TSHAContext& context) {
  detail::PortableBlocks(context.Hash, context.Buffer, 1);
  detail::SecureZero(context.Buffer, sizeof context.Buffer);
}

const char* ActiveBlockFunction() {
  return (!forcePortable.load(std::memory_order_relaxed) && detail::ShaNiBlocks()) ? "sha-ni" : "portable";
}

void ForcePortableBlockFunction(bool portable) { forcePortable.store(portable, std::memory_order_relaxed); }

void SHA1init(TSHAContext& context) {
  std::memset(&context, 0, sizeof context);
  context.Hash[0] = 0x67452301u;
  context.Hash[1] = 0xEFCDAB89u;
  context.Hash[2] = 0x98BADCFEu;
  context.Hash[3] = 0x10325476u;
  context.Hash[4] = 0xC3D2E1F0u;
  const bool useNi = !forcePortable.load(std::memory_order_relaxed) && detail::ShaNiBlocks() != nullptr;
  context.Compress = useNi ? &SHA1CompressNi : &SHA1Compress;
}

void SHAUpdate(TSHAContext& context, const void* data, std::int32_t length) { SHAUpdate_ns(context, data, length); }

void SHAUpdate_ns(TSHAContext& context, const void* data, std::int32_t length) {
  if (length < 0) throw std::invalid_argument("SHAUpdate: negative length");
  // The bit count is widened before multiplying, so a single call of any
  // non-negative length is counted right (a 32-bit product would wrap from
  // 2^28 bytes on and silently give a wrong digest).
  const std::uint64_t bits = ((std::uint64_t(context.LenHi) << 32) | context.LenLo) + std::uint64_t(length) * 8u;
  context.LenHi = std::uint32_t(bits >> 32);
  context.LenLo = std::uint32_t(bits);

  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t len = std::size_t(length);
  while (len > 0) {
    if (context.BufferIndex == 0 && len >= 64) {
      // Whole blocks straight from the input. Buffer stays as it is: all zeros.
      if (detail::BlockFunction blocks = BlocksFor(context.Compress)) {
        const std::size_t count = len / 64;
        blocks(context.Hash, p, count);
        p += count * 64;
        len -= count * 64;
        continue;
      }
    }
    const std::size_t n = std::min<std::size_t>(64 - std::size_t(context.BufferIndex), len);
    std::memcpy(context.Buffer + context.BufferIndex, p, n);
    p += n;
    len -= n;
    context.BufferIndex += std::int32_t(n);
    if (context.BufferIndex == 64) {
      context.Compress(context);
      context.BufferIndex = 0;
    }
  }
}

void SHAFinal(TSHAContext& context, std::int32_t size) {
  context.Buffer[context.BufferIndex] = 0x80;
  if (context.BufferIndex >= 56) context.Compress(context);
  const std::uint32_t hi = RB(context.LenHi);
  const std::uint32_t lo = RB(context.LenLo);
  std::memcpy(context.Buffer + 56, &hi, 4);
  std::memcpy(context.Buffer + 60, &lo, 4);
  context.Compress(context);
  for (int i = 0; 4 * i < size && i < 8; ++i) context.Hash[i] = RB(context.Hash[i]);
}

void SHA1Final(TSHAContext& context, std::string& digest) {
  SHAFinal(context, 20);
  digest.assign(reinterpret_cast<const char*>(context.Hash), 20);
}

char HexDigit(std::uint8_t value) { return "0123456789abcdef"[value & 15]; }

void BinToStr(const std::string& bin, std::string& hex) {
  hex.resize(bin.size() * 2);
  for (std::size_t i = 0; i < bin.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bin[i]);
    hex[2 * i] = HexDigit(b >> 4);
    hex[2 * i + 1] = HexDigit(b & 15);
  }
}

std::uint32_t RB(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

std::uint32_t LRot32(std::uint32_t value, int count) { return std::rotl(value, count); }

std::uint32_t F1(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return ((y ^ z) & x) ^ z; }
std::uint32_t F2(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
std::uint32_t F3(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (z & (x | y)); }

std::string SHA1Hex(const std::string& bytes) {
  TSHAContext context;
  SHA1init(context);
  // Fed in slices that fit the update's 32-bit length.
  std::size_t done = 0;
  do {
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    SHAUpdate(context, bytes.data() + done, std::int32_t(n));
    done += n;
  } while (done < bytes.size());
  std::string digest, hex;
  SHA1Final(context, digest);
  BinToStr(digest, hex);
  return hex;
}

}  // namespace sha
