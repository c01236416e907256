// RecordTable: the installed-state record's entries in memory (engine/InstalledState.h).
//
// A record lists every file of the game, tens of thousands of them, and the
// everyday check looks each listed file up once. So an entry is a few
// fixed-size fields in one flat array (digests as bytes, not hex), every path
// lives in one pooled buffer, and the index finds an entry by its path
// without regard to ASCII case by hashing the text where it lies: neither
// loading nor a lookup makes a string per entry.
//
// An entry keeps its place in Entries() until Clear: a path put again is
// updated where it is (its new spelling wins), and a forgotten one is only
// marked Gone, so that it comes back in the same place when put again.
// Pointers to entries stay valid until the next Put of a new path or Clear.
//
// Plain data: one thread at a time (as the record itself).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

using SHA1Bytes = std::array<std::uint8_t, 20>;
using SHA256Bytes = std::array<std::uint8_t, 32>;

// Hex of either case into its bytes: false unless the text is exactly
// 2 * size hex digits.
bool DecodeHex(std::string_view hex, std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
bool DecodeHex(std::string_view hex, std::array<std::uint8_t, N>& bytes) {
  return DecodeHex(hex, bytes.data(), N);
}
// Lower-case hex of the bytes, appended to text.
void AppendHex(std::string& text, const std::uint8_t* bytes, std::size_t size);

struct RecordedFile {
  std::int64_t Size = 0;
  std::int64_t WriteTime = 0;    // platform::FileStamp::WriteTime
  SHA1Bytes SHA1{};              // meaningful when HasSHA1
  SHA256Bytes SHA256{};          // meaningful when HasSHA256
  std::uint32_t PathOffset = 0;  // the path as recorded: RecordTable::PathOf
  std::uint32_t PathLength = 0;
  std::uint32_t PathHash = 0;  // of the path folded to lower case
  bool HasSHA1 = false;
  bool HasSHA256 = false;
  bool Executable = false;
  // Found by the check of the manifest being checked, or recorded since the
  // record was loaded: never removed as no longer listed.
  bool Listed = false;
  bool Gone = false;  // forgotten
};

class RecordTable {
 public:
  void Clear();
  // Room for this many entries and path bytes, so that loading never regrows.
  void Reserve(std::size_t entries, std::size_t pathBytes);
  // Gives back the path room beyond the paths held (after a Reserve that could
  // only bound them).
  void ShrinkPaths() { pool_.shrink_to_fit(); }
  // How large the table is expected to grow (the files a build lists): room
  // grows as entries come, but never past this while it suffices, where
  // doubling would leave up to half of it unused. Nothing is taken before.
  void Expect(std::size_t entries, std::size_t pathBytes) {
    expectedEntries_ = entries;
    expectedPathBytes_ = pathBytes;
  }

  // The entry of path (in any ASCII case), gone or not; nullptr when none.
  const RecordedFile* Find(std::string_view path) const;
  RecordedFile* Find(std::string_view path);
  // The entry of path, made when there is none. An entry found keeps its
  // place and takes this spelling; every other field stays as it was (a gone
  // one comes back with Gone cleared).
  RecordedFile& Put(std::string_view path);
  // A new entry for path; nullptr when path has one already (gone or not).
  RecordedFile* Add(std::string_view path);
  void Forget(RecordedFile& entry);

  std::string_view PathOf(const RecordedFile& entry) const {
    return std::string_view(pool_).substr(entry.PathOffset, entry.PathLength);
  }
  // Every entry, gone ones included, in the order they were first put.
  const std::vector<RecordedFile>& Entries() const { return entries_; }
  // The same, to change fields other than the path (and Gone: Forget).
  std::vector<RecordedFile>& Entries() { return entries_; }
  std::size_t IndexOf(const RecordedFile& entry) const { return static_cast<std::size_t>(&entry - entries_.data()); }
  // Entries that are not gone.
  std::size_t Count() const { return count_; }

  // Bytes held (for the memory figures of the benchmarks).
  std::size_t BytesHeld() const;

 private:
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
  static std::uint32_t HashOf(std::string_view path);
  // Equal without regard to ASCII case.
  static bool SamePath(std::string_view a, std::string_view b);
  // The index slot holding path's entry, or the empty slot where it would go.
  std::size_t SlotOf(std::string_view path, std::uint32_t hash) const;
  void Regrow(std::size_t slots);
  // Where a path's entry is, or goes.
  struct Spot {
    std::size_t Slot = 0;
    std::uint32_t Hash = 0;
  };
  // The entry of path, or nullptr with the spot for a new one (room made).
  RecordedFile* Place(std::string_view path, Spot& spot);
  RecordedFile& Append(std::string_view path, const Spot& spot);
  void SetPath(RecordedFile& entry, std::string_view path);

  std::string pool_;
  std::vector<RecordedFile> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing: entry index or kNoEntry
  std::size_t count_ = 0;
  std::size_t expectedEntries_ = 0;
  std::size_t expectedPathBytes_ = 0;
};

}  // namespace engine
