/*
 * Keeps one process-wide reporter behind a mutex and passes each problem message to it, or to
 * standard error when none is set.
 */
#include "platform/RegistryReporter.h"

#include <cstdio>
#include <mutex>

#include "platform/Registry.h"

namespace platform {
namespace {

std::mutex reporterLock;
RegistryReporter& installedReporter() {
  static RegistryReporter reporter;
  return reporter;
}

}  // namespace

void SetRegistryReporter(RegistryReporter reporter) {
  std::lock_guard<std::mutex> lock(reporterLock);
  installedReporter() = std::move(reporter);
}

void ReportRegistryProblem(const std::string& message) {
  // Works on a copy made under the lock, so the reporter runs unlocked and may itself call
  // SetRegistryReporter without deadlock.
  RegistryReporter reporter;
  {
    std::lock_guard<std::mutex> lock(reporterLock);
    reporter = installedReporter();
  }
  if (reporter) {
    reporter(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace platform
