// JobRun: the life cycle of one job list's jobs in a run of the downloader.
//
// The jobs are started in the list's order (TJobToDo::Start), but only so many
// ahead of the transfers (JobsAhead(): sixteen per transfer the pool runs at
// once): once half of them have settled, as many more start. An update of a
// hundred thousand files so holds a few hundred transfers at a time, not one
// per file, while the pool never waits long for work. A short list starts all
// at once.
//
// Each job is Running from the list's start until its MSG_JOB_DONE settles it:
//   - a job not yet Installed is installed (TJobToDo::Install); right after,
//     the program sees the job (AfterInstall: the outcome to act on, a full
//     disk to explain);
//   - an install that failed for a job that had resumed a partial download,
//     and did not give up, starts the job again (a fresh download): Running;
//   - otherwise the job is Finished (installed, or the downloader's own program
//     left in the download folder for the launcher) or Failed (ErrorText says why);
//   - a job that gave up stops the rest: the jobs still waiting for a transfer
//     thread or for their start are taken out of the line (StopWaiting), the
//     running ones end on their own.
// The run is over when no job is Running: Finished when every job is, or an
// error with the first failed job's text.
//
// GUI thread only. Nothing here ends the program or touches a window.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"

namespace engine {

class JobRun {
 public:
  enum class Outcome { Running, Finished, Failed };

  // What one MSG_JOB_DONE did.
  struct Step {
    // The job's install failed and it was started again (Running again);
    // InstallError is the failed install's text.
    bool Restarted = false;
    std::string InstallError;
    // Jobs of the list started after this one settled, in order (their starts
    // may have installed a complete download: the program acts on each
    // Outcome); StartError: what a start raised (no more jobs start).
    std::vector<TJobToDo*> Started;
    std::string StartError;
  };

  // Every job of the list Running (a new list, or none), none started.
  void Begin(TDownloadList* list);
  // Starts the next jobs of the list while fewer than JobsAhead() are started
  // and unsettled, none has handed over to an installer program and the run
  // was not stopped; returns them. After the first call it starts none while
  // more than half of JobsAhead() are unsettled. Raises what a start raises (and starts no
  // more). A start that settles its job at once (a complete download
  // installed, reported with a sent MSG_JOB_DONE) does not start more from
  // within that message.
  std::vector<TJobToDo*> StartMore();
  std::size_t JobsAhead() const;
  const TDownloadList* List() const { return list_; }

  // The job's MSG_JOB_DONE. afterInstall(job, installed) runs right after an
  // install made here, before anything else happens to the job.
  Step JobDone(TJobToDo& job, const std::function<void(TJobToDo&, bool)>& afterInstall);

  // Takes the jobs still waiting for a pool thread or for their start out of
  // the line (Failed; logged "Not started: <file>"); no more jobs start.
  void StopWaiting(TDownloadList& list);

  std::size_t Running() const { return running_; }
  Outcome OutcomeOf(std::size_t index) const { return outcomes_[index]; }
  // Every job is in place or needs nothing more in this run.
  bool AllFinished(const TDownloadList& list) const;
  // No job runs and at least one failed: the first failed job; else nullptr.
  const TJobToDo* FirstFailureWhenOnlyFailuresRemain(const TDownloadList& list) const;
  // An installer program was started by a job of this run: it has taken over.
  bool InstallerStarted() const { return installerStarted_; }
  // The downloader's own program file was handled by a job of this run.
  bool SelfUpdated() const { return selfUpdated_; }

 private:
  void Set(std::size_t index, Outcome outcome);

  std::vector<Outcome> outcomes_;  // by job Index
  std::size_t running_ = 0;        // outcomes_ still Running
  TDownloadList* list_ = nullptr;
  std::size_t next_ = 0;   // the first job not started yet
  bool starting_ = false;  // StartMore runs (a start may send MSG_JOB_DONE)
  bool stopped_ = false;   // StopWaiting, or a start raised: nothing more starts
  void Note(const TJobToDo& job);

  bool installerStarted_ = false;
  bool selfUpdated_ = false;
};

}  // namespace engine
