// The distribution root setting as a list: VELMORAN_DISTRIBUTION_ROOT (the
// build setting, or the environment variable of that name) may name several
// roots separated by ";", tried in that order for the manifest and its
// signature, so one host's outage does not stop every update.
//
// Each item is trimmed of spaces and tabs and loses its trailing "/" (as the
// single root always has); empty items are dropped, so "a;;b;" is "a", "b".
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace engine {

inline constexpr char kDistributionRootSeparator = ';';

std::vector<std::string> SplitDistributionRoots(const std::string& setting);

}  // namespace engine
