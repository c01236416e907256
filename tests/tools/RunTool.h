// A tool run to its end for a test: from the test's own folder and with its
// environment, stdout and stderr together in Out, killed after 60 s.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ProgramRunner.h"

namespace toolstest {

inline testsupport::ProgramResult RunToEnd(const std::vector<std::string>& argv) {
  testsupport::ProgramRequest request;
  request.Argv = argv;
  request.MergeOutput = true;
  request.Limit = std::chrono::seconds(60);
  return testsupport::RunProgram(request);
}

}  // namespace toolstest
