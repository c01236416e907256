// The distribution manifest turned into the list of downloads still needed.
//
// proceedXML picks the download server, compares every listed file with the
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
#include "engine/Paths.h"
#include "engine/Random.h"
#include "engine/StreamDigest.h"
#include "engine/UpdateCheck.h"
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

std::unique_ptr<TJobToDo> CreateJob(const XmlElement& fileElement, const XmlElement& part) {
  auto job = std::make_unique<TJobToDo>();
  const std::string name = part.Attribute("file");
  job->TempFile = getDownloadFile(name);
  job->URL = DistributionURL + UrlPathOf(name);
  job->SHA1 = part.Attribute("sha1");
  job->SHA256 = part.Attribute("sha256");
  std::string target = part.Attribute("saveAs");
  if (target.empty()) target = fileElement.Attribute("file");
  job->FileName = platform::ExpandFileName(platform::ToNativePath(target));
  std::int64_t size = ReadInt64(part.Attribute("size"), -1);
  if (size <= 0) size = ReadInt64(fileElement.Attribute("size"), -1);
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
std::string FindConflictingDuplicate(const XmlElement& packages) {
  std::unordered_map<std::string, std::string> seen;  // path -> size and digests
  const int count = packages.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages.Child(i);
    if (element->Name() != "file") continue;
    const std::string path = element->Attribute("file");
    std::string key = platform::LowerCaseAscii(platform::ToNativePath(path));
    std::string what = element->Attribute("size");
    const int parts = element->ChildCount();
    for (int j = 0; j < parts; ++j) {
      const XmlElement* part = element->Child(j);
      what += " " + part->Attribute("size") + " " + platform::LowerCaseAscii(part->Attribute("sha1")) + " " +
              platform::LowerCaseAscii(part->Attribute("sha256"));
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
std::string FindInvalidEntry(const XmlElement& packages, bool signedManifest) {
  const int count = packages.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages.Child(i);
    if (element->Name() != "file") continue;
    const std::string path = Printable(element->Attribute("file"));
    const std::string size = element->Attribute("size");
    if (!size.empty() && !IsValidSize(size))
      return "the size of " + path + " is not a valid size (" + Printable(size) + ")";
    const bool empty = ReadInt64(size, 0) == 0;
    const int parts = element->ChildCount();
    for (int j = 0; j < parts; ++j) {
      const XmlElement* part = element->Child(j);
      const std::string partSize = part->Attribute("size");
      if (ReadInt64(partSize, 0) > kMaxListedSize)
        return "the size of the part " + Printable(part->Attribute("file")) + " is not a valid size (" +
               Printable(partSize) + ")";
      const std::string sha1 = part->Attribute("sha1");
      const std::string sha256 = part->Attribute("sha256");
      if (empty && !IsEmptyFileDigest(sha1, sha256))
        return path + " is listed with size 0 but with the digest of content";
      if (signedManifest && sha256.empty())
        return "the part " + Printable(part->Attribute("file")) + " of " + path + " has no SHA-256";
    }
  }
  return std::string();
}

// One listed file on its way through the check.
struct ListedFile {
  const XmlElement* Element = nullptr;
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
const XmlElement* PartInstalledAt(const XmlElement& fileElement, const std::string& local) {
  const int count = fileElement.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* part = fileElement.Child(i);
    const std::string saveAs = part->Attribute("saveAs");
    if (!saveAs.empty() && !platform::SameTextAscii(platform::ToNativePath(saveAs), local)) continue;
    if (!part->Attribute("sha1").empty() || !part->Attribute("sha256").empty()) return part;
  }
  return nullptr;
}

// The whole file's digests as its part that downloads into it gives them.
void ListedDigests(const XmlElement& fileElement, ListedFile& file) {
  if (const XmlElement* part = PartInstalledAt(fileElement, file.Local)) {
    file.SHA1 = part->Attribute("sha1");
    file.SHA256 = part->Attribute("sha256");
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
std::optional<ListedFile> Classify(const XmlElement& fileElement, InstalledState& record) {
  const std::string path = fileElement.Attribute("file");
  if (!IsLocalRelativePath(path)) return std::nullopt;
  if (HasControlCharacter(path)) {
    addToLog("Manifest entry skipped: a control character in the file name " + Printable(path));
    return std::nullopt;
  }
  ListedFile file;
  file.Element = &fileElement;
  file.Local = platform::ToNativePath(path);
  file.Size = ReadInt64(fileElement.Attribute("size"), 0);
  file.Executable = fileElement.Attribute("exec") == "1";
  ListedDigests(fileElement, file);
  const InstalledFile* entry = record.FindListed(file.Local);  // listed: never removed after this update

  // One query (size and time together) settles the everyday case.
  file.Stamp = platform::StampOf(file.Local);
  if (!file.Stamp) {
    ++LastCheck().Missing;
    return file;  // Outdated
  }
  if (file.Stamp->Size != file.Size) {
    ++LastCheck().Damaged;
    return file;  // Outdated
  }
  if (file.SHA1.empty() && file.SHA256.empty()) {
    file.Verdict = ListedFile::State::Current;  // nothing to compare the content with: the size decides
    return file;
  }
  if (!VerifyAll()) {
    if (RecordVouches(entry, file)) {
      file.Verdict = ListedFile::State::Current;
      return file;
    }
    if (RecordedForAnotherBuild(entry, file)) {
      ++LastCheck().Damaged;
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
void HashListedFiles(std::vector<ListedFile>& files, CheckProgress* progress) {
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
    ++LastCheck().FilesHashed;
    LastCheck().BytesHashed += f.Size;
    const bool matches = r.Error.empty() && (!r.WantSHA1 || platform::SameTextAscii(r.SHA1, f.SHA1)) &&
                         (!r.WantSHA256 || sha::SameHexDigest(r.SHA256, f.SHA256));
    if (!matches) {
      addToLog("File " + f.Local + " differs from the manifest" + (r.Error.empty() ? "" : ": " + r.Error));
      ++LastCheck().Damaged;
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
bool InstallCompleteDownload(const ListedFile& file) {
  const XmlElement* part = PartInstalledAt(*file.Element, file.Local);
  if (part == nullptr) return false;
  const std::string name = part->Attribute("file");
  if (!IsLocalRelativePath(name) || HasControlCharacter(name)) return false;
  const std::string temp = getDownloadFile(name);
  if (!platform::FileExists(temp) || !StaysInsideGameFolder(temp) || GetFileSize(temp) != file.Size) return false;
  const std::string sha1 = part->Attribute("sha1");
  const std::string sha256 = part->Attribute("sha256");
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
void RefuseOutsidePath(TDownloadList& list, const ListedFile& file, const std::string& path) {
  auto job = std::make_unique<TJobToDo>();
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
void ScheduleDownload(TDownloadList& list, const ListedFile& file) {
  const XmlElement& fileElement = *file.Element;
  const std::string& local = file.Local;
  if (file.Size == 0) {
    InstallEmptyFile(file);
    return;
  }
  if (!StaysInsideGameFolder(local)) {
    RefuseOutsidePath(list, file, local);
    return;
  }
  if (InstallCompleteDownload(file)) return;

  const int count = fileElement.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* part = fileElement.Child(i);
    const std::string name = part->Attribute("file");
    const std::string saveAs = part->Attribute("saveAs");
    if (!IsLocalRelativePath(name)) continue;
    if (HasControlCharacter(name) || HasControlCharacter(saveAs)) {
      addToLog("Manifest entry skipped: a control character in the part name " + Printable(name + " " + saveAs));
      continue;
    }
    if (!saveAs.empty() && !IsLocalRelativePath(saveAs)) continue;
    std::unique_ptr<TJobToDo> job = CreateJob(fileElement, *part);
    if (!StaysInsideGameFolder(job->FileName) || !StaysInsideGameFolder(job->TempFile)) {
      RefuseOutsidePath(list, file, StaysInsideGameFolder(job->FileName) ? job->TempFile : job->FileName);
      continue;
    }
    const std::string key = platform::LowerCaseAscii(job->FileName);
    if (file.Stamp) LastCheck().Outdated.insert(key);
    if (file.Executable) LastCheck().Executable.insert(key);
    list.Add(std::move(job));
  }
}

void IndexRecordedContent(const InstalledState& record) {
  auto& byDigest = LastCheck().InstalledByDigest;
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
  auto list = std::make_unique<TDownloadList>();
  LastCheck() = CheckSummary{};
  const XmlElement* root = document.Root();
  const XmlElement* servers = root ? root->FindChild("servers") : nullptr;
  const XmlElement* packages = root ? root->FindChild("packages") : nullptr;
  if (packages == nullptr) {
    list->ErrorText = "Invalid data from server";
    return list;
  }
  const std::string duplicate = FindConflictingDuplicate(*packages);
  if (!duplicate.empty()) {
    list->ErrorText = "Invalid data from server: the manifest lists " + duplicate +
                      " more than once with different sizes or digests";
    addToLog(list->ErrorText);
    return list;
  }
  const std::string invalid = FindInvalidEntry(*packages, ManifestSignatureChecked());
  if (!invalid.empty()) {
    list->ErrorText = "Invalid data from server: " + invalid;
    addToLog(list->ErrorText);
    return list;
  }
  if (servers != nullptr && servers->ChildCount() > 0) {
    const XmlElement* entry = servers->Child(Random(servers->ChildCount()));
    const std::string address = entry->Attribute("address");
    if (HasControlCharacter(address)) {
      addToLog("Server entry skipped: a control character in its address " + Printable(address));
    } else if (!address.empty()) {
      DistributionURL = address;
    }
  }
  GameFolderScope gameFolder;  // resolved once for every path of the manifest
  ReopenGameFolder();
  if (!IsDownloaderProcess) RemoveLeftOverProgram();
  // Read afresh: the other program may have written it since.
  SaveInstalledState(true);
  InstalledState& record = Installed();
  record.Load(record.FilePath());
  IndexRecordedContent(record);
  std::vector<ListedFile> files;
  const int count = packages->ChildCount();
  files.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages->Child(i);
    if (element->Name() != "file") continue;
    if (progress != nullptr && progress->Stop) throw ReadStopped();
    if (std::optional<ListedFile> file = Classify(*element, record)) files.push_back(std::move(*file));
  }
  HashListedFiles(files, progress);
  for (const ListedFile& file : files) {
    if (file.Verdict == ListedFile::State::Outdated) ScheduleDownload(*list, file);
  }
  LastCheck().Complete = true;
  if (Installed().Changed()) SaveInstalledState(true);
  return list;
}

}  // namespace engine
