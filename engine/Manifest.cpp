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
#include <unordered_map>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/Random.h"
#include "platform/FileSystem.h"
#include "sha/SHA256.h"

namespace engine {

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
    const std::string sha256 = part->Attribute("sha256");
    if ((sha1.empty() && sha256.empty()) || !IsLocalRelativePath(name) || getDownloadFile(name) != temp) continue;
    try {
      if (!sha1.empty() && !SameText(getFileSHA1(temp), sha1)) return false;
      return sha256.empty() || sha::SameHexDigest(sha::FileSha256Hex(temp), sha256);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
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
    std::string key = LowerCaseAscii(platform::ToNativePath(path));
    std::string what = element->Attribute("size");
    const int parts = element->ChildCount();
    for (int j = 0; j < parts; ++j) {
      const XmlElement* part = element->Child(j);
      what += " " + part->Attribute("size") + " " + LowerCaseAscii(part->Attribute("sha1"));
    }
    auto [it, added] = seen.emplace(std::move(key), what);
    if (!added && it->second != what) return path;
  }
  return std::string();
}

void downloadFile(TDownloadList& list, const XmlElement& fileElement) {
  const std::string path = fileElement.Attribute("file");
  const std::int64_t size = ReadInt64(fileElement.Attribute("size"), 0);
  if (!IsLocalRelativePath(path)) return;
  if (HasControlCharacter(path)) {
    addToLog("Manifest entry skipped: a control character in the file name " + Printable(path));
    return;
  }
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
    if (HasControlCharacter(name) || HasControlCharacter(saveAs)) {
      addToLog("Manifest entry skipped: a control character in the part name " + Printable(name + " " + saveAs));
      continue;
    }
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
  const std::string duplicate = FindConflictingDuplicate(*packages);
  if (!duplicate.empty()) {
    list->ErrorText = "Invalid data from server: the manifest lists " + duplicate +
                      " more than once with different sizes or digests";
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
  const int count = packages->ChildCount();
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages->Child(i);
    if (element->Name() == "file") downloadFile(*list, *element);
  }
  return list;
}

}  // namespace engine
