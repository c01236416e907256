// FastCDC cut points and the per-chunk SHA-256 (see ChunkCutter.h).
#include "sha/ChunkCutter.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace sha {

namespace {

// Fixed for ever: the cuts of every published chunk list follow from it.
constexpr std::uint64_t kGearSeed = 0x56656c6d6f72616eULL;  // "Velmoran"

std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The hash's top `bits` bits: they gather the most bytes of the window (the
// shift pushes every byte's value upwards, so bit 63 depends on the last 64).
std::uint64_t TopBits(int bits) { return bits <= 0 ? 0 : ~0ULL << (64 - bits); }

}  // namespace

// The table is filled once, on the first call. Each entry takes the next SplitMix64 output in
// index order, so a change to the seed, the mixer or the fill order would move the cuts.
const std::array<std::uint64_t, 256>& GearTable() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    std::uint64_t state = kGearSeed;
    for (std::uint64_t& value : t) value = SplitMix64(state);
    return t;
  }();
  return table;
}

std::string CheckChunkParameters(const ChunkParameters& p) {
  if (p.minSize == 0) return "the smallest chunk size is 0";
  if (p.minSize > p.averageSize || p.averageSize > p.maxSize)
    return "the chunk sizes are not in the order smallest <= average <= largest";
  if (p.maxSize > kLargestChunk) return "the largest chunk size is above 16 MiB";
  // The constructor takes the mask widths from this size's trailing zero bits, which equal its
  // base-2 logarithm only for a power of two.
  if (!std::has_single_bit(p.averageSize) || p.averageSize < 256)
    return "the average chunk size is not a power of two of at least 256";
  return {};
}

ChunkCutter::ChunkCutter(const ChunkParameters& p) : p_(p) {
  const std::string why = CheckChunkParameters(p);
  if (!why.empty()) throw std::invalid_argument("chunk parameters refused: " + why);
  // For an average of 65536, bits is 16: the hard mask tests 18 bits (about one position in 262144
  // matches) and the easy mask 14 (one in 16384). Cuts are thus rare before the average and likely
  // soon after it.
  const int bits = std::countr_zero(p.averageSize);
  maskHard_ = TopBits(bits + 2);
  maskEasy_ = TopBits(bits - 2);
}

// inChunk_ and hash_ carry an open chunk from call to call, so the cuts don't depend on how the
// input is split. Cuts are appended as offsets from the start of the stream, not of this call's
// data.
void ChunkCutter::Feed(const void* data, std::size_t count, std::vector<std::uint64_t>& cuts) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::array<std::uint64_t, 256>& gear = GearTable();
  std::size_t i = 0;
  while (i < count) {
    if (inChunk_ < p_.minSize) {
      // No cut can fall here, so these bytes are not even hashed.
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(p_.minSize - inChunk_, count - i));
      inChunk_ += skip;
      i += skip;
      hash_ = 0;
      continue;
    }
    bool cut = false;
    std::uint64_t h = hash_;
    // Up to the average size: the harder mask.
    if (inChunk_ < p_.averageSize) {
      const std::size_t end = i +
                              static_cast<std::size_t>(std::min<std::uint64_t>(p_.averageSize - inChunk_, count - i));
      std::size_t k = i;
      for (; k < end; ++k) {
        // Each shift moves older bytes up, and after 64 of them a byte has left the hash; overflow
        // is intended.
        h = (h << 1) + gear[bytes[k]];
        if ((h & maskHard_) == 0) {
          cut = true;
          // The matching byte belongs to the chunk it ends.
          ++k;
          break;
        }
      }
      inChunk_ += k - i;
      i = k;
    }
    if (!cut && i < count && inChunk_ >= p_.averageSize && inChunk_ < p_.maxSize) {
      const std::size_t end = i + static_cast<std::size_t>(std::min<std::uint64_t>(p_.maxSize - inChunk_, count - i));
      std::size_t k = i;
      for (; k < end; ++k) {
        h = (h << 1) + gear[bytes[k]];
        if ((h & maskEasy_) == 0) {
          cut = true;
          ++k;
          break;
        }
      }
      inChunk_ += k - i;
      i = k;
    }
    hash_ = h;
    // When minSize equals maxSize, the skip above can use up the input with the chunk already
    // full. The cut then comes at the start of the next Feed, before any new byte.
    if (cut || inChunk_ >= p_.maxSize) {
      position_ += inChunk_;
      cuts.push_back(position_);
      inChunk_ = 0;
      hash_ = 0;
    }
  }
}

// The last chunk may be shorter than minSize, and an empty stream gives no cut.
void ChunkCutter::Finish(std::vector<std::uint64_t>& cuts) {
  if (inChunk_ > 0) {
    position_ += inChunk_;
    cuts.push_back(position_);
  }
  inChunk_ = 0;
  hash_ = 0;
  position_ = 0;
}

ChunkHasher::ChunkHasher(const ChunkParameters& p, ChunkSink onChunk) : cutter_(p), onChunk_(std::move(onChunk)) {}

void ChunkHasher::Take(const char* data, std::size_t count) {
  digest_.Update(data, count);
  if (onChunk_) bytes_.append(data, count);
  position_ += count;
}

void ChunkHasher::EndChunk() {
  ChunkEntry chunk;
  chunk.offset = start_;
  // The cast loses nothing, since maxSize is at most 16 MiB.
  chunk.size = static_cast<std::uint32_t>(position_ - start_);
  chunk.sha256 = digest_.FinalHex();
  if (onChunk_) onChunk_(chunk, bytes_);
  bytes_.clear();
  start_ = position_;
  chunks_.push_back(std::move(chunk));
}

void ChunkHasher::Feed(const char* data, std::size_t count) {
  cuts_.clear();
  // Take moves position_, so the start is kept here. With base 1000, count 1500 and cuts 1500 and
  // 2200, upTo is 500, then 1200, and the last 300 bytes stay in the open chunk.
  const std::uint64_t base = position_;
  cutter_.Feed(data, count, cuts_);
  std::size_t done = 0;
  for (const std::uint64_t cut : cuts_) {
    const auto upTo = static_cast<std::size_t>(cut - base);
    Take(data + done, upTo - done);
    done = upTo;
    EndChunk();
  }
  Take(data + done, count - done);
}

std::vector<ChunkEntry> ChunkHasher::Finish() {
  cuts_.clear();
  cutter_.Finish(cuts_);
  // Feed has already taken all bytes, so a final cut can only lie at position_ and its value isn't
  // needed.
  if (!cuts_.empty()) EndChunk();
  std::vector<ChunkEntry> chunks = std::move(chunks_);
  chunks_.clear();
  start_ = position_ = 0;
  digest_.Reset();
  bytes_.clear();
  return chunks;
}

std::vector<ChunkEntry> CutAndHash(const ByteSource& read, const ChunkParameters& p, const ChunkSink& onChunk) {
  ChunkHasher hasher(p, onChunk);
  std::string buffer(4 << 20, '\0');
  for (;;) {
    const std::size_t got = read(buffer.data(), buffer.size());
    if (got == 0) break;
    hasher.Feed(buffer.data(), got);
  }
  return hasher.Finish();
}

}  // namespace sha
