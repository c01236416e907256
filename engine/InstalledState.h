// The installed-state record: what this installation put into the game folder.
//
// One small text file, ".velmoran-installed" in the game folder (the current
// directory; beside "download/", never inside it, since that folder goes when
// the game starts). Per file: its path as the manifest names it (native
// separators), size, last-write time, SHA-1 and, when it was taken, SHA-256,
// and whether it is a program. It lets the everyday check trust a file without
// reading it (same size and time as recorded, recorded digest equal to the
// manifest's), lets it see same-size changes, and tells which files may be
// removed when a build drops them: only files listed here were put there by us.
//
// It also keeps which manifest this installation last accepted and whether
// every file of it is in place: with that the launcher may offer "Play" when
// the server cannot be asked (InstallationComplete).
//
// Format: a first line "velmoran-installed 1", then, once a manifest was
// accepted, "accepted <sha1 of the manifest's bytes> <complete|pending>", one
// line per file "<size> <time> <sha1|-> <sha256|-> <x|-> <path>", and a last line
// "end <count> <sha1 of every byte before this line>". A file that does not
// end so, or any line that does not parse, makes the whole record absent: a
// damaged record is never trusted, it only costs one hashing of the files.
// Written atomically (a temporary file beside it, then one rename). In the game
// folder both go through the folder's handle: the temporary file is created
// exclusively, and a link in place of the record is neither read nor written.
//
// Paths are compared without regard to ASCII case (as the manifest check does).
// In memory the record is compact (engine/RecordTable.h): the everyday check
// compares each listed file with its entry where it lies (Lookup); Find and
// Entries give entries as InstalledFile, made on demand.
// Used from one thread at a time: the GUI thread, or the update session's
// check thread while a check runs (engine/CheckThread.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/RecordTable.h"

namespace engine {

inline constexpr char kInstalledRecordFile[] = ".velmoran-installed";

// The last manifest this installation accepted (after its trust check) and
// whether the installation is complete for it.
struct AcceptedBuild {
  std::string ManifestSHA1;  // lower-case hex of the manifest's bytes
  bool Complete = false;
};

struct InstalledFile {
  std::string Path;  // relative to the game folder, native separators, as listed
  std::int64_t Size = 0;
  std::int64_t WriteTime = 0;  // platform::FileStamp::WriteTime
  std::string SHA1;            // lower-case hex, or "" when not taken
  std::string SHA256;          // lower-case hex, or ""
  bool Executable = false;
};

class InstalledState {
 public:
  // Reads the record at path; a missing or damaged file gives an empty record
  // (and Damaged() tells the latter).
  void Load(const std::string& path);
  // Writes the record to the path it was loaded from when it changed since;
  // false when that failed (the old record then stays as it was).
  bool Save();

  // The entry of path, as an InstalledFile kept by the record until the next
  // Load (showing the entry as it is at each call); nullptr when none.
  const InstalledFile* Find(std::string_view path) const;
  // Find, and notes the entry as listed by the manifest being checked.
  const InstalledFile* FindListed(std::string_view path);
  // The entry of path where the record keeps it, valid until the next Record
  // or Load; nullptr when none. Lookup makes no copy of anything.
  const RecordedFile* Lookup(std::string_view path) const;
  // Lookup, and notes the entry as listed by the manifest being checked.
  const RecordedFile* LookupListed(std::string_view path);
  std::string_view PathOf(const RecordedFile& entry) const { return table_.PathOf(entry); }
  // Every entry where the record keeps it; gone ones are marked so.
  const std::vector<RecordedFile>& Recorded() const { return table_.Entries(); }
  // Records (or replaces) an entry; it counts as listed. A digest that is not
  // hex of its length counts as not taken.
  void Record(InstalledFile entry);
  void Forget(std::string_view path);
  std::vector<InstalledFile> Entries() const;
  // Entries neither found by FindListed nor recorded since the record was loaded.
  std::vector<InstalledFile> Unlisted() const;
  std::size_t UnlistedCount() const;
  std::size_t Count() const { return table_.Count(); }
  // How many entries (and path bytes) the record is expected to reach: the
  // files the manifest being checked lists. Its room then grows to that and no
  // further (engine/RecordTable.h); nothing is taken up front.
  void Expect(std::size_t entries, std::size_t pathBytes) { table_.Expect(entries, pathBytes); }
  // Bytes the entries take in memory (for the benchmarks).
  std::size_t BytesHeld() const { return table_.BytesHeld(); }
  // The last accepted manifest, or an empty digest when none was recorded.
  const AcceptedBuild& Accepted() const { return accepted_; }
  void SetAccepted(AcceptedBuild accepted);
  bool Damaged() const { return damaged_; }
  bool Changed() const { return changed_; }
  const std::string& FilePath() const { return path_; }

  // The record's text for these entries (sorted by path), and its reading:
  // false when the text is damaged. Exposed for tests and the benchmark.
  static std::string Serialize(const std::vector<InstalledFile>& entries, const AcceptedBuild& accepted = {});
  static bool Parse(const std::string& text, std::vector<InstalledFile>& entries, AcceptedBuild* accepted = nullptr);

 private:
  std::string SerializeOwn() const;
  void ForgetText();
  InstalledFile Materialise(const RecordedFile& entry) const;
  const InstalledFile* Show(const RecordedFile* entry) const;

  RecordTable table_;
  // What Find gave, by entry index: a caller's pointer stays valid until Load.
  mutable std::vector<std::unique_ptr<InstalledFile>> shown_;
  AcceptedBuild accepted_;
  // The record's bytes as last read or written while the entries say just
  // that; "" once they change. A check that finds the same bytes on disk (the
  // everyday case) need not check and parse them again.
  std::string text_;
  std::string path_;
  bool changed_ = false;
  bool damaged_ = false;
};

// The record of the game folder (the current directory), loaded on first use
// and again whenever the current directory has changed since.
InstalledState& Installed();

// The manifest `manifest` (its bytes) passed the trust check and was gone
// through: `complete` when no file of it was left to fetch. Saved at once.
void MarkManifestAccepted(const std::string& manifest, bool complete);
// Every file of the last accepted manifest has been installed. Saved at once.
void MarkAcceptedManifestInstalled();
// Whether "Play" may start the installed game without asking the server: the
// record says the installation is complete for the last manifest it accepted,
// and every file it lists is still there with the recorded size and time.
bool InstallationComplete();

// The record's key for a path relative to the game folder or absolute below it.
std::string RecordKeyOf(const std::string& path);

}  // namespace engine
