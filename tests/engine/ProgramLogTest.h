// The fixture of tests that read the program's log: the test runs as the
// program of the given name (the command line the log takes its name from),
// with the log started afresh before each test and after it. The derived
// fixture points LOCALAPPDATA at a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/EngineState.h"
#include "engine/Log.h"

namespace enginetest {

class ProgramLogTest : public ::testing::Test {
 protected:
  explicit ProgramLogTest(std::string program) : program_(std::move(program)) {}

  void SetUp() override {
    std::vector<char> arg0(program_.begin(), program_.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    engine::SetCommandLine(1, argv);
    engine::ResetLogForTesting();
  }
  void TearDown() override { engine::ResetLogForTesting(); }

 private:
  std::string program_;
};

}  // namespace enginetest
