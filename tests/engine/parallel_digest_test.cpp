// Hashing on several threads: the same digests as one pass, every job of a
// batch run once, batch after batch.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/ParallelDigest.h"
#include "engine/StreamDigest.h"
#include "tests/engine/EngineFixtures.h"

namespace {

// Both sides hash the same 3 MiB + 11 bytes: one FileDigest in a single Update, and the parallel
// one in pieces whose sizes have nothing to do with hash blocks.
TEST(ParallelDigest, GivesTheDigestsOfOnePass) {
  const std::string bytes = enginetest::Bytes(3 * 1024 * 1024 + 11, 9);
  engine::FileDigest one;
  one.AlsoSHA256();
  one.Update(bytes.data(), bytes.size());
  engine::ParallelFileDigest parallel;
  // The step adds the old n to at before n grows, so the pieces are 1, 10, 37, 118 bytes and so on
  // without gap or overlap; substr cuts the last one short at the end.
  for (std::size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 3 + 7)
    parallel.Update(std::make_shared<const std::string>(bytes.substr(at, n)));
  const auto [sha1, sha256] = parallel.Finish();
  EXPECT_EQ(sha1, one.SHA1());
  EXPECT_EQ(sha256, one.SHA256());
  // With no Update before it, Finish must still return, and give the digest of zero bytes.
  EXPECT_EQ(engine::ParallelFileDigest().Finish().second,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParallelDigest, HashWorkersRunEachJobOfEachBatchOnce) {
  engine::HashWorkers workers(3);
  for (std::size_t batch = 0; batch < 500; ++batch) {
    // Counts run from 0 to 16, so the three workers meet empty batches (0, 17, 34), batches
    // smaller than their number and larger ones.
    const std::size_t count = batch % 17;
    std::vector<std::atomic<int>> runs(count);
    // The jobs write to runs through a reference and the counters are read right after, so
    // RunBatch may return only when the last job has ended.
    workers.RunBatch(count, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "batch " << batch << " job " << i;
  }
}

}  // namespace
