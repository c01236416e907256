// The apply step of a manifest's check (engine/CheckSteps.h): what needs no
// transfer is put in place (empty files, complete verified downloads an
// earlier run left), every other part of an outdated or missing file becomes a
// job. Nothing outside the game folder is ever touched (engine/Paths.h).
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "engine/CheckSteps.h"
#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/StreamDigest.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine {

void TDownloadList::Add(std::unique_ptr<TJobToDo> job) {
  // Same outcome as comparing with every listed URL in order: the first job of
  // a URL stays, later ones are discarded.
  if (!urls_.insert(std::string_view(job->URL)).second) return;
  job->Index = static_cast<std::int32_t>(Jobs.size());
  Jobs.push_back(std::move(job));
}

namespace check {

// The name as a URL path: bytes a URL cannot carry (blanks, "#", "?", raw
// UTF-8, ...) percent-encoded; "%" stays, so names our publisher encoded
// already go out unchanged, and "/" and "\\" keep separating folders.
static std::string UrlPathOf(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool encode = c <= 0x20 || c >= 0x7F || c == '#' || c == '?' || c == '"' || c == '<' || c == '>' ||
                        c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    if (!encode) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

static std::unique_ptr<TJobToDo> CreateJob(const ParsedManifest& m, const ManifestFile& file, const ManifestPart& part,
                                           SessionState& state) {
  auto job = std::make_unique<TJobToDo>();
  job->Session = &state;
  const std::string name = m.Text(part.File);
  job->TempFile = getDownloadFile(name);
  job->URL = state.DistributionURL + UrlPathOf(name);
  job->SHA1 = m.Text(part.SHA1);
  job->SHA256 = m.Text(part.SHA256);
  job->Chunks = m.Text(part.Chunks);
  std::string target = m.Text(part.SaveAs);
  if (target.empty()) target = m.Text(file.File);
  job->FileName = platform::ExpandFileName(platform::ToNativePath(target));
  std::int64_t size = ReadInt64(m.Text(part.Size), -1);
  if (size <= 0) size = ReadInt64(m.Text(file.Size), -1);
  job->Size = size;
  return job;
}

// An empty listed file is made, never downloaded: an empty download put in
// place of whatever stands at the path (one rename, like any download).
static void InstallEmptyFile(const ListedFile& file) {
  if (!StaysInsideGameFolder(file.Local)) return;
  const std::string temp = getDownloadFile(file.Local);
  if (!StaysInsideGameFolder(temp)) return;
  // Made exclusively through the game folder's handle: whatever stands at the
  // temporary name goes as an entry first, no link is written through.
  const std::optional<std::string> tempBelow = BelowGameFolder(temp);
  if (!tempBelow) return;
  platform::GameFolder& folder = TheGameFolder();
  folder.RemoveTree(*tempBelow);
  const platform::BelowResult created = folder.CreateFile(*tempBelow, std::string());
  if (!created || !ReplaceWithDownload(temp, platform::ExpandFileName(file.Local))) {
    ReportBelowFailure("Can't create the empty file " + file.Local, created);
    addToLog("Can't create the empty file " + file.Local);
    folder.Remove(*tempBelow);
    return;
  }
  if (file.Executable) folder.MarkExecutable(file.Local);
  RecordInstalled(file.Local, kEmptySHA1, std::string(), file.Executable);
}

// A complete download of the file's own part (its temp path keeps the part's
// folders), left by a run that ended between a transfer and its install step,
// is put in place when its own bytes match that part's digests: every digest
// the part lists, SHA-256 included. The record gets the digests of the bytes
// read here. Without a digest to check it by, the job judges the download.
static bool InstallCompleteDownload(const ParsedManifest& m, const ListedFile& file) {
  const ManifestPart* part = PartInstalledAt(m, *file.Entry, file.Local);
  if (part == nullptr) return false;
  const std::string name = m.Text(part->File);
  if (!IsLocalRelativePath(name) || HasControlCharacter(name)) return false;
  const std::string temp = getDownloadFile(name);
  if (!platform::FileExists(temp) || !StaysInsideGameFolder(temp) || GetFileSize(temp) != file.Size) return false;
  const std::string sha1 = m.Text(part->SHA1);
  const std::string sha256 = m.Text(part->SHA256);
  std::string got1;
  std::string got256;
  try {
    FileDigest digest;
    digest.AlsoSHA256();
    digest.HashFilePart(temp, -1);
    got1 = platform::LowerCaseAscii(digest.SHA1());
    got256 = digest.SHA256();
  } catch (const std::exception& e) {
    addToLog("Can't read the complete download " + temp + ": " + e.what());
    return false;
  }
  if ((!sha1.empty() && !platform::SameTextAscii(got1, sha1)) ||
      (!sha256.empty() && !sha::SameHexDigest(got256, sha256))) {
    addToLog("The complete download " + temp + " is not what the manifest lists for " + file.Local + ": removed");
    // Our own download, and not what its part lists (removed through the game
    // folder's handle: a link in its place is refused, never followed).
    if (const std::optional<std::string> below = BelowGameFolder(temp))
      ReportBelowFailure("Can't remove " + temp, TheGameFolder().Remove(*below));
    return false;
  }
  const std::string target = platform::ExpandFileName(file.Local);
  if (!ReplaceWithDownload(temp, target)) return false;
  addToLog("Installed the complete download " + temp);
  if (file.Executable || platform::SameTextAscii(file.Local, DownloaderProgramFile()))
    TheGameFolder().MarkExecutable(file.Local);
  RecordInstalled(target, got1, got256, file.Executable);
  return true;
}

// A listed path that leads outside the game folder through a link on disk is
// never written; its job only reports that, so the update does not end as done.
static void RefuseOutsidePath(TDownloadList& list, const ListedFile& file, const std::string& path,
                              SessionState& state) {
  auto job = std::make_unique<TJobToDo>();
  job->Session = &state;
  job->FileName = platform::ExpandFileName(path);
  job->Size = 0;                                                 // nothing to fetch, no room needed
  job->URL = "refused:" + platform::LowerCaseAscii(file.Local);  // one job per refused file
  job->Refused = "Not updated: the path " + path + " leads outside the game folder";
  const std::string link = ReportLinkOnTheWay(path);
  if (!link.empty()) job->Refused += ": " + link;
  addToLog(job->Refused);
  list.Add(std::move(job));
}

// An outdated or missing file: its complete verified download put in place,
// or the jobs that fetch it. The file itself stays until then.
void ScheduleDownload(const ParsedManifest& m, TDownloadList& list, const ListedFile& file, SessionState& state) {
  const ManifestFile& entry = *file.Entry;
  const std::string& local = file.Local;
  if (file.Size == 0) {
    InstallEmptyFile(file);
    return;
  }
  if (!StaysInsideGameFolder(local)) {
    RefuseOutsidePath(list, file, local, state);
    return;
  }
  if (InstallCompleteDownload(m, file)) return;

  for (std::uint32_t i = 0; i < entry.PartCount; ++i) {
    const ManifestPart& part = m.PartOf(entry, i);
    const std::string name = m.Text(part.File);
    const std::string saveAs = m.Text(part.SaveAs);
    if (!IsLocalRelativePath(name)) continue;
    if (HasControlCharacter(name) || HasControlCharacter(saveAs)) {
      addToLog("Manifest entry skipped: a control character in the part name " + Printable(name + " " + saveAs));
      continue;
    }
    if (!saveAs.empty() && !IsLocalRelativePath(saveAs)) continue;
    std::unique_ptr<TJobToDo> job = CreateJob(m, entry, part, state);
    if (!StaysInsideGameFolder(job->FileName) || !StaysInsideGameFolder(job->TempFile)) {
      RefuseOutsidePath(list, file, StaysInsideGameFolder(job->FileName) ? job->TempFile : job->FileName, state);
      continue;
    }
    const std::string key = platform::LowerCaseAscii(job->FileName);
    if (file.Stamp) state.Check.Outdated.insert(key);
    if (file.Executable) state.Check.Executable.insert(key);
    list.Add(std::move(job));
  }
}

}  // namespace check
}  // namespace engine
