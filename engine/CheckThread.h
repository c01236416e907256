// CheckThread: the manifest check (engine/UpdatePlan.h: the manifest against
// the disk and the installed-state record) on a thread of its own, so that reading a
// whole build never holds the GUI thread: the window keeps painting, the
// terminal keeps printing its status, Pause and Close keep working.
//
// Threads: Start, Running, Finish and Stop belong to the GUI thread; Progress
// may be read from any thread. While the check runs it owns the engine's check
// state (the installed-state record, the last check's summary, the game
// folder's handle): the GUI thread leaves them alone until the done message.
//
// Failure: the parse raises in Start, on the GUI thread, as the XML reader
// raises; anything that ends the check on its thread is raised again by
// Finish. Stop (or the program's shutdown) ends the hashing at its next block;
// a check stopped so records nothing it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "engine/DownloaderThread.h"
#include "engine/ParsedManifest.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdatePlan.h"
#include "platform/WindowMessages.h"

namespace engine {

struct SessionState;

class CheckThread {
 public:
  CheckThread() = default;
  // Stops the check and waits for its thread.
  ~CheckThread();
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;

  // Parses the (trusted) manifest into its typed form (the XML tree is gone
  // before the thread starts), then checks it on the thread, whose last act
  // posts (doneMessage, kCheckDoneId, 0) to window. Not while a check runs.
  // state: the session's, used by the check until the done message.
  void Start(const std::string& manifest, SessionState& state, platform::WindowHandle window,
             std::uint32_t doneMessage);
  // From Start until Finish.
  bool Running() const { return worker_.joinable(); }
  // On the done message: waits for the thread and returns the check's job
  // list, or raises what ended the check.
  std::unique_ptr<TDownloadList> Finish();
  // The plan of the last check that ended without an error.
  const UpdatePlan& Plan() const { return plan_; }
  // The reads end at their next block; Finish then raises ReadStopped.
  void Stop() { progress_.Stop = true; }

  const CheckProgress& Progress() const { return progress_; }
  // When the running check began (steady clock).
  std::chrono::steady_clock::time_point Began() const { return began_; }

 private:
  CheckProgress progress_;
  ParsedManifest manifest_;
  CheckResult result_;
  UpdatePlan plan_;
  std::exception_ptr error_;
  std::chrono::steady_clock::time_point began_{};
  std::thread worker_;
};

}  // namespace engine
