// The plan of a manifest's check: every listed file current (the record
// vouches for it, or its bytes were read and match), outdated or missing
// (engine/CheckSteps.h). Deletes nothing: a wrong file stays until its
// verified download replaces it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CheckSteps.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/StreamDigest.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine::check {

// The part that puts its download at the listed file (its "saveAs" empty or
// naming the file) and gives a digest; nullptr when none does.
const ManifestPart* PartInstalledAt(const ParsedManifest& m, const ManifestFile& entry, const std::string& local) {
  for (std::uint32_t i = 0; i < entry.PartCount; ++i) {
    const ManifestPart& part = m.PartOf(entry, i);
    if (part.SaveAs.Length > 0 && !platform::SameTextAscii(platform::ToNativePath(m.Text(part.SaveAs)), local))
      continue;
    if (part.SHA1.Length > 0 || part.SHA256.Length > 0) return &part;
  }
  return nullptr;
}

// The whole file's digests as its part that downloads into it gives them.
static void ListedDigests(const ParsedManifest& m, ListedFile& file) {
  if (const ManifestPart* part = PartInstalledAt(m, *file.Entry, file.Local)) {
    file.SHA1 = m.View(part->SHA1);
    file.SHA256 = m.View(part->SHA256);
  }
}

// How a listed digest compares with the recorded one.
enum class Digests { NotBoth, Same, Differ };

template <std::size_t N>
static Digests Compare(std::string_view listed, bool recorded, const std::array<std::uint8_t, N>& bytes) {
  if (listed.empty() || !recorded) return Digests::NotBoth;
  std::array<std::uint8_t, N> decoded;
  // A listed text that is no digest of this kind equals no recorded one.
  return DecodeHex(listed, decoded) && decoded == bytes ? Digests::Same : Digests::Differ;
}

// What the record says of a listed file: its recorded size and time, and
// whether the content recorded is the content listed.
static void CompareWithRecord(const RecordedFile* entry, ListedFile& file) {
  if (entry == nullptr) return;
  file.RecordedStamp = platform::FileStamp{entry->Size, entry->WriteTime};
  const Digests sha1 = Compare(file.SHA1, entry->HasSHA1, entry->SHA1);
  const Digests sha256 = Compare(file.SHA256, entry->HasSHA256, entry->SHA256);
  if (sha1 == Digests::Differ || sha256 == Digests::Differ) {
    file.RecordedContent = ListedFile::Content::Other;
  } else if (sha1 == Digests::Same || sha256 == Digests::Same) {
    file.RecordedContent = ListedFile::Content::Same;
  }
}

// The file on disk has the size and time we recorded.
static bool AsRecorded(const ListedFile& file) {
  return file.RecordedStamp && file.Stamp && file.RecordedStamp->Size == file.Stamp->Size &&
         file.RecordedStamp->WriteTime == file.Stamp->WriteTime;
}

// The record vouches for the file: its size and time are what we recorded, and
// what we recorded is what the manifest lists now.
static bool RecordVouches(const ListedFile& file) {
  return AsRecorded(file) && file.RecordedStamp->Size == file.Size && file.RecordedContent == ListedFile::Content::Same;
}

// The file on disk is the one we recorded, and the build lists other content
// for it: outdated without reading it.
static bool RecordedForAnotherBuild(const ListedFile& file) {
  return AsRecorded(file) && file.RecordedContent == ListedFile::Content::Other;
}

// The listed path with the native separator, as platform::ToNativePath makes
// it (each of "/" and "\\" becomes the native one), written into native
// without a copy of the manifest's text in between.
static void AssignNativePath(std::string_view listed, std::string& native) {
  native.assign(listed);
  for (char& c : native) {
    if (c == '/' || c == '\\') c = platform::kPathSeparator;
  }
}

// What the manifest and the record say of one listed file: nullopt for an
// entry that is skipped.
std::optional<ListedFile> Describe(const ParsedManifest& m, const ManifestFile& entry, InstalledState& record) {
  const std::string_view path = m.View(entry.File);
  ListedFile file;
  // The native form holds the same separators (either counts as one), so it is judged as the listed one.
  AssignNativePath(path, file.Local);
  if (!IsLocalRelativePath(file.Local)) return std::nullopt;
  if (HasControlCharacter(path)) {
    addToLog("Manifest entry skipped: a control character in the file name " + Printable(path));
    return std::nullopt;
  }
  file.Entry = &entry;
  file.Size = ReadInt64(m.View(entry.Size), 0);
  file.Executable = entry.Executable;
  ListedDigests(m, file);
  CompareWithRecord(record.LookupListed(file.Local), file);  // listed: never removed after this update
  return file;
}

// First look at one listed file on disk.
// Deletes nothing: a wrong file stays until its verified download replaces it.
void Classify(ListedFile& file, SessionState& state) {
  CheckSummary& check = state.Check;
  // One query (size and time together) settles the everyday case.
  file.Stamp = platform::StampOf(file.Local);
  if (!file.Stamp) {
    ++check.Missing;
    return;  // Outdated
  }
  if (file.Stamp->Size != file.Size) {
    ++check.Damaged;
    return;  // Outdated
  }
  if (file.SHA1.empty() && file.SHA256.empty()) {
    file.Verdict = ListedFile::State::Current;  // nothing to compare the content with: the size decides
    return;
  }
  if (!state.VerifyAll) {
    if (RecordVouches(file)) {
      file.Verdict = ListedFile::State::Current;
      return;
    }
    if (RecordedForAnotherBuild(file)) {
      ++check.Damaged;
      return;  // Outdated, known without a read
    }
  }
  // Not recorded, changed since it was recorded, recorded for another build,
  // or a full verification: its content decides, read once.
  file.Verdict = ListedFile::State::Hash;
}

// Reads every file of the Hash verdict in parallel and records the ones that
// are what the manifest lists.
void HashListedFiles(std::vector<ListedFile>& files, CheckProgress* progress, CheckSummary& check) {
  std::vector<HashRequest> requests;
  std::vector<ListedFile*> owners;
  for (ListedFile& f : files) {
    if (f.Verdict != ListedFile::State::Hash) continue;
    if (!StaysInsideGameFolder(f.Local)) {
      f.Verdict = ListedFile::State::Outdated;  // never read, written or recorded: its job reports it
      continue;
    }
    HashRequest request;
    request.Path = f.Local;
    // SHA-1 is enough to know the file; SHA-256 only where the manifest gives no SHA-1.
    request.WantSHA1 = !f.SHA1.empty();
    request.WantSHA256 = f.SHA1.empty();
    requests.push_back(std::move(request));
    owners.push_back(&f);
    if (progress != nullptr) progress->BytesToHash += f.Size;
  }
  HashFilesInParallel(requests, progress);
  // A stopped check records nothing it read: what it did not read would count as damaged.
  if (progress != nullptr && progress->Stop) throw ReadStopped();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ListedFile& f = *owners[i];
    const HashRequest& r = requests[i];
    ++check.FilesHashed;
    check.BytesHashed += f.Size;
    const bool matches = r.Error.empty() && (!r.WantSHA1 || platform::SameTextAscii(r.SHA1, f.SHA1)) &&
                         (!r.WantSHA256 || sha::SameHexDigest(r.SHA256, std::string(f.SHA256)));
    if (!matches) {
      addToLog("File " + f.Local + " differs from the manifest" + (r.Error.empty() ? "" : ": " + r.Error));
      ++check.Damaged;
      f.Verdict = ListedFile::State::Outdated;
      continue;
    }
    f.Verdict = ListedFile::State::Current;
    InstalledFile entry;
    entry.Path = f.Local;
    entry.Size = f.Stamp->Size;
    entry.WriteTime = f.Stamp->WriteTime;
    entry.SHA1 = r.SHA1;
    entry.SHA256 = r.SHA256;
    entry.Executable = f.Executable;
    Installed().Record(std::move(entry));
  }
}

void IndexRecordedContent(const InstalledState& record, CheckSummary& check) {
  auto& byDigest = check.InstalledByDigest;
  std::string key;
  for (const RecordedFile& entry : record.Recorded()) {
    if (entry.Gone || entry.Size <= 0) continue;
    if (entry.HasSHA256) {
      key = "sha256:";
      AppendHex(key, entry.SHA256.data(), entry.SHA256.size());
      byDigest.emplace(key, std::string(record.PathOf(entry)));
    }
    if (entry.HasSHA1) {
      key = "sha1:";
      AppendHex(key, entry.SHA1.data(), entry.SHA1.size());
      byDigest.emplace(key, std::string(record.PathOf(entry)));
    }
  }
}

}  // namespace engine::check
