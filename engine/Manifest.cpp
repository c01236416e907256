// The distribution manifest turned into the plan and the list of downloads
// still needed (engine/UpdatePlan.h).
//
// CheckManifest (behind proceedXML) reads the typed manifest
// (engine/ParsedManifest.h), picks the download server, compares every listed file with the
// disk and the installed-state record (engine/InstalledState.h): a file of the
// listed size whose recorded size, time and digest agree is current without
// being read; any other file of the listed size is hashed (in parallel) and
// recorded when it matches. A wrong or missing file gets its complete verified
// partial download renamed over it, or one job per part entry. The check
// deletes nothing the player has. Nothing outside the game folder is ever
// touched (engine/Paths.h).
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/ManifestTrust.h"
#include "engine/ParsedManifest.h"
#include "engine/SessionState.h"
#include "engine/Paths.h"
#include "engine/Random.h"
#include "engine/StreamDigest.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdatePlan.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine {

// ---- manifest --------------------------------------------------------------

namespace {

constexpr char kEmptySHA1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// No game file comes near 16 TiB; a listed size beyond it is damaged data (and
// would overflow the sums of what an update still needs).
constexpr std::int64_t kMaxListedSize = std::int64_t{1} << 44;

// A decimal signed 64-bit integer (leading blanks and one sign allowed, nothing
// after the digits); fallback for anything else, overflow included.
std::int64_t ReadInt64(const std::string& text, std::int64_t fallback) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (i < text.size() && text[i] == '-') return fallback;
  }
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  if (first == last) return fallback;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || ptr != last) return fallback;
  return value;
}

// A control character (CR, LF, NUL, ...) has no place in a file name or a
// server address: on the wire it would end the request line early.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The name as a URL path: bytes a URL cannot carry (blanks, "#", "?", raw
// UTF-8, ...) percent-encoded; "%" stays, so names our publisher encoded
// already go out unchanged, and "/" and "\\" keep separating folders.
std::string UrlPathOf(const std::string& name) {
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

std::unique_ptr<TJobToDo> CreateJob(const ParsedManifest& m, const ManifestFile& file, const ManifestPart& part,
                                    SessionState& state) {
  auto job = std::make_unique<TJobToDo>();
  job->Session = &state;
  const std::string name = m.Text(part.File);
  job->TempFile = getDownloadFile(name);
  job->URL = state.DistributionURL + UrlPathOf(name);
  job->SHA1 = m.Text(part.SHA1);
  job->SHA256 = m.Text(part.SHA256);
  std::string target = m.Text(part.SaveAs);
  if (target.empty()) target = m.Text(file.File);
  job->FileName = platform::ExpandFileName(platform::ToNativePath(target));
  std::int64_t size = ReadInt64(m.Text(part.Size), -1);
  if (size <= 0) size = ReadInt64(m.Text(file.Size), -1);
  job->Size = size;
  return job;
}

// Control characters shown as "\\xNN" in the log.
std::string Printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A local path listed twice must be listed the same way: two sizes or two
// digests for one file would make every run fetch it again. Returns the first
// such path, or "". Paths are compared as the file system of the player would
// (separators alike, and without regard to case).
std::string FindConflictingDuplicate(const ParsedManifest& m) {
  std::unordered_map<std::string, std::string> seen;  // path -> size and digests
  for (const ManifestFile& file : m.Files()) {
    const std::string path = m.Text(file.File);
    std::string key = platform::LowerCaseAscii(platform::ToNativePath(path));
    std::string what = m.Text(file.Size);
    for (std::uint32_t j = 0; j < file.PartCount; ++j) {
      const ManifestPart& part = m.PartOf(file, j);
      what += " " + m.Text(part.Size) + " " + platform::LowerCaseAscii(m.Text(part.SHA1)) + " " +
              platform::LowerCaseAscii(m.Text(part.SHA256));
    }
    auto [it, added] = seen.emplace(std::move(key), what);
    if (!added && it->second != what) return path;
  }
  return std::string();
}

// What a listed size must be: a decimal number from 0 to kMaxListedSize.
bool IsValidSize(const std::string& text) {
  const std::int64_t size = ReadInt64(text, -1);
  return size >= 0 && size <= kMaxListedSize;
}

bool IsEmptyFileDigest(const std::string& sha1, const std::string& sha256) {
  return (sha1.empty() || platform::SameTextAscii(sha1, kEmptySHA1)) &&
         (sha256.empty() || sha::SameHexDigest(sha256, kEmptySHA256));
}

// The first entry whose size or digests cannot be right, as the reason for
// refusing the whole manifest; "" when every entry can be. A size that is not
// a number, out of range, or 0 beside the digest of some content would install
// an empty file; a signed manifest vouches for a file only through its SHA-256,
// so there every part must carry one.
std::string FindInvalidEntry(const ParsedManifest& m, bool signedManifest) {
  for (const ManifestFile& file : m.Files()) {
    const std::string path = Printable(m.Text(file.File));
    const std::string size = m.Text(file.Size);
    if (!size.empty() && !IsValidSize(size))
      return "the size of " + path + " is not a valid size (" + Printable(size) + ")";
    const bool empty = ReadInt64(size, 0) == 0;
    for (std::uint32_t j = 0; j < file.PartCount; ++j) {
      const ManifestPart& part = m.PartOf(file, j);
      const std::string partSize = m.Text(part.Size);
      if (ReadInt64(partSize, 0) > kMaxListedSize)
        return "the size of the part " + Printable(m.Text(part.File)) + " is not a valid size (" + Printable(partSize) +
               ")";
      const std::string sha1 = m.Text(part.SHA1);
      const std::string sha256 = m.Text(part.SHA256);
      if (empty && !IsEmptyFileDigest(sha1, sha256))
        return path + " is listed with size 0 but with the digest of content";
      if (signedManifest && sha256.empty())
        return "the part " + Printable(m.Text(part.File)) + " of " + path + " has no SHA-256";
    }
  }
  return std::string();
}

// One listed file on its way through the check.
struct ListedFile {
  const ManifestFile* Entry = nullptr;
  std::string Local;  // native path relative to the game folder
  std::int64_t Size = 0;
  std::string SHA1;  // the manifest's digests of the whole file (hex, either case)
  std::string SHA256;
  bool Executable = false;
  std::optional<platform::FileStamp> Stamp;
  enum class State { Current, Outdated, Hash } Verdict = State::Outdated;
};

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
void ListedDigests(const ParsedManifest& m, ListedFile& file) {
  if (const ManifestPart* part = PartInstalledAt(m, *file.Entry, file.Local)) {
    file.SHA1 = m.Text(part->SHA1);
    file.SHA256 = m.Text(part->SHA256);
  }
}

// The record vouches for the file: its size and time are what we recorded, and
// what we recorded is what the manifest lists now.
bool RecordVouches(const InstalledFile* entry, const ListedFile& file) {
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
bool RecordedForAnotherBuild(const InstalledFile* entry, const ListedFile& file) {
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

// An empty listed file is made, never downloaded: an empty download put in
// place of whatever stands at the path (one rename, like any download).
void InstallEmptyFile(const ListedFile& file) {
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
bool InstallCompleteDownload(const ParsedManifest& m, const ListedFile& file) {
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
void RefuseOutsidePath(TDownloadList& list, const ListedFile& file, const std::string& path, SessionState& state) {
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

void IndexRecordedContent(const InstalledState& record, CheckSummary& check) {
  auto& byDigest = check.InstalledByDigest;
  for (const InstalledFile& entry : record.Entries()) {
    if (entry.Size <= 0) continue;
    if (!entry.SHA256.empty()) byDigest.emplace("sha256:" + entry.SHA256, entry.Path);
    if (!entry.SHA1.empty()) byDigest.emplace("sha1:" + entry.SHA1, entry.Path);
  }
}

}  // namespace

void TDownloadList::Add(std::unique_ptr<TJobToDo> job) {
  // Same outcome as comparing with every listed URL in order: the first job of
  // a URL stays, later ones are discarded.
  if (!urls_.insert(job->URL).second) return;
  job->Index = static_cast<std::int32_t>(Jobs.size());
  Jobs.push_back(std::move(job));
}

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document) { return proceedXML(document, nullptr); }

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document, CheckProgress* progress) {
  return CheckManifest(ParsedManifest::Read(document), progress, ProcessSession()).Jobs;
}

CheckResult CheckManifest(const ParsedManifest& m, CheckProgress* progress, SessionState& state) {
  CheckResult result;
  result.Jobs = std::make_unique<TDownloadList>();
  TDownloadList& list = *result.Jobs;
  state.Check = CheckSummary{};
  if (!m.HasPackages) {
    list.ErrorText = "Invalid data from server";
    return result;
  }
  const std::string duplicate = FindConflictingDuplicate(m);
  if (!duplicate.empty()) {
    list.ErrorText = "Invalid data from server: the manifest lists " + duplicate +
                     " more than once with different sizes or digests";
    addToLog(list.ErrorText);
    return result;
  }
  const std::string invalid = FindInvalidEntry(m, ManifestSignatureChecked());
  if (!invalid.empty()) {
    list.ErrorText = "Invalid data from server: " + invalid;
    addToLog(list.ErrorText);
    return result;
  }
  if (!m.Servers.empty()) {
    const std::string& address = m.Servers[static_cast<std::size_t>(Random(static_cast<int>(m.Servers.size())))];
    if (HasControlCharacter(address)) {
      addToLog("Server entry skipped: a control character in its address " + Printable(address));
    } else if (!address.empty()) {
      state.DistributionURL = address;
    }
  }
  GameFolderScope gameFolder;  // resolved once for every path of the manifest
  ReopenGameFolder();
  if (!state.IsDownloader) RemoveLeftOverProgram();
  // Read afresh: the other program may have written it since.
  SaveInstalledState(true);
  InstalledState& record = Installed();
  record.Load(record.FilePath());
  IndexRecordedContent(record, state.Check);

  // The plan: every listed file current, outdated or missing.
  std::vector<ListedFile> files;
  files.reserve(m.Files().size());
  for (const ManifestFile& entry : m.Files()) {
    if (progress != nullptr && progress->Stop) throw ReadStopped();
    if (std::optional<ListedFile> file = Classify(m, entry, record, state)) files.push_back(std::move(*file));
  }
  HashListedFiles(files, progress, state.Check);
  UpdatePlan& plan = result.Plan;
  for (const ListedFile& file : files) {
    const auto index = static_cast<std::uint32_t>(file.Entry - m.Files().data());
    if (file.Verdict == ListedFile::State::Current) {
      plan.Current.push_back(index);
      continue;
    }
    (file.Stamp ? plan.Outdated : plan.Missing).push_back(index);
    plan.BytesToFetch += file.Size;
  }

  // The apply step: what needs no transfer is put in place, the rest becomes jobs.
  for (const ListedFile& file : files) {
    if (file.Verdict == ListedFile::State::Outdated) ScheduleDownload(m, list, file, state);
  }
  state.Check.Complete = true;
  plan.ToRemove = record.UnlistedCount();
  if (Installed().Changed()) SaveInstalledState(true);
  return result;
}

}  // namespace engine
