// Internal to the platform layer: the stores' side of SetRegistryReporter.
#pragma once

#include <string>

namespace platform {

// Hands one message to the installed reporter (standard error when none).
void ReportRegistryProblem(const std::string& message);

}  // namespace platform
