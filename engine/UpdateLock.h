// One update at a time on a game folder.
//
// Two downloaders on one folder (a double click, the launcher started twice)
// would fetch into the same partial files and rename over each other's
// installs. The downloader therefore holds an exclusive lock on the game
// folder for its whole update: the lock file ".velmoran-update.lock" in the
// game folder, locked with flock / LockFileEx through the folder's handle (a
// link in its place is refused, never followed). The lock goes with the
// process, also when it is killed. A second downloader finds it Busy, shows
// kWaitingForOtherUpdate and tries again until it gets the lock; its own
// check then finds what the first one left to do (usually nothing).
//
// GUI thread only.
#pragma once

#include <memory>

#include "platform/GameFolder.h"

namespace engine {

inline constexpr char kUpdateLockFile[] = ".velmoran-update.lock";
inline constexpr char kWaitingForOtherUpdate[] = "Waiting for the other update of this game to finish";

// The lock of the game folder (the current directory) when it is free now;
// otherwise nullptr and `result` says why: Busy (another update runs), Link or
// Failed (its message names the lock file; logged).
std::unique_ptr<platform::FolderLock> TryTakeUpdateLock(platform::BelowResult& result);

}  // namespace engine
