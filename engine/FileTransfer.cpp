#include "engine/FileTransfer.h"

#include "engine/DownloaderThread.h"
#include "engine/SessionState.h"
#include "platform/FileSystem.h"

namespace engine {

std::unique_ptr<TDownloader> StartFileTransfer(const TJobToDo& job, const SessionState& state) {
  auto worker = std::make_unique<TDownloader>(job.URL, job.Index, MSG_JOB_DONE, state.NotifyWindow, job.TempFile,
                                              job.Size);
  // A file the player has is pushed to the disk before it is replaced by the
  // download; a missing one costs no flush (a crash leaves nothing to lose).
  worker->FlushWhenDone = platform::FileExists(job.FileName);
  worker->WantSHA256 = !job.SHA256.empty();
  // Several servers: the transfer moves along the session's list when one
  // fails (a lone server keeps its own retry bounds on the job's URL).
  if (state.Health && state.Health->Count() > 1) {
    const int server = state.Health->ServerOfURL(job.URL);
    if (server >= 0) {
      worker->Health = state.Health;
      worker->ServerPath = job.URL.substr(state.Health->Base(server).size());
    }
  }
  worker->Start();
  return worker;
}

}  // namespace engine
