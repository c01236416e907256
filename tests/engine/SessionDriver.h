// Drives an update session's jobs the way the downloader program does, without
// a window: registers a handle, makes it NotifyWindowHandle, and hands each job
// message to the session:
//   MSG_JOB_DONE         the session's job life cycle (engine/JobRun.h):
//                        install, start again, outcome; after an install the
//                        driver does what the program does with its outcome
//                        (engine::WhatFollows: the launcher through the shell,
//                        the end through engine::App(), both doubles here).
//   MSG_STREAM_PROGRESS  the job's Downloaded := LParam (signed 32-bit) x 1024.
//   MSG_STREAM_COMPLETE  the job's Downloaded := its Size.
// The loop dispatches posted messages one at a time (waiting without spinning)
// and stops after the message at hand once the application was asked to end,
// as the real message loop does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/UpdateSession.h"
#include "platform/WindowMessages.h"
#include "tests/engine/EngineFixtures.h"

namespace enginetest {

class SessionDriver {
 public:
  // app: the double installed as the application, to see a request to end.
  SessionDriver(engine::TDownloadList& list, const doubles::FakeApp& app);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  platform::WindowHandle Handle() const { return handle_; }
  engine::UpdateSession& Session() { return *session_; }

  // The session's StartJobs on the list (its result is kept in NothingToDo;
  // what a job's start installed is acted on), then Pump until every job is
  // Installed (each settled job starting the next).
  // True when they all are.
  bool Run(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // StartJobs alone, acting on what the starts installed; its result.
  bool Start();

  // Dispatches posted messages until done() holds, the application was asked
  // to end (see StopWhenAppEnds), or the bound has passed. True when done() holds at the end.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds bound);

  bool AllInstalled() const;
  int Count(std::uint32_t msg) const;
  int Count(std::uint32_t msg, std::int64_t wParam) const;

  // Stop pumping once the application was asked to end (as the real loop does).
  bool StopWhenAppEnds = true;
  bool NothingToDo = false;
  std::vector<platform::WindowMessage> Messages;  // every message handled, sent ones included
  std::vector<int> Restarts;                      // indexes of jobs started again
  std::vector<std::string> StartErrors;           // what starts made by settled jobs raised

 private:
  void OnMessage(const platform::WindowMessage& m);
  void ActOn(const engine::TJobToDo& job);

  engine::TDownloadList& list_;
  const doubles::FakeApp& app_;
  platform::WindowHandle handle_ = 0;
  std::unique_ptr<engine::UpdateSession> session_;
};

}  // namespace enginetest
