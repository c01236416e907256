// StartFileTransfer: the one place where the bytes of a file of the update are
// asked for. A job (TJobToDo::Start) that needs its download calls it; what it
// returns is the job's worker, which reports MSG_JOB_DONE (and the stream
// messages) to the session's window as its last act.
//
// Today one GET from the server the check chose (the job's URL). A transfer by
// content-defined chunks, or one that moves along the session's ordered server
// list (SessionState::Servers) when one fails, is put in here; the job, the
// session and the windows stay as they are.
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
