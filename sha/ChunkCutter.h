// Content-defined chunks: where a file is cut, so that an edit moves only the
// cut points around it, and the SHA-256 of every piece.
//
// The cutter is FastCDC: a Gear rolling hash (h = (h << 1) + Gear[byte]) with
// normalized chunking. No cut falls within the first `minSize` bytes of a
// chunk; up to `averageSize` a cut needs more zero bits of the hash (two more
// than the average asks for), beyond it fewer (two fewer), and a chunk that
// reaches `maxSize` is cut there. The hash starts from zero at each chunk's
// `minSize`, so a cut depends only on the bytes of its own chunk: an insertion
// moves the cuts of the chunk it lands in (and perhaps the next one), and the
// cuts after it fall at the same content again.
//
// The Gear table is made from a fixed seed by SplitMix64, so every platform and
// build cuts the same bytes at the same places: the publisher's chunks and the
// player's own files meet. Changing the table, the masks or the rules below
// changes every cut; the name in kChunkCutterName says which rules a chunk
// list was made by.
//
// Streaming: Feed any split of the input (the cuts do not depend on it), then
// Finish. One object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sha/SHA256.h"

namespace sha {

// The cutter's name as chunk lists record it.
inline constexpr char kChunkCutterName[] = "fastcdc-gear-splitmix64";

// The defaults: 32/128/512 KiB. Measured on 300 MiB of random bytes with 1 %
// overwritten in 50 places, the share of the file to fetch is 4.5 % with them
// against 9.1 % with 64/256/1024 KiB, at twice the number of chunks (a chunk
// list takes 79 bytes a chunk: about 0.6 KB per MiB of file).
struct ChunkParameters {
  std::uint32_t minSize = 32 * 1024;
  std::uint32_t averageSize = 128 * 1024;
  std::uint32_t maxSize = 512 * 1024;
  bool operator==(const ChunkParameters&) const = default;
};

// Parameters a chunk list may carry: 0 < min <= average <= max <= this, the
// average a power of two (its mask is a number of bits).
inline constexpr std::uint32_t kLargestChunk = 16 * 1024 * 1024;
// Why the parameters cannot be used, or "" when they can.
std::string CheckChunkParameters(const ChunkParameters& p);

// Files below this size are not cut: they travel whole.
inline constexpr std::uint64_t kSmallestChunkedFile = 1024 * 1024;

// The 256 Gear values (SplitMix64 from a fixed seed).
const std::array<std::uint64_t, 256>& GearTable();

class ChunkCutter {
 public:
  // Raises std::invalid_argument when CheckChunkParameters refuses p.
  explicit ChunkCutter(const ChunkParameters& p = {});

  // Appends to `cuts` the end offset (counted from the start of the stream) of
  // every chunk that ends within these bytes.
  void Feed(const void* data, std::size_t count, std::vector<std::uint64_t>& cuts);
  // The end of the stream: appends the last chunk's end when bytes are left
  // after the last cut (nothing for an empty stream). The cutter starts over.
  void Finish(std::vector<std::uint64_t>& cuts);

 private:
  ChunkParameters p_;
  std::uint64_t maskHard_;  // up to the average size
  std::uint64_t maskEasy_;  // beyond it
  std::uint64_t hash_ = 0;
  std::uint64_t inChunk_ = 0;   // bytes of the current chunk so far
  std::uint64_t position_ = 0;  // bytes of the stream so far
};

struct ChunkEntry {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// Cuts and hashes a stream in one pass. `read` fills up to `capacity` bytes
// and returns how many (0 at the end; it raises on a read error).
using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
// `onChunk` (may be empty) sees each chunk's bytes as soon as it is cut, in
// order; with it each chunk's bytes are gathered (at most maxSize in memory).
using ChunkSink = std::function<void(const ChunkEntry& chunk, const std::string& bytes)>;

class ChunkHasher {
 public:
  explicit ChunkHasher(const ChunkParameters& p = {}, ChunkSink onChunk = {});
  void Feed(const char* data, std::size_t count);
  // Ends the stream and returns every chunk, in order; the hasher starts over.
  std::vector<ChunkEntry> Finish();

 private:
  void Take(const char* data, std::size_t count);
  void EndChunk();
  ChunkCutter cutter_;
  ChunkSink onChunk_;
  Sha256 digest_;
  std::string bytes_;
  std::uint64_t start_ = 0;     // where the current chunk began
  std::uint64_t position_ = 0;  // bytes hashed so far
  std::vector<std::uint64_t> cuts_;
  std::vector<ChunkEntry> chunks_;
};

std::vector<ChunkEntry> CutAndHash(const ByteSource& read, const ChunkParameters& p = {},
                                   const ChunkSink& onChunk = {});

}  // namespace sha
