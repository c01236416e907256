// StartFileTransfer: the one place where the bytes of a file of the update are
// asked for. A job (TJobToDo::Start) that needs its download calls it; what it
// returns is the job's worker, which reports MSG_JOB_DONE (and the stream
// messages) to the session's window as its last act.
//
// A part with a chunk list ("chunks") whose file the player has in some
// version (the installed file, or the partial file of an earlier run) is built
// from chunks (engine/ChunkedTransfer.h): the player's chunks copied, the
// others fetched from the preferred server (its "chunks/" folder), the list
// fetched first and checked against the signed digest; a list that cannot be
// used falls back to the whole file. Any other file is one GET of the whole
// file (the job's URL, which names the preferred server): a new file costs one
// request, not one per chunk, for the same bytes. With several usable servers
// (SessionState::Health) a whole-file transfer moves along them in order when
// one fails, resuming there with a Range (engine/DownloaderThread.h).
//
// GUI thread (the job's).
#pragma once

#include <memory>

namespace engine {

class FileWorker;
class TJobToDo;
struct SessionState;

// Makes and starts the worker for the job's download at its TempFile (resumed
// from the bytes already there). `state`: the job's session; `installed`: the
// player has a file at the job's place (the caller has just looked).
std::unique_ptr<FileWorker> StartFileTransfer(const TJobToDo& job, const SessionState& state, bool installed);

}  // namespace engine
