// The plan of a chunked file: which chunks come from the player's copy, which
// from earlier in the new file, which from the server, and what that costs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ChunkPlan.h"

namespace {

using Source = engine::ChunkStep::Source;

// A list of chunks named by one letter each (the letter stands for the
// digest), each `size` bytes, laid end to end.
std::vector<sha::ChunkEntry> Chunks(const std::string& letters, std::uint32_t size = 100) {
  std::vector<sha::ChunkEntry> out;
  std::uint64_t at = 0;
  for (const char letter : letters) {
    out.push_back({at, size, std::string(64, letter)});
    at += size;
  }
  return out;
}

sha::ChunkList List(const std::string& letters) {
  sha::ChunkList list;
  list.chunks = Chunks(letters);
  list.fileSize = 100 * letters.size();
  return list;
}

TEST(ChunkPlan, EachChunkComesFromTheCheapestPlace) {
  struct Case {
    const char* name;
    std::string target, local;
    std::string sources;  // L local, F fetch, R repeat, per target chunk
    std::uint64_t toFetch, reused, repeated;
  };
  // clang-format off
  const Case cases[] = {
      {"no copy on the player's disk", "abcd", "",     "FFFF", 400, 0, 0},
      {"the same file",                "abcd", "abcd", "LLLL", 0, 400, 0},
      {"one chunk changed",            "abXd", "abcd", "LLFL", 100, 300, 0},
      {"a chunk inserted at the start", "Xabc", "abc", "FLLL", 100, 300, 0},
      {"a digest twice, not local: fetched once", "aXbX", "ab", "LFLR", 100, 200, 100},
      {"a digest twice, local: both copied", "aaaa", "a", "LLLL", 0, 400, 0},
      {"an empty file", "", "abc", "", 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    const engine::ChunkPlan plan = engine::PlanChunkedFile(List(c.target), Chunks(c.local));
    ASSERT_EQ(plan.steps.size(), c.target.size()) << c.name;
    std::string sources;
    for (const auto& step : plan.steps)
      sources += step.source == Source::Local ? 'L' : step.source == Source::Fetch ? 'F' : 'R';
    EXPECT_EQ(sources, c.sources) << c.name;
    EXPECT_EQ(plan.bytesToFetch, c.toFetch) << c.name;
    EXPECT_EQ(plan.bytesReused, c.reused) << c.name;
    EXPECT_EQ(plan.bytesRepeated, c.repeated) << c.name;
    EXPECT_EQ(plan.bytesToFetch + plan.bytesReused + plan.bytesRepeated, plan.fileSize) << c.name;
  }
}

TEST(ChunkPlan, StepsSayWhereTheirBytesAre) {
  // The player's chunks sit elsewhere than in the new file (bytes inserted before them).
  const engine::ChunkPlan plan = engine::PlanChunkedFile(List("XbXc"), Chunks("abc"));
  ASSERT_EQ(plan.steps.size(), 4u);
  EXPECT_EQ(plan.steps[1].offset, 100u);
  EXPECT_EQ(plan.steps[1].localOffset, 100u);
  EXPECT_EQ(plan.steps[3].offset, 300u);
  EXPECT_EQ(plan.steps[3].localOffset, 200u);
  EXPECT_EQ(plan.steps[2].source, Source::Repeat);
  EXPECT_EQ(plan.steps[2].earlierOffset, 0u);
  EXPECT_EQ(plan.chunksToFetch, 1u);
  EXPECT_EQ(plan.chunksReused, 2u);
}

}  // namespace
