// Content-defined chunks: where the cutter cuts, and the chunk list's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sha/ChunkCutter.h"
#include "sha/ChunkList.h"
#include "sha/SHA256.h"

namespace {

// The C++ standard fixes the sequence of mt19937_64, so one seed gives the same bytes with every
// standard library. The pinned digest of the cuts rests on that; a std distribution in place of
// the mask could differ between libraries.
std::string RandomBytes(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The callback keeps its place in `at` and hands out at most `capacity` bytes per call; once the
// input is used up it returns 0, the end of the data.
std::vector<sha::ChunkEntry> Cut(const std::string& bytes, const sha::ChunkParameters& p = {}) {
  std::size_t at = 0;
  return sha::CutAndHash(
      [&](char* buffer, std::size_t capacity) {
        const std::size_t n = std::min(capacity, bytes.size() - at);
        std::copy(bytes.data() + at, bytes.data() + at + n, buffer);
        at += n;
        return n;
      },
      p);
}

// Offsets are left out on purpose: a chunk that only moved within the file still counts as the
// same chunk.
std::multiset<std::string> Digests(const std::vector<sha::ChunkEntry>& chunks) {
  std::multiset<std::string> out;
  for (const auto& c : chunks) out.insert(c.sha256);
  return out;
}

// The cuts are a published fact: the publisher's chunks and the player's
// files must be cut alike on every system and by every build.
TEST(ChunkCutter, CutsAreFixedForEverAndFollowFromTheBytesOnly) {
  EXPECT_EQ(sha::GearTable()[0], 0x13c7c471b767fd3bULL) << std::hex << sha::GearTable()[0];
  const std::string bytes = RandomBytes(6 << 20, 1);
  const std::vector<sha::ChunkEntry> chunks = Cut(bytes);
  std::string cuts;
  // The text reads "offset+size " per chunk, so a single digest pins all cuts at once. Changing
  // the seed, the input length or this format changes the digest as well.
  for (const auto& c : chunks) cuts += std::to_string(c.offset) + "+" + std::to_string(c.size) + " ";
  EXPECT_EQ(sha::Sha256Hex(cuts), "a2add0ebb5eba9f041fcca344311e0430bf93eb1d20e1d0ab05784b0d59a6bb3") << cuts;

  // Any split of the input gives the same cuts.
  std::mt19937 random(7);
  sha::ChunkHasher hasher;
  for (std::size_t at = 0; at < bytes.size();) {
    // Pieces of 0 to 299999 bytes: an empty Feed may occur and must change nothing, and the loop
    // then simply draws again.
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, random() % 300000);
    hasher.Feed(bytes.data() + at, n);
    at += n;
  }
  const std::vector<sha::ChunkEntry> again = hasher.Finish();
  // Stops the test here on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(again.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(again[i].offset, chunks[i].offset) << i;
    EXPECT_EQ(again[i].sha256, chunks[i].sha256) << i;
  }
  // Chunk 1 rather than chunk 0, since its offset is not 0: this shows that the digest covers
  // exactly the bytes from offset to offset + size.
  EXPECT_EQ(chunks[1].sha256, sha::Sha256Hex(bytes.substr(chunks[1].offset, chunks[1].size)));
}

TEST(ChunkCutter, ChunksStayWithinTheSizesAndCoverTheInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const sha::ChunkParameters p;
  const Case cases[] = {
      {"random", RandomBytes(12 << 20, 2)},
      {"zeros (no content cut: every chunk is the largest)", std::string(5 << 20, '\0')},
      {"exactly the smallest chunk", RandomBytes(p.minSize, 3)},
      {"one byte", "x"},
  };
  for (const Case& c : cases) {
    const std::vector<sha::ChunkEntry> chunks = Cut(c.bytes);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // `at` is the sum of the sizes so far, so a gap or an overlap between neighbours shows up
      // here; the comparison after the loop catches a missing tail.
      EXPECT_EQ(chunks[i].offset, at) << c.name << " chunk " << i;
      EXPECT_LE(chunks[i].size, p.maxSize) << c.name << " chunk " << i;
      // The last chunk is exempt from the lower limit because it takes whatever is left, as in the
      // "one byte" case.
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size, p.minSize) << c.name << " chunk " << i;
      }
      at += chunks[i].size;
    }
    EXPECT_EQ(at, c.bytes.size()) << c.name;
  }
  EXPECT_TRUE(Cut("").empty());
  const auto zeros = Cut(std::string(5 << 20, '\0'));
  // With a largest chunk of 524288 bytes this is 5242880 / 524288 = 10 chunks and no rest. A rest
  // would make the last chunk shorter, and its digest would differ from the first one's.
  ASSERT_EQ(zeros.size(), (5u << 20) / p.maxSize);
  EXPECT_EQ(zeros[0].sha256, zeros.back().sha256);
}

// The point of content-defined cuts: an edit costs the chunks around it,
// whether it overwrites bytes or shifts every later byte.
TEST(ChunkCutter, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string original = RandomBytes(16 << 20, 4);
  const std::multiset<std::string> before = Digests(Cut(original));
  struct Case {
    const char* name;
    std::string edited;
  };
  std::string overwritten = original;
  // XOR with 1 changes the byte whatever its value; storing a constant might write the value
  // already there.
  overwritten[5 << 20] ^= 1;
  const Case cases[] = {
      {"100 bytes inserted near the start", original.substr(0, 1000) + RandomBytes(100, 5) + original.substr(1000)},
      {"1 byte overwritten in the middle", overwritten},
      {"200 KiB removed in the middle", original.substr(0, 8 << 20) + original.substr((8 << 20) + 200 * 1024)},
  };
  for (const Case& c : cases) {
    const std::vector<sha::ChunkEntry> after = Cut(c.edited);
    std::size_t newChunks = 0;
    // Counts the chunks whose digest the original did not have, which are the ones a player would
    // have to fetch.
    for (const auto& chunk : after) newChunks += before.count(chunk.sha256) == 0 ? 1 : 0;
    EXPECT_LE(newChunks, 3u) << c.name << ": " << newChunks << " of " << after.size() << " chunks are new";
  }
}

TEST(ChunkCutter, RefusesParametersItCannotCutBy) {
  // In turn: a smallest size of 0, a smallest above the average, an average (300) that is in order
  // but no power of two, and a largest of 32 MiB, above the 16 MiB limit.
  const sha::ChunkParameters bad[] = {{0, 256, 1024}, {512, 256, 1024}, {64, 300, 1024}, {64, 1 << 20, 32 << 20}};
  for (const auto& p : bad) {
    EXPECT_FALSE(sha::CheckChunkParameters(p).empty()) << p.minSize << " " << p.averageSize << " " << p.maxSize;
    EXPECT_THROW(sha::ChunkCutter{p}, std::invalid_argument);
  }
  EXPECT_EQ(sha::CheckChunkParameters({}), "");
}

TEST(ChunkList, WrittenTextReadsBackAndIsCheckedAgainstItsDigest) {
  sha::ChunkList list;
  const std::string bytes = RandomBytes(3 << 20, 6);
  list.chunks = Cut(bytes);
  list.fileSize = bytes.size();
  const std::string text = sha::WriteChunkList(list);
  // Searching for the line end from "size" onwards yields the first three lines without the chunk
  // lines; 3 << 20 is 3145728.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find("size"))),
            "velmoran-chunks 1\ncutter fastcdc-gear-splitmix64 32768 131072 524288\nsize 3145728");
  std::string why;
  const auto read = sha::ReadChunkList(text, sha::Sha256Hex(text), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->fileSize, list.fileSize);
  ASSERT_EQ(read->chunks.size(), list.chunks.size());
  for (std::size_t i = 0; i < list.chunks.size(); ++i) {
    EXPECT_EQ(read->chunks[i].offset, list.chunks[i].offset);
    EXPECT_EQ(read->chunks[i].sha256, list.chunks[i].sha256);
  }
  // The text itself is well formed, so only the comparison with the digest can refuse it.
  EXPECT_FALSE(sha::ReadChunkList(text, sha::Sha256Hex(text + " "), why));
  EXPECT_EQ(why, "the chunk list's SHA-256 is not the one the manifest names");

  // A list without chunks, as for an empty file, must also survive writing and parsing.
  sha::ChunkList empty;
  ASSERT_TRUE(sha::ParseChunkList(sha::WriteChunkList(empty), why)) << why;
  EXPECT_EQ(sha::ChunkStorePath(list.chunks[0].sha256),
            "chunks/" + list.chunks[0].sha256.substr(0, 2) + "/" + list.chunks[0].sha256);
}

TEST(ChunkList, MalformedListsAreRefusedWithTheReason) {
  // The head stops before the size line so that each case can add its own. Its largest chunk is
  // 1048576, which is why 2000000 is refused below even though it equals the file size given
  // there.
  const std::string head = "velmoran-chunks 1\ncutter fastcdc-gear-splitmix64 65536 262144 1048576\n";
  const std::string a(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"another version", "velmoran-chunks 2\n", "not a chunk list of version 1"},
      {"no cutter line", "velmoran-chunks 1\nsize 0\n", "no cutter line"},
      {"unknown cutter", "velmoran-chunks 1\ncutter rabin 65536 262144 1048576\nsize 0\n",
       "an unknown cutter \"rabin\""},
      {"sizes out of order", "velmoran-chunks 1\ncutter fastcdc-gear-splitmix64 65536 32768 1048576\nsize 0\n",
       "the chunk sizes are not in the order smallest <= average <= largest"},
      {"huge chunk size", "velmoran-chunks 1\ncutter fastcdc-gear-splitmix64 65536 262144 99999999999\nsize 0\n",
       "the cutter line's chunk sizes are not numbers of at most 16 MiB"},
      {"no size", head + a + " 5\n", "no size line"},
      {"short digest", head + "size 5\n" + std::string(63, 'a') + " 5\n", "chunk line 1 is not \"<sha256> <size>\""},
      {"upper-case digest", head + "size 5\n" + std::string(64, 'A') + " 5\n",
       "chunk line 1 is not \"<sha256> <size>\""},
      {"empty chunk", head + "size 5\n" + a + " 0\n", "chunk line 1 has a size of 0 or above the largest chunk"},
      {"chunk above the largest", head + "size 2000000\n" + a + " 2000000\n",
       "chunk line 1 has a size of 0 or above the largest chunk"},
      {"sizes beyond the file", head + "size 5\n" + a + " 6\n", "the chunks are larger than the file"},
      {"sizes short of the file", head + "size 5\n" + a + " 4\n", "the chunks do not add up to the file's size"},
      {"more lines than the size allows", head + "size 2\n" + a + " 1\n" + a + " 1\n",
       "more chunks than a file of this size can have"},
      {"last line without its end", head + "size 5\n" + a + " 5", "the last line does not end in a line end"},
      {"blank after the size", head + "size 5 \n" + a + " 5\n", "no size line"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a reason left by an earlier case cannot satisfy the comparison.
    std::string why;
    EXPECT_FALSE(sha::ParseChunkList(c.text, why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

}  // namespace
