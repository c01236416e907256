// SHA-1 block function on the x86 SHA extensions. This file alone is compiled
// with -msha -msse4.1; nothing here runs unless the CPU reports the extensions.
#include "sha/SHABlocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#include <utility>

namespace sha::detail {
namespace {

// Four rounds of group G (rounds 4G..4G+3). msg[G % 4] holds the message words
// of the group (groups 0..3 load theirs from the block); the schedule of later
// groups is built in the other three registers as it goes: msg1 three groups
// ahead, the xor two ahead, msg2 one ahead.
template <int G>
__attribute__((always_inline)) inline void Group(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&msg)[4],
                                                 const std::uint8_t* data, __m128i mask) {
  if constexpr (G < 4) {
    msg[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), mask);
  }
  __m128i& eCur = (G % 2 == 0) ? e0 : e1;
  __m128i& eNext = (G % 2 == 0) ? e1 : e0;
  if constexpr (G == 0) {
    eCur = _mm_add_epi32(eCur, msg[0]);
  } else {
    eCur = _mm_sha1nexte_epu32(eCur, msg[G % 4]);
  }
  eNext = abcd;
  if constexpr (G >= 3 && G <= 18) msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], msg[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, eCur, G / 5);
  if constexpr (G >= 1 && G <= 16) msg[(G + 3) % 4] = _mm_sha1msg1_epu32(msg[(G + 3) % 4], msg[G % 4]);
  if constexpr (G >= 2 && G <= 17) msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], msg[G % 4]);
}

template <int... G>
__attribute__((always_inline)) inline void AllGroups(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&msg)[4],
                                                     const std::uint8_t* data, __m128i mask,
                                                     std::integer_sequence<int, G...>) {
  (Group<G>(abcd, e0, e1, msg, data, mask), ...);
}

void Blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i msg[4];
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSave = abcd;
    const __m128i e0Save = e0;
    AllGroups(abcd, e0, e1, msg, data, mask, std::make_integer_sequence<int, 20>());
    e0 = _mm_sha1nexte_epu32(e0, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

bool CpuHasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}

}  // namespace

BlockFunction ShaNiBlocks() {
  static const BlockFunction chosen = CpuHasShaExtensions() ? &Blocks : nullptr;
  return chosen;
}

}  // namespace sha::detail

#else

namespace sha::detail {
BlockFunction ShaNiBlocks() { return nullptr; }
}  // namespace sha::detail

#endif
