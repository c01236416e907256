// StartFileTransfer: the one place where the bytes of a file of the update are
// asked for. A job (TJobToDo::Start) that needs its download calls it; what it
// returns is the job's worker, which reports MSG_JOB_DONE (and the stream
// messages) to the session's window as its last act.
//
// The job's URL names the preferred server; with several usable servers
// (SessionState::Health) the transfer moves along them in order when one
// fails, resuming there with a Range (engine/DownloaderThread.h). A transfer
// by content-defined chunks is put in here too; the job, the session and the
// windows stay as they are.
//
// GUI thread (the job's).
#pragma once

#include <memory>

namespace engine {

class TDownloader;
class TJobToDo;
struct SessionState;

// Makes and starts the worker for the job's download at its TempFile (resumed
// from the bytes already there). `state`: the job's session.
std::unique_ptr<TDownloader> StartFileTransfer(const TJobToDo& job, const SessionState& state);

}  // namespace engine
