// SessionState: what one update knows while it runs, beside its job list: where
// its files come from, how it checks, where its jobs report, what its check
// learnt and how its installs ended. Each update session (engine/UpdateSession.h)
// has its own, so two sessions in one process do not see each other.
//
// ProcessSession() is the process's own: what the engine uses where no session
// gives its state (proceedXML called by itself, jobs made by hand). The engine
// names of old (DistributionURL, IsDownloaderProcess, InstallerStarted,
// DownloaderUpdated, NotifyWindowHandle in engine/EngineState.h; LastCheck()
// and VerifyAll() in engine/UpdateCheck.h) are its fields.
//
// Plain data: one thread at a time (the GUI thread, or the check thread while
// the session's check runs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/ServerHealth.h"
#include "engine/UpdateCheck.h"
#include "platform/WindowMessages.h"

namespace engine {

struct SessionState {
  // The download server's folder: the manifest's first usable server (the
  // preferred one), else the distribution root's "/distribution/".
  std::string DistributionURL;
  // The manifest's servers in its order (one of them is DistributionURL).
  std::vector<std::string> Servers;
  // What this run learns of the usable servers, in the manifest's order
  // (DistributionURL alone without a list); made by the check, shared by the
  // jobs' transfers, which move along it when a server fails.
  std::shared_ptr<ServerHealth> Health;
  bool VerifyAll = false;                   // every listed file is read ("/verify")
  bool IsDownloader = false;                // the downloader runs the update (not the launcher's check)
  platform::WindowHandle NotifyWindow = 0;  // where the jobs' workers report
  bool InstallerStarted = false;
  bool DownloaderUpdated = false;
  CheckSummary Check;  // what the last check learnt
};

SessionState& ProcessSession();

}  // namespace engine
