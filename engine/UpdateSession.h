// UpdateSession: one update, from the manifest to how the run ends, as the
// engine conducts it; the windows show it. The road:
//   FetchManifest (a worker; the window keeps it and hands its done message
//   back through ReadReply) -> with trusted keys FetchSignature (the manifest
//   waits here, unparsed) -> Trust (engine/ManifestTrust.h) -> StartCheck: the
//   manifest parsed, then checked against the disk and the installed-state
//   record on the check thread (engine/CheckThread.h), which posts
//   MSG_TRANSFER_DONE (WParam kCheckDoneId) -> FinishCheck: the job list (the launcher stops here) ->
//   StartJobs (the first jobs; settled ones make room for the next) -> each
//   MSG_JOB_DONE through Jobs() (engine/JobRun.h): install, retry, outcome ->
//   the window decides how the run ends from the outcomes
//   (engine/InstallOutcome.h); nothing here ends the program.
//
// State: the session's own (State(): where its files come from, how it checks,
// what its check learnt, how its installs ended), given to the parts that need
// it; two sessions in one process do not see each other. The game folder's
// installed-state record is the folder's, shared.
//
// Threads: every member belongs to the GUI thread (the window's); the check
// runs on its own thread between StartCheck and FinishCheck (State() is its
// until then), and its progress (Progress) may be read meanwhile. Destroying the session stops a running
// check and waits for its thread (at most one read block per hashing thread).
//
// Failure: what the steps raise reaches the window, which shows it as before
// (the parse in StartCheck, the check in FinishCheck).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/CheckThread.h"
#include "engine/DownloaderThread.h"
#include "engine/FetchReply.h"
#include "engine/JobRun.h"
#include "engine/ManifestTrust.h"
#include "engine/SessionState.h"
#include "platform/WindowMessages.h"

namespace engine {

class UpdateSession {
 public:
  // Starts from the process's settings (the distribution folder, "/verify",
  // which program runs it); its jobs report to window.
  explicit UpdateSession(platform::WindowHandle window);
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // --- the manifest and its signature
  // The fetch of the manifest (MSG_TRANSFER_DONE to the window), started:
  // below each distribution root in order while one fails (ManifestURLs()).
  std::unique_ptr<TDownloader> FetchManifest();
  // The address that sent the manifest (after its done message); ManifestURL
  // before that, or for a manifest fetched otherwise.
  std::string AnsweredManifestURL() const;
  // With trusted keys: keeps the manifest's bytes (and their digest taken as
  // they arrived) and starts the fetch of its signature from the same root.
  std::unique_ptr<TDownloader> FetchSignature(std::string manifest, std::string manifestSHA256);
  // The manifest that waited for its signature, and its digest; handed back once.
  std::string TakePendingManifest() { return std::exchange(pendingManifest_, std::string()); }
  std::string TakePendingManifestSHA256() { return std::exchange(pendingSHA256_, std::string()); }

  // The trust check: nothing of a refused manifest is parsed, deleted, fetched or started.
  static ManifestVerdict Trust(const std::string& manifest, const std::string& manifestSHA256,
                               const std::optional<std::string>& signature) {
    return CheckManifestTrustWithDigest(manifest, manifestSHA256, signature);
  }

  // --- the check
  // The trusted manifest parsed here (raises what the XML reader raises) and
  // checked on the check thread, whose last act posts MSG_TRANSFER_DONE
  // (WParam kCheckDoneId): while Checking(), that message is the check's end.
  void StartCheck(std::string manifest);
  bool Checking() const { return check_.Running(); }
  const CheckProgress& Progress() const { return check_.Progress(); }
  std::chrono::steady_clock::time_point CheckBegan() const { return check_.Began(); }
  // On the check's done message: the job list, or raises what ended the check. The
  // jobs' life cycle (Jobs()) starts over with it.
  std::unique_ptr<TDownloadList> FinishCheck();
  // The bytes of the manifest last checked, and the plan its check made.
  const std::string& Manifest() const { return manifest_; }
  // Once the manifest's acceptance is recorded its bytes are needed no more:
  // they go before the transfers start (Manifest() is empty after).
  void ReleaseManifest() { std::string().swap(manifest_); }
  const UpdatePlan& Plan() const { return check_.Plan(); }

  // What this update knows (engine/SessionState.h); its own, not the process's.
  SessionState& State() { return state_; }
  const SessionState& State() const { return state_; }

  // --- the jobs
  // Starts the list's first jobs (Jobs().StartMore(), which notes how each
  // start ended; the others start as these settle); true when the list has
  // no jobs. Raises what a start raises.
  bool StartJobs(TDownloadList& list) {
    if (list.Jobs.empty()) return true;
    if (jobs_.List() != &list) jobs_.Begin(&list);
    jobs_.StartMore();
    return false;
  }
  JobRun& Jobs() { return jobs_; }
  const JobRun& Jobs() const { return jobs_; }

 private:
  platform::WindowHandle window_;
  SessionState state_;
  std::string pendingManifest_;
  std::string pendingSHA256_;
  std::string manifest_;
  std::shared_ptr<std::string> manifestAnswered_;  // written by the manifest's worker before its done message
  JobRun jobs_;
  CheckThread check_;  // last: its thread goes first
};

// The status line while a check reads the game's files (once it has read for
// a second): "Checking the game's files: 512 of 4096 MiB"; "" when nothing is read.
std::string CheckProgressText(const CheckProgress& progress);

}  // namespace engine
