#include "platform/GameFolder.h"

namespace platform {

std::string GameFolder::FullPath(const std::string& relative) const {
  return path_ + kPathSeparator + ToNativePath(relative);
}

}  // namespace platform
