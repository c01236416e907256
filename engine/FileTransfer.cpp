#include "engine/FileTransfer.h"

#include "engine/ChunkedTransfer.h"
#include "engine/DownloaderThread.h"
#include "engine/Paths.h"
#include "engine/SessionState.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/ChunkList.h"

namespace engine {

namespace {

// The one GET of the whole file, not started. `installed`: the player has the
// file at its place.
std::unique_ptr<TDownloader> MakeWholeFileWorker(const TJobToDo& job, const SessionState& state, bool installed) {
  auto worker = std::make_unique<TDownloader>(job.URL, job.Index, MSG_JOB_DONE, state.NotifyWindow, job.TempFile,
                                              job.Size);
  // A file the player has is pushed to the disk before it is replaced by the
  // download; a missing one costs no flush (a crash leaves nothing to lose).
  worker->FlushWhenDone = installed;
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
  return worker;
}

// A chunk list holds one line of about 75 bytes per chunk; this leaves room
// for chunks far smaller than any the publisher cuts.
std::uint64_t ChunkListBound(std::int64_t fileSize) { return (1ULL << 20) + static_cast<std::uint64_t>(fileSize) / 32; }

}  // namespace

std::unique_ptr<FileWorker> StartFileTransfer(const TJobToDo& job, const SessionState& state, bool installed) {
  // By chunks when the part has a list and the player has some version of the
  // file to take chunks from: the installed one, or the partial file of an
  // earlier run. A file with neither comes whole: one request instead of one
  // per chunk, and the same bytes. The downloader's own program comes whole
  // as well: its self-update (replaced while it runs) keeps its one road.
  const bool chunkable = !job.Chunks.empty() && sha::IsSha256Hex(job.Chunks) && job.Size > 0 &&
                         !platform::SameTextAscii(platform::ExtractFileName(job.FileName), DownloaderProgramFile());
  if (chunkable && (installed || platform::FileExists(job.TempFile))) {
    ChunkedTransferParams params;
    params.ChunkBaseURL = state.DistributionURL;
    if (state.Health && state.Health->Count() > 1 && state.Health->ServerOfURL(state.DistributionURL) >= 0)
      params.Health = state.Health;
    params.NotifyId = job.Index;
    params.DoneMessage = MSG_JOB_DONE;
    params.NotifyWindow = state.NotifyWindow;
    params.SaveAs = job.TempFile;
    params.ListSHA256 = job.Chunks;
    params.Target.fileSize = static_cast<std::uint64_t>(job.Size);  // the list must be of this size
    params.MaxListBytes = ChunkListBound(job.Size);
    params.CurrentFile = installed ? job.FileName : std::string();
    params.FlushWhenDone = installed;
    // The list not usable: the same GET a file without chunks gets.
    params.WholeFileInstead = MakeWholeFileWorker(job, state, installed);
    return StartChunkedTransfer(std::move(params));
  }
  std::unique_ptr<TDownloader> worker = MakeWholeFileWorker(job, state, installed);
  worker->Start();
  return worker;
}

}  // namespace engine
