#include "engine/RecordTable.h"

#include <limits>
#include <stdexcept>

#include "platform/Text.h"

namespace engine {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodeHex(std::string_view hex, std::uint8_t* bytes, std::size_t size) {
  if (hex.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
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

std::uint32_t RecordTable::HashOf(std::string_view path) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the lower-case text
  for (char c : path) {
    hash ^= static_cast<unsigned char>(platform::LowerAscii(c));
    hash *= 1099511628211ull;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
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
    if (entry.PathHash == hash && platform::SameTextAscii(PathOf(entry), path)) return slot;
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
  entry.PathOffset = static_cast<std::uint32_t>(pool_.size());
  entry.PathLength = static_cast<std::uint32_t>(path.size());
  pool_.append(path);
}

RecordedFile& RecordTable::Put(std::string_view path) {
  const std::uint32_t hash = HashOf(path);
  if (slots_.empty() || 2 * (entries_.size() + 1) > slots_.size()) Regrow(slots_.empty() ? 16 : 2 * slots_.size());
  const std::size_t slot = SlotOf(path, hash);
  if (slots_[slot] != kNoEntry) {
    RecordedFile& entry = entries_[slots_[slot]];
    SetPath(entry, path);
    if (entry.Gone) ++count_;
    entry.Gone = false;
    return entry;
  }
  RecordedFile entry;
  entry.PathHash = hash;
  SetPath(entry, path);
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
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
