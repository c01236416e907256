// The fixture of the downloader window's headless tests: the window on the
// headless backend (the derived fixture creates it into form_), a temporary
// game folder as the current folder, LOCALAPPDATA in a temporary folder, and
// the log started afresh before each test and after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "downloader/DownloaderUI.h"
#include "engine/Log.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "ui/Application.h"
#include "ui/headless/HeadlessBackend.h"

namespace dltest {

class HeadlessWindowTest : public ::testing::Test {
 protected:
  HeadlessWindowTest() : env_("LOCALAPPDATA", appData_.Path()), cwd_(game_.Path()) {}

  void SetUp() override { engine::ResetLogForTesting(); }
  void TearDown() override {
    app_.reset();
    engine::ResetLogForTesting();
  }

  testsupport::TempDir appData_;
  testsupport::TempDir game_;
  testsupport::ScopedEnv env_;
  testsupport::ScopedCurrentDirectory cwd_;
  ui::HeadlessBackend backend_;
  std::unique_ptr<ui::Application> app_;
  downloader::TfrmDownloader* form_ = nullptr;
};

}  // namespace dltest
