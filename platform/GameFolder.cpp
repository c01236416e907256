/*
 * Joins relative paths onto the game folder and cuts them into checked segments, working on the
 * text alone without asking the system anything.
 */
#include "platform/GameFolder.h"

namespace platform {

std::string GameFolder::FullPath(const std::string& relative) const {
  return path_ + kPathSeparator + ToNativePath(relative);
}

bool SplitRelativePath(const std::string& relative, std::vector<std::string>& parts) {
  parts.clear();
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return false;
  if (relative.size() >= 2 && relative[1] == ':') return false;
  std::string part;
  // Runs one step past the last character, so that a final segment with no separator after it is
  // checked and stored too.
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += relative[i];
    }
  }
  return !parts.empty();
}

}  // namespace platform
