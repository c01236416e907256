// The update engine's transfer worker, manifest processing and download jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "engine/EngineState.h"
#include "engine/FileWorker.h"
#include "engine/ServerHealth.h"
#include "engine/InstallOutcome.h"
#include "engine/Xml.h"
#include "http/HTTPDownloader.h"

namespace engine {

struct SessionState;

// One HTTP GET, run by a thread of the transfer pool (engine/TransferPool.h),
// into memory (SaveAs empty) or into a file with resume. Created idle; Start()
// hands it to the pool, where it may wait for a free thread. Posts exactly one
// DoneMessage (WParam NotifyId, LParam 1 on error) as its last act. The owner
// reads ErrorText, FileSHA1 and Connection only after that message.
//
// A memory fetch gets a connection of its own, handed over in Connection with
// its Document and DownloadSize; it is made once, and a failure is reported a
// second later with LParam 0, an empty Document, DownloadSize 0 and the
// connection's FailureReason saying why. A reply other than 200 is such a
// failure ("HTTP 404 Not Found from <URL>"; ResultCode keeps the status): its
// body is never handed on. A file transfer runs on the
// pool thread's kept connection (Connection stays empty) and is tried again
// while it fails: at once resumed from the bytes on disk, the waits growing
// from 1 s to 30 s and starting again at 1 s after any attempt that took the
// file further than it ever was by a real step (32 KiB, or a sixteenth of a
// smaller file). It gives up, with ErrorText saying why, after 3 answers "not
// found" (404, 410) or 8 failed attempts in a row without such a step. Only
// status 200 (or 206 at the right offset, when resuming) reaches the file, and
// never more than the bytes still expected. The file's SHA-1 is taken while its
// bytes arrive (a resumed file's part on disk is read once first), so a
// finished transfer is not read again. With FlushWhenDone the finished file is
// pushed to the disk before the message (it is about to replace a file the
// player has; a new file is left to the system's own write-back).
//
// While transfers are paused (engine/TransferControl.h) a file transfer drops
// its request and connection and waits; a pause counts as no attempt. Its bytes
// pass the shared speed limit as they arrive.
//
// Several servers: a file transfer given Health (and ServerPath) before Start()
// asks Health's servers, not URL: each attempt goes to the server Health
// chooses for ServerPath (engine/ServerHealth.h), at that server's base +
// ServerPath, and continues the bytes on disk there with a Range (a change of
// server never throws received bytes away). Every attempt's outcome goes to
// Health (success, failure, a 404 as "missing there"), so the pool's
// transfers share what each learns. The bounds above hold per server (3
// answers "not found", 8 fruitless attempts, its own waits when it is asked
// again at once); a server Health takes out of the rotation is not asked
// again. A server sitting out is waited for when nothing else can be asked,
// except one whose last attempt took this file a real step further: it is
// asked again after the transfer's own wait (a lone server that cuts its
// replies keeps today's pace). A body stalls when no byte came for Health's silence (the speed
// floor's window is set to it) or, without a speed limit, when it ran below
// Health's fraction of the other servers' median speed for its slow window:
// the attempt ends and the server sits out. The transfer fails only when no
// server is left for the file; its ErrorText then names each server and its
// last reason: "Cannot download <ServerPath>: 127.0.0.1:8001: Cannot connect:
// Connection refused (3 attempts); 127.0.0.1:8002: HTTP 503 Service
// Unavailable (3 attempts)". ServersThatSent says which servers wrote bytes of
// the file, for a job whose digest check fails (ServerHealth::WrongBody).
// Near the end of an update (at most Health's TailTransfers file transfers
// unfinished), a transfer far slower than another server runs asks that
// server for the rest of the file as well (engine/TailRace.h); whichever
// request finishes first completes the file and the other is ended.
//
// After engine::RequestShutdown() (engine/Shutdown.h) the retry wait ends at
// once, and the destructor waits no longer than the shared shutdown deadline.
class TDownloader : public FileWorker {
 public:
  TDownloader(std::string url, std::int32_t notifyId, std::uint32_t doneMessage, platform::WindowHandle notifyWindow,
              std::string saveAs, std::int64_t expectedSize);
  ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  void Start();
  // Takes a started transfer that still waits for a pool thread out of the
  // line: true when it will never run and never post; false when it runs
  // already (or has ended).
  bool Withdraw() override;

  // Instead of Start, on a pool thread (a chunked transfer that falls back to
  // the whole file): runs the transfer there, on that thread's connection,
  // and returns when it has ended. With DoneMessage 0 no done message is
  // posted (the caller posts its own).
  void RunOnThisThread(http::THTTPConnection& kept);

  std::unique_ptr<http::THTTPConnection> Connection;
  std::uint32_t DoneMessage;
  platform::WindowHandle NotifyWindow;
  std::string URL;
  std::int32_t NotifyId;
  std::string SaveAs;
  std::int64_t ExpectedSize;
  // A memory fetch: the status of the reply the server sent, or 0 when no
  // reply came (a reply other than 200 is a failed fetch, but it was an answer).
  std::int32_t ReplyStatus = 0;
  bool FlushWhenDone = false;  // set before Start()
  bool WantSHA256 = false;     // set before Start(): FileSHA256 is taken too
  // A fetch into memory (no SaveAs): the lower-case hex SHA-256 of the
  // connection's Document, taken while the bytes arrived; "" when it is not
  // known (a failed fetch). A manifest's signature check takes it as it is.
  std::string DocumentSHA256;
  // Several servers (set before Start(); see above). Without Health the
  // transfer asks URL alone.
  std::shared_ptr<ServerHealth> Health;
  std::string ServerPath;  // below each server's base, as the manifest names the file
  // After the transfer: the servers (indexes in Health) that wrote bytes of the
  // file in this transfer, in the order they did.
  std::vector<int> ServersThatSent;
  // A memory fetch (set before Start()): the addresses asked in order after
  // URL while each fails (another distribution root), each once, the failure's
  // wait only after the last; the connection handed over is the last one
  // asked. AnsweredURL, when given, gets the address that answered 200 before
  // the done message is posted.
  std::vector<std::string> OtherURLs;
  std::shared_ptr<std::string> AnsweredURL;

 private:
  struct Work;  // what the transfer uses; shared with the pool so it may outlive this object
  std::shared_ptr<Work> work_;
  void Prepare();  // makes work_ from the settings
};

// Tests: the first wait between two attempts and the longest (1 s and 30 s
// unless set; zero restores them).
void SetRetryDelaysForTesting(std::chrono::milliseconds first, std::chrono::milliseconds longest);

// One download of a job list. Start() looks at the disk (a target already correct
// ends the job with a posted MSG_JOB_DONE; a complete partial download is
// installed and reported with a sent MSG_JOB_DONE, without a transfer) and
// otherwise starts a worker; the update session calls Install() on MSG_JOB_DONE
// (engine/JobRun.h) and the program acts on its Outcome. The
// worker stays in Downloader, readable by Install(), until the job is started
// again or the list is destroyed.
class TJobToDo {
 public:
  std::int32_t Index = 0;
  std::string URL;
  std::string FileName;
  std::int64_t Size = 0;
  std::int64_t Downloaded = 0;
  // Bytes of the file its chunked transfer takes from the player's files
  // (MSG_CHUNK_PLAN); Downloaded then counts only the others.
  std::int64_t Reused = 0;
  std::string TempFile;
  bool Installed = false;
  std::string ErrorText;
  std::unique_ptr<FileWorker> Downloader;  // a TDownloader or a chunked transfer (engine/FileWorker.h)
  std::string SHA1;
  std::string SHA256;  // from the part's "sha256"; checked with SHA1 when present
  std::string Chunks;  // from the part's "chunks": the SHA-256 of its chunk list, "" when none
  bool Resumed = false;
  // Set by Install when the job is over for this run and must not be started
  // again (its transfer gave up, or the same file kept arriving wrong); its
  // ErrorText says why.
  bool GaveUp = false;
  // Not empty for a file the check will not touch (its path leads outside the
  // game folder): Start reports it as failed at once with this text, and
  // Install does nothing.
  std::string Refused;
  // How the last Install (or the install of a complete download by Start)
  // ended (engine/InstallOutcome.h): the program acts on it.
  InstallOutcome Outcome = InstallOutcome::None;
  // The update this job belongs to (engine/SessionState.h): where it reports,
  // what its check learnt; the process's own when null (a job made by hand).
  SessionState* Session = nullptr;

  void Start();
  bool Install();
};

class TDownloadList {
 public:
  std::string ErrorText;
  std::vector<std::unique_ptr<TJobToDo>> Jobs;

  // Appends the job unless a listed job has the same URL (compared exactly).
  void Add(std::unique_ptr<TJobToDo> job);

 private:
  // URLs of Jobs, for Add: views of the jobs' own strings (a job is not moved
  // nor its URL changed once listed), not a second copy of every URL.
  std::unordered_set<std::string_view> urls_;
};

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document);
// The same, reporting its reads to `progress` and ending with ReadStopped
// (engine/StreamDigest.h), before it records anything it read, once that says
// stop. The update session runs it so on its check thread.
struct CheckProgress;
std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document, CheckProgress* progress);

// True when the list has no jobs (nothing started); otherwise starts every job.
bool downloadData(TDownloadList& list);

}  // namespace engine
