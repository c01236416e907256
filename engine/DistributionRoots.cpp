// SplitDistributionRoots: the list form of the distribution root setting.
#include "engine/DistributionRoots.h"

namespace engine {

// Cuts the setting at its separators in one pass from left to right, so the roots keep their order
// and a repeated root stays repeated.
std::vector<std::string> SplitDistributionRoots(const std::string& setting) {
  std::vector<std::string> roots;
  std::size_t from = 0;
  while (from <= setting.size()) {
    std::size_t to = setting.find(kDistributionRootSeparator, from);
    if (to == std::string::npos) to = setting.size();
    std::string item = setting.substr(from, to - from);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    // In a blank item first is npos, and substr from there would throw.
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (!item.empty()) roots.push_back(std::move(item));
    // After the last item to is the size, so "a;b" ends with from at 4, past its size of 3, and
    // the loop stops.
    from = to + 1;
  }
  return roots;
}

}  // namespace engine
