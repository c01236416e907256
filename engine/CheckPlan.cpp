// The plan of a manifest's check: every listed file current (the record
// vouches for it, or its bytes were read and match), outdated or missing
// (engine/CheckSteps.h). Deletes nothing: a wrong file stays until its
// verified download replaces it.
#include <optional>
#include <string>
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
    const std::string saveAs = m.Text(part.SaveAs);
    if (!saveAs.empty() && !platform::SameTextAscii(platform::ToNativePath(saveAs), local)) continue;
    if (part.SHA1.Length > 0 || part.SHA256.Length > 0) return &part;
  }
  return nullptr;
}

// The whole file's digests as its part that downloads into it gives them.
static void ListedDigests(const ParsedManifest& m, ListedFile& file) {
  if (const ManifestPart* part = PartInstalledAt(m, *file.Entry, file.Local)) {
    file.SHA1 = m.Text(part->SHA1);
    file.SHA256 = m.Text(part->SHA256);
  }
}

// The record vouches for the file: its size and time are what we recorded, and
// what we recorded is what the manifest lists now.
static bool RecordVouches(const InstalledFile* entry, const ListedFile& file) {
  if (entry == nullptr || !file.Stamp || entry->Size != file.Stamp->Size || entry->WriteTime != file.Stamp->WriteTime ||
      entry->Size != file.Size)
    return false;
  bool compared = false;
  if (!file.SHA1.empty() && !entry->SHA1.empty()) {
    if (!platform::SameTextAscii(file.SHA1, entry->SHA1)) return false;
    compared = true;
  }
  if (!file.SHA256.empty() && !entry->SHA256.empty()) {
    if (!platform::SameTextAscii(file.SHA256, entry->SHA256)) return false;
    compared = true;
  }
  return compared;
}

// The file on disk is the one we recorded, and the build lists other content
// for it: outdated without reading it.
static bool RecordedForAnotherBuild(const InstalledFile* entry, const ListedFile& file) {
  if (entry == nullptr || !file.Stamp || entry->Size != file.Stamp->Size || entry->WriteTime != file.Stamp->WriteTime)
    return false;
  return (!file.SHA1.empty() && !entry->SHA1.empty() && !platform::SameTextAscii(file.SHA1, entry->SHA1)) ||
         (!file.SHA256.empty() && !entry->SHA256.empty() && !platform::SameTextAscii(file.SHA256, entry->SHA256));
}

// First look at one listed file: nullopt for an entry that is skipped.
// Deletes nothing: a wrong file stays until its verified download replaces it.
std::optional<ListedFile> Classify(const ParsedManifest& m, const ManifestFile& entry, InstalledState& record,
                                   SessionState& state) {
  CheckSummary& check = state.Check;
  const std::string path = m.Text(entry.File);
  if (!IsLocalRelativePath(path)) return std::nullopt;
  if (HasControlCharacter(path)) {
    addToLog("Manifest entry skipped: a control character in the file name " + Printable(path));
    return std::nullopt;
  }
  ListedFile file;
  file.Entry = &entry;
  file.Local = platform::ToNativePath(path);
  file.Size = ReadInt64(m.Text(entry.Size), 0);
  file.Executable = entry.Executable;
  ListedDigests(m, file);
  const InstalledFile* recorded = record.FindListed(file.Local);  // listed: never removed after this update

  // One query (size and time together) settles the everyday case.
  file.Stamp = platform::StampOf(file.Local);
  if (!file.Stamp) {
    ++check.Missing;
    return file;  // Outdated
  }
  if (file.Stamp->Size != file.Size) {
    ++check.Damaged;
    return file;  // Outdated
  }
  if (file.SHA1.empty() && file.SHA256.empty()) {
    file.Verdict = ListedFile::State::Current;  // nothing to compare the content with: the size decides
    return file;
  }
  if (!state.VerifyAll) {
    if (RecordVouches(recorded, file)) {
      file.Verdict = ListedFile::State::Current;
      return file;
    }
    if (RecordedForAnotherBuild(recorded, file)) {
      ++check.Damaged;
      return file;  // Outdated, known without a read
    }
  }
  // Not recorded, changed since it was recorded, recorded for another build,
  // or a full verification: its content decides, read once.
  file.Verdict = ListedFile::State::Hash;
  return file;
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
                         (!r.WantSHA256 || sha::SameHexDigest(r.SHA256, f.SHA256));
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
  for (const InstalledFile& entry : record.Entries()) {
    if (entry.Size <= 0) continue;
    if (!entry.SHA256.empty()) byDigest.emplace("sha256:" + entry.SHA256, entry.Path);
    if (!entry.SHA1.empty()) byDigest.emplace("sha1:" + entry.SHA1, entry.Path);
  }
}

}  // namespace engine::check
