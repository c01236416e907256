/*
 * Makes a single attempt at the folder lock and turns a refusal or a std::exception into nullptr
 * plus a filled result, leaving any retry to the caller.
 */
#include "engine/UpdateLock.h"

#include <exception>

#include "engine/Paths.h"

namespace engine {

std::unique_ptr<platform::FolderLock> TryTakeUpdateLock(platform::BelowResult& result) {
  try {
    std::unique_ptr<platform::FolderLock> lock = TheGameFolder().TryLock(kUpdateLockFile, result);
    // Busy is the normal answer while another update runs, so a caller that keeps retrying does
    // not report it each time.
    if (!lock && result.Error != platform::BelowError::Busy)
      ReportBelowFailure("The update lock was not taken", result);
    return lock;
  } catch (const std::exception& e) {
    result = {platform::BelowError::Failed, e.what()};
    ReportBelowFailure("The update lock was not taken", result);
    return nullptr;
  }
}

}  // namespace engine
