// The distribution manifest turned into the list of downloads still needed.
//
// proceedXML picks the download server, compares every listed file with the
// disk by size (deleting files of the wrong size, restoring complete partial
// downloads) and creates one job per part entry of every file still needed.
// Nothing outside the game folder is ever touched (engine/Paths.h).
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/Paths.h"
#include "engine/Random.h"
#include "platform/FileSystem.h"

namespace engine {

// ---- paths ---------------------------------------------------------------

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string LowerCaseAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

bool IsLocalRelativePath(const std::string& path) {
  if (path.empty()) return false;
  if (IsSeparator(path[0])) return false;
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

bool StaysInsideGameFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::canonical(fs::path(platform::CurrentDirectory()), ec);
  if (ec) return false;
  fs::path p(platform::ToNativePath(path));
  if (p.is_relative()) p = base / p;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (r == resolved.end() || *r != *b) return false;
  }
  // Strictly below: at least one non-empty component follows the folder itself.
  for (; r != resolved.end(); ++r) {
    if (!r->empty()) return true;
  }
  return false;
}

const std::string& DownloaderProgramFile() {
  static const std::string name = platform::ExecutableName("VelmoranDownloader.exe");
  return name;
}

// ---- manifest --------------------------------------------------------------

namespace {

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

std::unique_ptr<TJobToDo> CreateJob(const XmlElement& fileElement, const XmlElement& part) {
  auto job = std::make_unique<TJobToDo>();
  const std::string name = part.Attribute("file");
  job->TempFile = getDownloadFile(name);
  job->URL = DistributionURL + name;
  job->SHA1 = part.Attribute("sha1");
  std::string target = part.Attribute("saveAs");
  if (target.empty()) target = fileElement.Attribute("file");
  job->FileName = platform::ExpandFileName(platform::ToNativePath(target));
  std::int64_t size = ReadInt64(part.Attribute("size"), -1);
  if (size <= 0) size = ReadInt64(fileElement.Attribute("size"), -1);
  job->Size = size;
  return job;
}

// A complete partial download is copied into place only when it is what the
// manifest lists: when a part entry of the file element downloads into it and
// gives a digest, the file's digest must match it. (A run killed between its
// transfer and its install step leaves such a file unverified.) Without a
// digest to compare with, it is taken as it is.
bool PartialMatchesManifest(const XmlElement& fileElement, const std::string& temp) {
  const int count = fileElement.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* part = fileElement.Child(i);
    const std::string name = part->Attribute("file");
    const std::string sha1 = part->Attribute("sha1");
    if (sha1.empty() || !IsLocalRelativePath(name) || getDownloadFile(name) != temp) continue;
    try {
      return SameText(getFileSHA1(temp), sha1);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void downloadFile(TDownloadList& list, const XmlElement& fileElement) {
  const std::string path = fileElement.Attribute("file");
  const std::int64_t size = ReadInt64(fileElement.Attribute("size"), 0);
  if (!IsLocalRelativePath(path)) return;
  const std::string local = platform::ToNativePath(path);

  // A file of the right size is current and nothing is changed for it, so the
  // on-disk check (which costs a few system calls) is left until something would be.
  int inside_state = -1;  // -1 not yet checked, 0 outside, 1 inside
  auto inside = [&]() {
    if (inside_state < 0) inside_state = StaysInsideGameFolder(local) ? 1 : 0;
    return inside_state == 1;
  };

  // One size query settles the everyday case: a present file of the listed size
  // is current. (A folder at the path reads as size 0; with a listed size of 0
  // it yields nothing either way.)
  const std::int64_t local_size = GetFileSize(local);
  if (local_size >= 0 && local_size == size) return;
  if (local_size >= 0 && platform::FileExists(local)) {
    if (!inside()) return;
    const std::string temp = getDownloadFile(platform::ExtractFileName(local));
    if (platform::FileExists(temp) && StaysInsideGameFolder(temp)) {
      if (GetFileSize(temp) == size && PartialMatchesManifest(fileElement, temp)) {
        platform::DeleteFile(local);
        platform::CopyFile(temp, local);
        return;
      }
      platform::DeleteFile(temp);
    }
    // The launcher never deletes the downloader's program file; the downloader tries.
    if (!(SameText(path, DownloaderProgramFile()) && !IsDownloaderProcess)) {
      platform::DeleteFile(local);
    }
  }

  if (size == 0) return;

  const int count = fileElement.ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* part = fileElement.Child(i);
    const std::string name = part->Attribute("file");
    const std::string saveAs = part->Attribute("saveAs");
    if (!IsLocalRelativePath(name)) continue;
    if (!saveAs.empty() && !IsLocalRelativePath(saveAs)) continue;
    if (!inside()) return;
    std::unique_ptr<TJobToDo> job = CreateJob(fileElement, *part);
    if (!StaysInsideGameFolder(job->FileName) || !StaysInsideGameFolder(job->TempFile)) continue;
    list.Add(std::move(job));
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

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document) {
  auto list = std::make_unique<TDownloadList>();
  const XmlElement* root = document.Root();
  const XmlElement* servers = root ? root->FindChild("servers") : nullptr;
  const XmlElement* packages = root ? root->FindChild("packages") : nullptr;
  if (packages == nullptr) {
    list->ErrorText = "Invalid data from server";
    return list;
  }
  if (servers != nullptr && servers->ChildCount() > 0) {
    const XmlElement* entry = servers->Child(Random(servers->ChildCount()));
    const std::string address = entry->Attribute("address");
    if (!address.empty()) DistributionURL = address;
  }
  const int count = packages->ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages->Child(i);
    if (element->Name() == "file") downloadFile(*list, *element);
  }
  return list;
}

}  // namespace engine
