#include "engine/RecordTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace engine {
namespace {

// Each byte's value as a hex digit (either case), or 0xFF.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> value{};
  for (std::size_t c = 0; c < value.size(); ++c) {
    if (c >= '0' && c <= '9') {
      value[c] = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
      value[c] = 0xFF;
    }
  }
  return value;
}();

// The room to grow to from `room` for `needed`: doubled, but no further than
// the expected size when that is enough.
std::size_t GrownRoom(std::size_t room, std::size_t needed, std::size_t expected) {
  std::size_t grown = std::max<std::size_t>({2 * room, needed, 16});
  if (expected >= needed) grown = std::min(grown, expected);
  return grown;
}

}  // namespace

bool DecodeHex(std::string_view hex, std::uint8_t* bytes, std::size_t size) {
  if (hex.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t high = kHexValue[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t low = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
    if ((high | low) == 0xFF) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

void AppendHex(std::string& text, const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
}

namespace {

// Eight bytes of text at a time, 'A'-'Z' turned 'a'-'z' in all of them at once
// (bytes beyond the text read as 0). A path is hashed and compared per word:
// every listed file of the everyday check is looked up once.
std::uint64_t FoldedWord(const char* text, std::size_t length) {
  std::uint64_t word = 0;
  std::memcpy(&word, text, std::min<std::size_t>(length, 8));
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t low7 = word & ~kHigh;
  const std::uint64_t atLeastA = low7 + 0x3F3F3F3F3F3F3F3Full;       // high bit set from 'A' (0x41) on
  const std::uint64_t beyondZ = low7 + 0x2525252525252525ull;        // high bit set from '[' (0x5B) on
  const std::uint64_t upper = (atLeastA ^ beyondZ) & ~word & kHigh;  // only bytes below 0x80
  return word | upper >> 2;                                          // 0x80 >> 2 == 0x20
}

}  // namespace

std::uint32_t RecordTable::HashOf(std::string_view path) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ path.size();
  for (std::size_t i = 0; i < path.size(); i += 8) {
    hash = (hash ^ FoldedWord(path.data() + i, path.size() - i)) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

bool RecordTable::SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i += 8) {
    if (FoldedWord(a.data() + i, a.size() - i) != FoldedWord(b.data() + i, b.size() - i)) return false;
  }
  return true;
}

void RecordTable::Clear() {
  pool_.clear();
  entries_.clear();
  slots_.clear();
  count_ = 0;
}

void RecordTable::Reserve(std::size_t entries, std::size_t pathBytes) {
  entries_.reserve(entries);
  pool_.reserve(pathBytes);
  std::size_t slots = 16;
  while (slots < 2 * entries) slots *= 2;
  if (slots > slots_.size()) Regrow(slots);
}

std::size_t RecordTable::SlotOf(std::string_view path, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t index = slots_[slot];
    if (index == kNoEntry) return slot;
    const RecordedFile& entry = entries_[index];
    if (entry.PathHash == hash && SamePath(PathOf(entry), path)) return slot;
  }
}

void RecordTable::Regrow(std::size_t slots) {
  slots_.assign(slots, kNoEntry);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = entries_[i].PathHash & mask;
    while (slots_[slot] != kNoEntry) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(i);
  }
}

const RecordedFile* RecordTable::Find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t index = slots_[SlotOf(path, HashOf(path))];
  return index == kNoEntry ? nullptr : &entries_[index];
}

RecordedFile* RecordTable::Find(std::string_view path) {
  return const_cast<RecordedFile*>(static_cast<const RecordTable&>(*this).Find(path));
}

void RecordTable::SetPath(RecordedFile& entry, std::string_view path) {
  if (PathOf(entry) == path) return;
  if (entry.PathLength == path.size()) {
    pool_.replace(entry.PathOffset, path.size(), path);  // another spelling of the same length
    return;
  }
  // The pool's offsets are 32 bits: no record of a game comes near 4 GiB of paths.
  if (pool_.size() + path.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("the installed-state record's paths exceed 4 GiB");
  if (pool_.size() + path.size() > pool_.capacity()) {
    // Into a new string: reserve on this one would round up to twice its room.
    std::string grown;
    grown.reserve(GrownRoom(pool_.capacity(), pool_.size() + path.size(), expectedPathBytes_));
    grown.append(pool_);
    pool_.swap(grown);
  }
  entry.PathOffset = static_cast<std::uint32_t>(pool_.size());
  entry.PathLength = static_cast<std::uint32_t>(path.size());
  pool_.append(path);
}

RecordedFile& RecordTable::Put(std::string_view path) {
  Spot spot;
  if (RecordedFile* entry = Place(path, spot)) {
    SetPath(*entry, path);
    if (entry->Gone) ++count_;
    entry->Gone = false;
    return *entry;
  }
  return Append(path, spot);
}

RecordedFile* RecordTable::Add(std::string_view path) {
  Spot spot;
  return Place(path, spot) != nullptr ? nullptr : &Append(path, spot);
}

RecordedFile* RecordTable::Place(std::string_view path, Spot& spot) {
  if (slots_.empty() || 2 * (entries_.size() + 1) > slots_.size()) Regrow(slots_.empty() ? 16 : 2 * slots_.size());
  spot.Hash = HashOf(path);
  spot.Slot = SlotOf(path, spot.Hash);
  return slots_[spot.Slot] == kNoEntry ? nullptr : &entries_[slots_[spot.Slot]];
}

RecordedFile& RecordTable::Append(std::string_view path, const Spot& spot) {
  RecordedFile entry;
  entry.PathHash = spot.Hash;
  SetPath(entry, path);
  slots_[spot.Slot] = static_cast<std::uint32_t>(entries_.size());
  if (entries_.size() == entries_.capacity()) {
    entries_.reserve(GrownRoom(entries_.capacity(), entries_.size() + 1, expectedEntries_));
  }
  entries_.push_back(entry);
  ++count_;
  return entries_.back();
}

void RecordTable::Forget(RecordedFile& entry) {
  if (entry.Gone) return;
  entry.Gone = true;
  --count_;
}

std::size_t RecordTable::BytesHeld() const {
  return pool_.capacity() + entries_.capacity() * sizeof(RecordedFile) + slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace engine
