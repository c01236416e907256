/*
 * Checks SHA-1 hashing against known digests and against itself, with the input cut into pieces in
 * many ways. The parameterized cases run once per block function, chosen through a switch that
 * outlives a test and is therefore set in SetUp and put back in TearDown. Most cases go through
 * HashInPieces, which makes one context, feeds it the pieces in order and finishes it into
 * lowercase hex. Others look into the context between updates, or test the helper functions
 * directly.
 */
#include "sha/SHA.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using sha::TSHAContext;

// Runs every test body once with each block function the machine can use.
class ShaTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is true for the portable function. The switch is set before ActiveBlockFunction
  // is asked, because the answer shows what is in force, and without "sha-ni" the second run would
  // only repeat the first.
  void SetUp() override {
    sha::ForcePortableBlockFunction(GetParam());
    if (!GetParam() && std::string(sha::ActiveBlockFunction()) != "sha-ni") {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
  }
  void TearDown() override { sha::ForcePortableBlockFunction(false); }
};

// Ends the context and returns its 20 bytes as 40 hex digits. The size check is an EXPECT because
// a fatal assertion cannot be used in a function that returns a value.
std::string Finish(TSHAContext& context) {
  std::string digest, hex;
  sha::SHA1Final(context, digest);
  EXPECT_EQ(digest.size(), 20u);
  sha::BinToStr(digest, hex);
  return hex;
}

// The pieces must add up to the data's size: a larger sum reads past its end, a smaller one hashes
// only a prefix. Each piece must also fit a signed 32-bit length.
std::string HashInPieces(const std::string& data, const std::vector<std::size_t>& pieces) {
  TSHAContext context;
  sha::SHA1init(context);
  std::size_t done = 0;
  for (std::size_t n : pieces) {
    sha::SHAUpdate(context, data.data() + done, static_cast<std::int32_t>(n));
    done += n;
  }
  return Finish(context);
}

// The last piece is cut to what is left, so 65 bytes in pieces of 64 become 64 and 1. Empty data
// gives no pieces and thus no update at all. A piece size of 0 would never finish on non-empty
// data.
std::string HashInPiecesOf(const std::string& data, std::size_t piece) {
  std::vector<std::size_t> pieces;
  for (std::size_t done = 0; done < data.size(); done += piece) pieces.push_back(std::min(piece, data.size() - done));
  return HashInPieces(data, pieces);
}

struct Vector {
  std::string input;
  const char* digest;
};

TEST_P(ShaTest, KnownDigests) {
  const Vector vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      // Around the padding boundary: 55 bytes fit the length in the last block, 56..63 need one more.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.input.size());
    // The same input goes in whole, byte by byte, block by block and in runs of 256 blocks, so
    // buffered and direct paths must agree.
    EXPECT_EQ(HashInPiecesOf(v.input, std::max<std::size_t>(v.input.size(), 1)), v.digest);
    EXPECT_EQ(HashInPiecesOf(v.input, 1), v.digest);
    EXPECT_EQ(HashInPiecesOf(v.input, 64), v.digest);
    EXPECT_EQ(HashInPiecesOf(v.input, 16384), v.digest);
  }
}

// The empty calls come with 2 and then 3 bytes waiting in the buffer, so one that disturbed the
// buffer or the length would change the digest of "abc".
TEST_P(ShaTest, EmptyUpdatesChangeNothing) {
  TSHAContext context;
  sha::SHA1init(context);
  sha::SHAUpdate(context, "ab", 2);
  sha::SHAUpdate(context, nullptr, 0);
  sha::SHAUpdate(context, "c", 1);
  sha::SHAUpdate(context, "", 0);
  EXPECT_EQ(Finish(context), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(ShaTest, ContextStateBetweenCalls) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng() | 1);  // no zero bytes, so a stale byte shows
  TSHAContext context;
  sha::SHA1init(context);
  EXPECT_EQ(context.Hash[5] | context.Hash[6] | context.Hash[7], 0u);
  std::size_t done = 0;
  // The running totals are 3, 64, 128, 258, 263 and 300, leaving 3, 0, 0, 2, 7 and 44 bytes
  // buffered. This covers a block filled exactly, a whole block from an empty buffer, and two
  // blocks with a remainder.
  for (std::size_t n : {3u, 61u, 64u, 130u, 5u, 37u}) {
    sha::SHAUpdate(context, data.data() + done, static_cast<std::int32_t>(n));
    done += n;
    EXPECT_EQ(context.BufferIndex, static_cast<std::int32_t>(done % 64));
    // The buffered bytes are the tail after the last full block: at 258 bytes, the two starting at
    // offset 256.
    EXPECT_EQ(std::memcmp(context.Buffer, data.data() + done - done % 64, done % 64), 0);
    for (int i = context.BufferIndex; i < 64; ++i)
      ASSERT_EQ(context.Buffer[i], 0) << "after " << done << " bytes, at " << i;
    EXPECT_EQ(context.LenLo, done * 8);
    EXPECT_EQ(context.LenHi, 0u);
  }
  EXPECT_EQ(context.Hash[5] | context.Hash[6] | context.Hash[7], 0u);
}

// The SHA-extensions and portable block functions against each other (and the
// one-call digest) on random data cut at random places.
TEST_P(ShaTest, RandomSplitsGiveTheOneCallDigest) {
  std::mt19937_64 rng(GetParam() ? 11 : 12);
  for (int round = 0; round < 200; ++round) {
    std::string data(rng() % 5000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::vector<std::size_t> pieces;
    for (std::size_t left = data.size(); left > 0;) {
      // A third of the draws give 0 to 3 bytes, the others 0 to 299. A zero leaves the remainder
      // as it was, so empty updates get mixed in too.
      std::size_t n = std::min<std::size_t>(left, rng() % 3 == 0 ? rng() % 4 : rng() % 300);
      pieces.push_back(n);
      left -= n;
    }
    const std::string whole = HashInPieces(data, {data.size()});
    ASSERT_EQ(HashInPieces(data, pieces), whole) << "round " << round;
    // Switched over for one hash only, then back, so that the next round's reference again comes
    // from the function under test.
    sha::ForcePortableBlockFunction(!GetParam());
    const std::string other = HashInPieces(data, pieces);
    sha::ForcePortableBlockFunction(GetParam());
    ASSERT_EQ(other, whole) << "the two block functions differ in round " << round;
  }
}

// One update of 2^28 bytes or more: the bit count must not wrap.
TEST_P(ShaTest, OneHugeUpdateCountsEveryBit) {
  const std::size_t size = (std::size_t{1} << 28) + 5;
  std::string data(size, '\0');
  // One byte in every 4096 varies, so the blocks are not all alike, without the cost of filling
  // the whole string.
  for (std::size_t i = 0; i < size; i += 4096) data[i] = static_cast<char>(i >> 12);
  TSHAContext context;
  sha::SHA1init(context);
  sha::SHAUpdate(context, data.data(), static_cast<std::int32_t>(size));
  EXPECT_EQ(context.LenHi, 0u);
  // 2^28 + 5 bytes are 2^31 + 40 bits, which is 0x80000028: too large for a signed 32-bit count
  // but not for an unsigned one, so nothing carries into LenHi.
  EXPECT_EQ(context.LenLo, 0x80000028u);
  EXPECT_EQ(Finish(context), HashInPiecesOf(data, 16384));
}

TEST_P(ShaTest, NegativeLengthIsRefused) {
  TSHAContext context;
  sha::SHA1init(context);
  EXPECT_THROW(sha::SHAUpdate(context, "x", -1), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, ShaTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "ShaExtensions"; });

TEST(Sha, HelperFunctions) {
  std::string hex;
  sha::BinToStr("", hex);
  EXPECT_EQ(hex, "");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  sha::BinToStr(std::string("\x00\xff\x1a", 3), hex);
  EXPECT_EQ(hex, "00ff1a");
  EXPECT_EQ(sha::HexDigit(0x0a), 'a');
  EXPECT_EQ(sha::HexDigit(0xf3), '3');  // the upper four bits are ignored
  EXPECT_EQ(sha::RB(0x11223344u), 0x44332211u);
  EXPECT_EQ(sha::LRot32(0x80000001u, 1), 0x00000003u);
  // Rotating left by 30 equals rotating right by 2.
  EXPECT_EQ(sha::LRot32(0x12345678u, 30), 0x048D159Eu);
  // Choose and majority, bit by bit.
  EXPECT_EQ(sha::F1(0xF0F0F0F0u, 0xFF00FF00u, 0x0FF00FF0u), (0xFF00FF00u & 0xF0F0F0F0u) | (0x0FF00FF0u & ~0xF0F0F0F0u));
  EXPECT_EQ(sha::F2(0xF0F0F0F0u, 0xFF00FF00u, 0x0FF00FF0u), 0xF0F0F0F0u ^ 0xFF00FF00u ^ 0x0FF00FF0u);
  EXPECT_EQ(sha::F3(0xF0F0F0F0u, 0xFF00FF00u, 0x0FF00FF0u),
            (0xF0F0F0F0u & 0xFF00FF00u) | (0xFF00FF00u & 0x0FF00FF0u) | (0xF0F0F0F0u & 0x0FF00FF0u));
  EXPECT_EQ(sha::SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha, FinalStateHoldsTheDigestBytes) {
  TSHAContext context;
  sha::SHA1init(context);
  sha::SHAUpdate(context, "abc", 3);
  sha::SHAFinal(context, 20);
  const unsigned char expected[] = {0xa9, 0x99, 0x3e, 0x36, 0x47};
  // Compares raw memory, so the state must already be in digest byte order. The fifth byte reaches
  // into the second 32-bit word.
  EXPECT_EQ(std::memcmp(context.Hash, expected, sizeof expected), 0);
}

}  // namespace
