// The update engine's transfer worker, manifest processing and download jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/EngineState.h"
#include "engine/Xml.h"
#include "http/HTTPDownloader.h"

namespace engine {

// One HTTP GET on a thread of its own, into memory (SaveAs empty) or into a file
// with resume and a retry once a second while the file is short of ExpectedSize.
// Created suspended; Start() runs it; the destructor waits for the thread. Posts
// exactly one DoneMessage (WParam NotifyId, LParam 1 on error) as its last act.
// The owner reads ErrorText, FileSHA1 and Connection only after that message.
//
// The thread works on state of its own and hands its results (Connection with
// its Document and DownloadSize, FileSHA1, ErrorText) over to these fields just
// before it posts the message; until then Connection is empty. A save stream the
// connection did not close is closed right after the last attempt, before the
// digest is taken. After engine::RequestShutdown() (engine/Shutdown.h) the retry
// wait ends at once, and the destructor does not wait for a transfer in progress.
class TDownloader {
 public:
  TDownloader(std::string url, std::int32_t notifyId, std::uint32_t doneMessage,
              platform::WindowHandle notifyWindow, std::string saveAs, std::int64_t expectedSize);
  ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  void Start();

  std::unique_ptr<http::THTTPConnection> Connection;
  std::uint32_t DoneMessage;
  platform::WindowHandle NotifyWindow;
  std::string URL;
  std::int32_t NotifyId;
  std::string SaveAs;
  std::string FileSHA1;
  std::int64_t ExpectedSize;
  std::string ErrorText;

 private:
  struct Work;  // what the thread uses; shared with it so it may outlive this object
  static void Execute(Work& work);
  static void PrepareConnection(Work& work);
  std::shared_ptr<Work> work_;
  std::thread thread_;
};

// One download of a job list. Start() looks at the disk (a target already correct
// ends the job with a posted MSG_JOB_DONE; a complete partial download is
// installed and reported with a sent MSG_JOB_DONE, without a transfer) and
// otherwise starts a worker; the window calls Install() on MSG_JOB_DONE. The
// worker stays in Downloader, readable by Install(), until the job is started
// again or the list is destroyed.
class TJobToDo {
 public:
  std::int32_t Index = 0;
  std::string URL;
  std::string FileName;
  std::int64_t Size = 0;
  std::int64_t Downloaded = 0;
  std::string TempFile;
  bool Installed = false;
  std::string ErrorText;
  std::unique_ptr<TDownloader> Downloader;
  std::string SHA1;
  bool Resumed = false;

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
  std::unordered_set<std::string> urls_;  // URLs of Jobs, for Add
};

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document);

// True when the list has no jobs (nothing started); otherwise starts every job.
bool downloadData(TDownloadList& list);

}  // namespace engine
