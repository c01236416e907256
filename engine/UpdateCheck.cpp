#include "engine/UpdateCheck.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/StreamDigest.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace engine {
namespace {

bool verifyAll = false;

void HashOne(HashRequest& request) {
  try {
    FileDigest digest;
    if (request.WantSHA256) digest.AlsoSHA256();
    digest.HashFilePart(request.Path, -1);
    if (request.WantSHA1) request.SHA1 = platform::LowerCaseAscii(digest.SHA1());
    if (request.WantSHA256) request.SHA256 = digest.SHA256();
  } catch (const std::exception& e) {
    request.Error = e.what();
  }
}

}  // namespace

CheckSummary& LastCheck() {
  static CheckSummary summary;
  return summary;
}

void SetVerifyAll(bool verify) { verifyAll = verify; }
bool VerifyAll() { return verifyAll; }

void HashFilesInParallel(std::vector<HashRequest>& requests) {
  if (requests.empty()) return;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, requests.size());
  if (threads == 1) {
    for (HashRequest& r : requests) HashOne(r);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < requests.size(); i = next++) HashOne(requests[i]);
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
  std::optional<platform::FileStamp> stamp;
  if (const std::optional<std::string> below = BelowGameFolder(target)) {
    stamp = TheGameFolder().StampOf(*below);  // a link is no file of ours
  } else {
    stamp = platform::StampOf(target);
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

int RemoveFilesNoLongerListed() {
  if (!LastCheck().Complete) return 0;
  InstalledState& record = Installed();
  platform::GameFolder& folder = TheGameFolder();
  int removed = 0;
  for (const InstalledFile& entry : record.Unlisted()) {
    if (platform::SameTextAscii(entry.Path, kInstalledRecordFile) || !IsLocalRelativePath(entry.Path)) {
      record.Forget(entry.Path);
      continue;
    }
    // Looked at and removed through the folder's handle: a link on the way or
    // in the file's place is refused (the entry stays recorded, so the next
    // update refuses it again until it is gone), never followed.
    if (folder.KindOf(entry.Path) == platform::GameFolder::Kind::Link) {
      ReportBelowFailure("Not removed", folder.Remove(entry.Path));
      continue;
    }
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
      ++removed;
    } else if (stamp) {
      addToLog("Kept " + entry.Path + ": the build no longer lists it, but it changed since it was installed");
    }
    record.Forget(entry.Path);
  }
  if (record.Changed()) SaveInstalledState(true);
  return removed;
}

}  // namespace engine
