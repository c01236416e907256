// How one new file is built from chunks: which come from the player's current
// version of the file and which are fetched. Pure: no disk, no network.
//
// Input: the new file's chunk list (sha/ChunkList.h, already checked against
// the manifest) and the chunks of the player's current version of the file,
// with their positions in it (cut from the local file with the new list's
// parameters, or taken from a recorded list of the installed version). Output:
// one step per chunk of the new file, in file order, each saying where its
// bytes come from:
//   - Local:  copied from the current file at localOffset;
//   - Fetch:  downloaded (the first chunk of each digest that no local chunk has);
//   - Repeat: the same digest came earlier in the new file: copied from the
//             new file itself at earlierOffset (each digest is fetched once).
// The counts say what the plan costs: bytes to fetch (each distinct digest
// once) and bytes reused from the current file. A local chunk that no longer
// matches when it is read is fetched instead (the transfer's business); the
// plan trusts the positions it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sha/ChunkCutter.h"
#include "sha/ChunkList.h"

namespace engine {

struct ChunkStep {
  enum class Source { Local, Fetch, Repeat };
  Source source = Source::Fetch;
  std::uint64_t offset = 0;  // in the new file
  std::uint32_t size = 0;
  std::string sha256;
  std::uint64_t localOffset = 0;    // Local: where the bytes are in the current file
  std::uint64_t earlierOffset = 0;  // Repeat: where the same chunk is in the new file
};

struct ChunkPlan {
  std::vector<ChunkStep> steps;  // one per chunk of the new file, in order
  std::uint64_t fileSize = 0;
  std::uint64_t bytesToFetch = 0;   // distinct digests to download
  std::uint64_t bytesReused = 0;    // copied from the current file
  std::uint64_t bytesRepeated = 0;  // copied from earlier in the new file
  std::size_t chunksToFetch = 0;
  std::size_t chunksReused = 0;
};

// `local` is empty when the player has no version of the file.
ChunkPlan PlanChunkedFile(const sha::ChunkList& target, const std::vector<sha::ChunkEntry>& local);

}  // namespace engine
