#include "engine/UpdateCheck.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/SessionState.h"
#include "engine/StreamDigest.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace engine {
namespace {

void HashOne(HashRequest& request, CheckProgress* progress) {
  try {
    FileDigest digest;
    if (progress != nullptr) digest.WatchReads(&progress->BytesHashed, &progress->Stop);
    if (request.WantSHA256) digest.AlsoSHA256();
    digest.HashFilePart(request.Path, -1);
    if (request.WantSHA1) request.SHA1 = platform::LowerCaseAscii(digest.SHA1());
    if (request.WantSHA256) request.SHA256 = digest.SHA256();
  } catch (const std::exception& e) {
    request.Error = e.what();
  }
}

// The folders of a removed file that it left empty, up to the game folder: a
// folder the build dropped (renamed away) goes with its last file. A folder
// that still holds anything, the player's files included, stays.
void RemoveEmptyFolders(const std::string& removedFile) {
  std::filesystem::path folder = std::filesystem::path(platform::ToNativePath(removedFile)).parent_path();
  std::error_code ec;
  for (; !folder.empty(); folder = folder.parent_path()) {
    if (!StaysInsideGameFolder(folder.string())) break;
    if (!std::filesystem::is_empty(folder, ec) || ec || !std::filesystem::remove(folder, ec)) break;
    addToLog("Removed the empty folder " + folder.string());
  }
}

// Folders of the download folder that hold nothing once the update is
// through (a part's folders, percent-encoded names included): removed deepest
// first. Not while jobs run: a waiting transfer may yet create its file in one.
void RemoveEmptyDownloadFolders() {
  const std::filesystem::path root("download");
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec)) || !StaysInsideGameFolder("download"))
    return;
  std::vector<std::filesystem::path> folders;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  for (const std::filesystem::path& folder : folders) {
    if (std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
  }
}

}  // namespace

CheckSummary& LastCheck() { return ProcessSession().Check; }

void SetVerifyAll(bool verify) { ProcessSession().VerifyAll = verify; }
bool VerifyAll() { return ProcessSession().VerifyAll; }

void HashFilesInParallel(std::vector<HashRequest>& requests, CheckProgress* progress) {
  if (requests.empty()) return;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, requests.size());
  if (threads == 1) {
    for (HashRequest& r : requests) HashOne(r, progress);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < requests.size(); i = next++) HashOne(requests[i], progress);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer threads: the others and this one share the files
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

void RecordInstalled(const std::string& target, const std::string& sha1, const std::string& sha256, bool executable) {
  RecordInstalled(target, sha1, sha256, executable, std::nullopt);
}

void RecordInstalled(const std::string& target, const std::string& sha1, const std::string& sha256, bool executable,
                     std::optional<platform::FileStamp> stamp) {
  if (!stamp) {
    if (const std::optional<std::string> below = BelowGameFolder(target)) {
      stamp = TheGameFolder().StampOf(*below);  // a link is no file of ours
    } else {
      stamp = platform::StampOf(target);
    }
  }
  if (!stamp) return;
  InstalledFile entry;
  entry.Path = RecordKeyOf(target);
  entry.Size = stamp->Size;
  entry.WriteTime = stamp->WriteTime;
  entry.SHA1 = sha1;
  entry.SHA256 = sha256;
  entry.Executable = executable;
  Installed().Record(std::move(entry));
}

void SaveInstalledState(bool force) {
  static auto lastSave = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastSave < std::chrono::seconds(1)) return;
  lastSave = now;
  Installed().Save();
}

namespace {

// One rename below the game folder through its handle; a refused link is reported.
bool RenameBelow(platform::GameFolder& folder, const std::string& from, const std::string& to) {
  const platform::BelowResult result = folder.Rename(from, to);
  if (result.Error == platform::BelowError::Link) ReportBelowFailure("Can't put " + from + " in place", result);
  return result.Ok();
}

}  // namespace

bool ReplaceWithDownload(const std::string& temp, const std::string& target) {
  const std::optional<std::string> from = BelowGameFolder(temp);
  const std::optional<std::string> to = BelowGameFolder(target);
  if (!from || !to) {
    addToLog("Can't put " + temp + " in place of " + target + ": not below the game folder");
    return false;
  }
  platform::GameFolder& folder = TheGameFolder();
  if (RenameBelow(folder, *from, *to)) return true;
  if (folder.KindOf(*to) != platform::GameFolder::Kind::File) return false;
  // Only the running program's file cannot be replaced in place (Windows); it
  // can be renamed, and the new file then takes its name.
  if (!platform::SameTextAscii(platform::ExtractFileName(*to), DownloaderProgramFile())) return false;
  const std::string aside = *to + ".old";
  folder.Remove(aside);
  if (!RenameBelow(folder, *to, aside)) {
    addToLog("Can't move " + target + " aside to " + aside);
    return false;
  }
  if (RenameBelow(folder, *from, *to)) {
    addToLog("Moved the running " + target + " aside to " + aside + " and put the new one in its place");
    return true;
  }
  addToLog("Can't put " + temp + " in place of " + target + ": the old program stays");
  RenameBelow(folder, aside, *to);
  return false;
}

void RemoveLeftOverProgram() {
  const std::string aside = DownloaderProgramFile() + ".old";
  if (TheGameFolder().Remove(aside).Ok()) addToLog("Removed " + aside);
}

int RemoveFilesNoLongerListed() { return RemoveFilesNoLongerListed(LastCheck()); }

int RemoveFilesNoLongerListed(const CheckSummary& check) {
  if (!check.Complete) return 0;
  InstalledState& record = Installed();
  platform::GameFolder& folder = TheGameFolder();
  int removed = 0;
  for (const InstalledFile& entry : record.Unlisted()) {
    if (platform::SameTextAscii(entry.Path, kInstalledRecordFile) || !IsLocalRelativePath(entry.Path)) {
      record.Forget(entry.Path);
      continue;
    }
    if (!StaysInsideGameFolder(entry.Path)) {
      addToLog("Kept " + entry.Path + ": the build no longer lists it, but its path leads outside the game folder");
      ReportLinkOnTheWay(entry.Path);
      record.Forget(entry.Path);
      continue;
    }
    // Looked at and removed through the folder's handle: a link swapped in
    // on the way or in the file's place meanwhile is refused, never followed.
    const auto stamp = folder.StampOf(entry.Path);
    if (stamp && stamp->Size == entry.Size && stamp->WriteTime == entry.WriteTime) {
      const platform::BelowResult result = folder.Remove(entry.Path);
      if (result.Error == platform::BelowError::Link) {
        ReportBelowFailure("Not removed", result);
        continue;
      }
      if (!result) {
        addToLog("Can't remove " + entry.Path + ", which the build no longer lists");
        continue;  // stays recorded: tried again after the next update
      }
      addToLog("Removed " + entry.Path + ": the build no longer lists it");
      RemoveEmptyFolders(entry.Path);
      ++removed;
    } else if (stamp) {
      addToLog("Kept " + entry.Path + ": the build no longer lists it, but it changed since it was installed");
    }
    record.Forget(entry.Path);
  }
  if (record.Changed()) SaveInstalledState(true);
  RemoveEmptyDownloadFolders();
  return removed;
}

}  // namespace engine
