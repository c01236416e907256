/*
 * Connects an update session to a registered message handler, so that a test can run download jobs
 * by pumping posted messages. Construction sets up the handle and session, Start launches jobs,
 * and Pump dispatches messages that reach OnMessage. There each one is recorded, then applied to
 * the job its wParam indexes; a finished job can start others, whose messages keep the loop going.
 */
#include "tests/engine/SessionDriver.h"

#include "engine/AppControl.h"
#include "engine/EngineState.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"

namespace enginetest {

SessionDriver::SessionDriver(engine::TDownloadList& list, const doubles::FakeApp& app) : list_(list), app_(app) {
  handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) { OnMessage(m); });
  engine::NotifyWindowHandle = handle_;
  session_ = std::make_unique<engine::UpdateSession>(handle_);
  session_->Jobs().Begin(&list_);
}

// The handler captures this, so it is unregistered while the session and lists still exist. The
// global handle is cleared only if it is still this driver's.
SessionDriver::~SessionDriver() {
  platform::UnregisterWindow(handle_);
  if (engine::NotifyWindowHandle == handle_) engine::NotifyWindowHandle = 0;
}

bool SessionDriver::Start() {
  NothingToDo = session_->StartJobs(list_);
  for (const auto& job : list_.Jobs) ActOn(*job);
  return NothingToDo;
}

bool SessionDriver::Run(std::chrono::milliseconds bound) {
  Start();
  return Pump([this] { return AllInstalled(); }, bound);
}

// done() is tested before the clock, so a condition that already holds succeeds even with a zero
// bound.
bool SessionDriver::Pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && !(StopWhenAppEnds && app_.TerminateRequested())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (platform::WaitForPostedMessage(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      platform::DispatchOnePostedMessage();
    }
  }
  return done();
}

// True for an empty list, so Run then returns without dispatching anything.
bool SessionDriver::AllInstalled() const {
  for (const auto& job : list_.Jobs) {
    if (!job->Installed) return false;
  }
  return true;
}

int SessionDriver::Count(std::uint32_t msg) const {
  int n = 0;
  for (const auto& m : Messages) n += m.Msg == msg ? 1 : 0;
  return n;
}

int SessionDriver::Count(std::uint32_t msg, std::int64_t wParam) const {
  int n = 0;
  for (const auto& m : Messages) n += (m.Msg == msg && m.wParam == wParam) ? 1 : 0;
  return n;
}

void SessionDriver::ActOn(const engine::TJobToDo& job) {
  const engine::AfterInstall next = engine::WhatFollows(job.Outcome);
  if (next.StartLauncher)
    platform::TheShell().Execute(platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open);
  if (next.EndProgram) engine::App().Terminate();
}

void SessionDriver::OnMessage(const platform::WindowMessage& m) {
  Messages.push_back(m);
  // Messages outside the list stay recorded but touch no job: with 3 jobs, wParam -1 or 3 stops
  // here.
  if (m.wParam < 0 || m.wParam >= static_cast<std::int64_t>(list_.Jobs.size())) return;
  engine::TJobToDo& job = *list_.Jobs[static_cast<std::size_t>(m.wParam)];
  switch (m.Msg) {
    case engine::MSG_JOB_DONE: {
      const engine::JobRun::Step step = session_->Jobs().JobDone(job,
                                                                 [this](engine::TJobToDo& done, bool) { ActOn(done); });
      if (step.Restarted) {
        Restarts.push_back(job.Index);
        ActOn(job);
      }
      for (engine::TJobToDo* started : step.Started) ActOn(*started);
      if (!step.StartError.empty()) StartErrors.push_back(step.StartError);
      break;
    }
    case engine::MSG_STREAM_PROGRESS:
      // Widened before multiplying, so 3000000 gives 3072000000 without overflow; a low half of
      // 0xFFFFFFFF gives -1024.
      job.Downloaded = static_cast<std::int64_t>(static_cast<std::int32_t>(m.lParam)) * 1024;
      break;
    case engine::MSG_STREAM_COMPLETE: job.Downloaded = job.Size; break;
    default: break;
  }
}

}  // namespace enginetest
