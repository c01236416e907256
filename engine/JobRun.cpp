#include "engine/JobRun.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "engine/Log.h"
#include "engine/SessionState.h"
#include "engine/TransferPool.h"
#include "platform/Registry.h"

namespace engine {
namespace {

// When the last job of the run is settled, the servers' speeds measured in it
// are kept for the next run (engine/ServerHealth.h); a store that refuses
// them costs the next run its head start, nothing more.
struct SpeedsKeptAtTheEnd {
  const JobRun& run;
  const TJobToDo& job;
  ~SpeedsKeptAtTheEnd() {
    if (run.Running() != 0 || job.Session == nullptr || !job.Session->Health) return;
    try {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      job.Session->Health->SaveSpeeds(platform::Registry(),
                                      std::chrono::duration_cast<std::chrono::seconds>(now).count());
    } catch (...) {
    }
  }
};

}  // namespace

void JobRun::Begin(TDownloadList* list) {
  outcomes_.assign(list ? list->Jobs.size() : 0, Outcome::Running);
  running_ = outcomes_.size();
  list_ = list;
  next_ = 0;
  starting_ = false;
  stopped_ = false;
  installerStarted_ = false;
  selfUpdated_ = false;
}

std::size_t JobRun::JobsAhead() const { return 16 * static_cast<std::size_t>(std::max(1, MaxTransfers())); }

std::vector<TJobToDo*> JobRun::StartMore() {
  std::vector<TJobToDo*> started;
  if (list_ == nullptr || starting_) return started;
  starting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{starting_};
  const std::size_t ahead = JobsAhead();
  // Started and unsettled: the Running jobs that are not waiting for their start.
  const auto inFlight = [&] { return running_ - (list_->Jobs.size() - next_); };
  // After the first starts, jobs start in batches once half the window is
  // free: a transfer handed to an idle pool must wake a thread, and one wake
  // per thread and batch costs the GUI thread far less than one per file.
  if (next_ > 0 && inFlight() > ahead / 2) return started;
  // The batch's transfers reach the pool together when it ends (on the way
  // out of a raising start too).
  const TransferBatch batch;
  while (next_ < list_->Jobs.size() && !stopped_ && !installerStarted_ && inFlight() < ahead) {
    TJobToDo& job = *list_->Jobs[next_++];
    try {
      job.Start();
    } catch (...) {
      stopped_ = true;
      throw;
    }
    Note(job);
    started.push_back(&job);
  }
  return started;
}

void JobRun::Note(const TJobToDo& job) {
  if (job.Outcome == InstallOutcome::InstallerStarted) installerStarted_ = true;
  if (job.Outcome == InstallOutcome::SelfUpdated) selfUpdated_ = true;
}

void JobRun::Set(std::size_t index, Outcome outcome) {
  if (outcomes_[index] == Outcome::Running) --running_;
  if (outcome == Outcome::Running) ++running_;
  outcomes_[index] = outcome;
}

JobRun::Step JobRun::JobDone(TJobToDo& job, const std::function<void(TJobToDo&, bool)>& afterInstall) {
  const SpeedsKeptAtTheEnd keepSpeeds{*this, job};
  Step step;
  const auto index = static_cast<std::size_t>(job.Index);
  // The settled job makes room for the next start (not while a start sent
  // this message, nor once an installer took over or the job gave up).
  const auto startMore = [&] {
    if (job.GaveUp || installerStarted_) return;
    try {
      step.Started = StartMore();
    } catch (const std::exception& e) {
      step.StartError = e.what();
    } catch (...) {
      step.StartError = "Unknown error";
    }
  };
  if (job.Installed) {
    Set(index, Outcome::Finished);
    startMore();
    return step;
  }
  const bool installed = job.Install();
  // A job's transfer is over once it is installed (a new start makes a new
  // one): what the transfer used goes now, not with the job list at the end.
  job.Downloader = KeepResultsOnly(std::move(job.Downloader));
  Note(job);
  if (afterInstall) afterInstall(job, installed);
  if (!installed && job.Resumed && !job.GaveUp) {
    Set(index, Outcome::Running);
    step.InstallError = job.ErrorText;  // the new start clears it
    try {
      job.Start();
      Note(job);
      step.Restarted = true;
      return step;
    } catch (const std::exception& e) {
      // The new start looked at the disk and failed there: the job is over.
      job.ErrorText = e.what();
    } catch (...) {
      job.ErrorText = "Unknown error";
    }
    Set(index, Outcome::Failed);
  } else if (job.Installed || (installed && !installerStarted_)) {
    // Installed, or the downloader's own program file left in the download
    // folder for the launcher: nothing more to do for it in this run.
    Set(index, Outcome::Finished);
  } else if (!installed) {
    Set(index, Outcome::Failed);
  }
  // Otherwise an installer program has taken over and the program is ending.
  startMore();
  return step;
}

void JobRun::StopWaiting(TDownloadList& list) {
  stopped_ = true;
  for (std::size_t i = 0; i < list.Jobs.size(); ++i) {
    TJobToDo& job = *list.Jobs[i];
    const bool unstarted = &list == list_ && i >= next_;
    if (outcomes_[i] == Outcome::Running && (unstarted || (job.Downloader && job.Downloader->Withdraw()))) {
      Set(i, Outcome::Failed);
      addToLog("Not started: " + job.TempFile);
    }
  }
}

bool JobRun::AllFinished(const TDownloadList& list) const {
  for (std::size_t i = 0; i < list.Jobs.size(); ++i) {
    // A job handed over (the downloader's own program file left in the download
    // folder) needs nothing more in this run, although it is not Installed.
    if (!list.Jobs[i]->Installed && outcomes_[i] != Outcome::Finished) return false;
  }
  return true;
}

const TJobToDo* JobRun::FirstFailureWhenOnlyFailuresRemain(const TDownloadList& list) const {
  const TJobToDo* firstFailed = nullptr;
  for (std::size_t i = 0; i < list.Jobs.size(); ++i) {
    const TJobToDo& job = *list.Jobs[i];
    if (job.Installed || outcomes_[i] == Outcome::Finished) continue;
    if (outcomes_[i] != Outcome::Failed) return nullptr;  // still running
    if (!firstFailed) firstFailed = &job;
  }
  return firstFailed;
}

}  // namespace engine
