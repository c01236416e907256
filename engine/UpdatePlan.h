// The check of a manifest against the game folder: the typed plan it makes and
// the job list that carries it out.
//
// CheckManifest goes through the manifest (engine/ParsedManifest.h) once:
// every listed file is current (the record vouches for it, or its bytes were
// read and match), outdated (present with other content) or missing; then the
// apply step puts in place what needs no transfer (empty files, complete
// verified downloads left by an earlier run, the record) and makes one job per
// part still to fetch. Files the record shows we installed and the build no
// longer lists are removed only after the whole update
// (RemoveFilesNoLongerListed, engine/UpdateCheck.h).
//
// Threads: the update session's check thread (or any one thread while no
// check runs); it uses the engine's check state (the record, LastCheck, the
// game folder). Failure: a manifest that cannot be right gives a job list with
// ErrorText and no jobs; a stopped check raises ReadStopped; what the disk
// raises reaches the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/ParsedManifest.h"

namespace engine {

struct CheckProgress;
struct SessionState;

struct UpdatePlan {
  // Indexes into the manifest's Files(), in its order.
  std::vector<std::uint32_t> Current;
  std::vector<std::uint32_t> Outdated;
  std::vector<std::uint32_t> Missing;
  // Recorded files the build no longer lists (removed after the update).
  std::size_t ToRemove = 0;
  // The listed sizes of the outdated and missing files.
  std::int64_t BytesToFetch = 0;
};

struct CheckResult {
  std::unique_ptr<TDownloadList> Jobs;
  UpdatePlan Plan;
};

// state: the session's (where the files come from, how to check, what the check
// learnt); jobs made here report through it.
CheckResult CheckManifest(const ParsedManifest& manifest, CheckProgress* progress, SessionState& state);

}  // namespace engine
