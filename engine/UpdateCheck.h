// What the manifest check learnt, and the steps around it that keep the
// player's copy equal to the published build:
//   - files are hashed in parallel when the record cannot vouch for them;
//   - a file is replaced only by one rename of its verified download, also the
//     downloader's own running program (moved aside first where the system
//     will not replace a running program file);
//   - after everything was installed, files the record says we installed and
//     the manifest no longer lists are removed, and nothing else.
// The installed-state record itself is engine/InstalledState.h.
//
// The check (proceedXML) runs on the update session's check thread
// (engine/UpdateSession.h), which starts and joins the hashing threads of
// HashFilesInParallel; the rest runs on the GUI thread, never while a check runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/FileSystem.h"

namespace engine {

// The outcome of the last check (proceedXML, CheckManifest), beside its job list.
struct CheckSummary {
  // The manifest's file list was gone through without an error: only then may
  // files it does not list be removed.
  bool Complete = false;
  // Lower-case absolute targets of the jobs: programs (set executable), and
  // targets the check found outdated already (not read again by a job).
  std::unordered_set<std::string> Executable;
  std::unordered_set<std::string> Outdated;
  // Files whose content was read, their bytes, and how many of the listed
  // files were found wrong (present, other content) or missing.
  std::int64_t FilesHashed = 0;
  std::int64_t BytesHashed = 0;
  std::int64_t Damaged = 0;
  std::int64_t Missing = 0;
  // The record's files by content, as the check found the record:
  // "sha256:<hex>" and "sha1:<hex>" (lower case) -> recorded path. A file to
  // fetch whose content is installed elsewhere is copied from there.
  std::unordered_map<std::string, std::string> InstalledByDigest;
};
// The process's own (engine/SessionState.h); a session keeps its own.
CheckSummary& LastCheck();

// With it the check reads every listed file, whatever the record says
// ("VelmoranDownloader /verify").
void SetVerifyAll(bool verify);
bool VerifyAll();

// One file to hash: SHA-1 and/or SHA-256 (lower-case hex) or the reason it
// could not be read.
struct HashRequest {
  std::string Path;
  bool WantSHA1 = true;
  bool WantSHA256 = false;
  std::string SHA1;
  std::string SHA256;
  std::string Error;
};
// How far a check has read, and whether it is to stop: written by the check
// and its hashing threads, read by any thread (the window's status each second).
struct CheckProgress {
  std::atomic<std::int64_t> BytesToHash{0};  // the listed size of every file the check reads
  std::atomic<std::int64_t> BytesHashed{0};  // read so far
  std::atomic<bool> Stop{false};             // set: the reads end at their next block (ReadStopped)
};

// Hashes every request, on as many threads as the machine has cores (and no
// more than there are files). HashingCount is raised while a file is read.
// With a progress record the reads add to BytesHashed as they go and stop when
// it says so; the request of a stopped read gets Error set.
void HashFilesInParallel(std::vector<HashRequest>& requests, CheckProgress* progress = nullptr);

// Records the file at target (absolute or relative to the game folder) as
// installed with these digests, its size and time taken from the disk now.
void RecordInstalled(const std::string& target, const std::string& sha1, const std::string& sha256, bool executable);
// The same with the file's size and time already known (the rename that put it
// in place learnt them); an empty stamp is looked up as above.
void RecordInstalled(const std::string& target, const std::string& sha1, const std::string& sha256, bool executable,
                     std::optional<platform::FileStamp> stamp);
// Saves the record at most once a second (installs come in bursts); force
// saves now.
void SaveInstalledState(bool force);

// Puts the verified download `temp` in place of `target` by one rename, through
// the game folder's handle (both below it; a link at either end or on the way
// is refused and reported). The
// running program's file, which Windows will not replace, is first renamed
// aside to "<target>.old" and put back when the new file cannot follow, so
// there is always a working program at `target`. False when nothing changed.
bool ReplaceWithDownload(const std::string& temp, const std::string& target);
// Removes "<downloader>.old" left by such a swap (a no-op while it still runs).
void RemoveLeftOverProgram();

// After the whole update: removes every file the record lists and the last
// complete check's manifest did not (InstalledState::Unlisted), when it is still as we installed it
// (same size and time; a file changed since is someone else's now and is only
// forgotten). Never touches a file the record does not list; folders those
// removals leave empty go too, and so do the empty folders of the download
// folder. Returns how many files were removed. Without a summary: the
// process's own last check.
int RemoveFilesNoLongerListed();
int RemoveFilesNoLongerListed(const CheckSummary& check);

}  // namespace engine
