// PlanChunkedFile (see ChunkPlan.h).
#include "engine/ChunkPlan.h"

#include <unordered_map>

namespace engine {

// With target chunks A, B, A, C of 4, 6, 4 and 5 bytes and only C in local, the steps are Fetch,
// Fetch, Repeat from offset 0, and Local: 10 bytes to fetch, 4 repeated, 5 reused.
ChunkPlan PlanChunkedFile(const sha::ChunkList& target, const std::vector<sha::ChunkEntry>& local) {
  // The first position of each digest in the current file is enough: equal
  // digests are equal bytes.
  std::unordered_map<std::string, std::uint64_t> localAt;
  localAt.reserve(local.size());
  for (const sha::ChunkEntry& chunk : local) localAt.emplace(chunk.sha256, chunk.offset);

  ChunkPlan plan;
  plan.fileSize = target.fileSize;
  plan.steps.reserve(target.chunks.size());
  std::unordered_map<std::string, std::uint64_t> fetchedAt;  // digests fetched earlier in this file
  for (const sha::ChunkEntry& chunk : target.chunks) {
    ChunkStep step;
    step.offset = chunk.offset;
    step.size = chunk.size;
    step.sha256 = chunk.sha256;
    // The current file is tried first, so a digest found there never enters fetchedAt, and its
    // later occurrences count as reused too.
    if (const auto here = localAt.find(chunk.sha256); here != localAt.end()) {
      step.source = ChunkStep::Source::Local;
      step.localOffset = here->second;
      plan.bytesReused += chunk.size;
      ++plan.chunksReused;
    } else if (const auto earlier = fetchedAt.find(chunk.sha256); earlier != fetchedAt.end()) {
      step.source = ChunkStep::Source::Repeat;
      step.earlierOffset = earlier->second;
      plan.bytesRepeated += chunk.size;
    } else {
      step.source = ChunkStep::Source::Fetch;
      // Steps are in file order, so a later Repeat points back to an offset before its own.
      fetchedAt.emplace(chunk.sha256, chunk.offset);
      plan.bytesToFetch += chunk.size;
      ++plan.chunksToFetch;
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

}  // namespace engine
