// The fixture of the downloader's end-to-end tests: the built program run to its
// end in terminal mode, in a temporary game folder, with its per-user folders
// (LOCALAPPDATA, XDG_CONFIG_HOME) in a temporary one, no display and no
// scripted answer from the test's own environment.
//
//   class MyCase : public dltest::DownloaderProgramTest {};
//   TEST_F(MyCase, X) {
//     WriteStubs();
//     testsupport::ProgramRequest request = Request(nginx.URL(""), {"/verify"});
//     const testsupport::ProgramResult result = RunToEnd(request);
//   }
//
// The test program defines VELMORAN_DOWNLOADER_PROGRAM (the built downloader).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/downloader/ProgramLog.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TempDir.h"

namespace dltest {

class DownloaderProgramTest : public ::testing::Test {
 protected:
  // Stand-ins for the launcher and the game: each appends its name to started.txt.
  void WriteStubs() const {
    for (const char* program : {"VelmoranLauncher.exe", "go.exe"}) {
      const std::string name = platform::ExecutableName(program);
      game_.Write(name, "#!/bin/sh\necho " + name + " >> \"$(dirname \"$0\")/started.txt\"\n");
      std::filesystem::permissions(game_.Path(name), std::filesystem::perms::owner_all);
    }
  }

  // The downloader with `args`, its distribution server at `root`.
  testsupport::ProgramRequest Request(const std::string& root, const std::vector<std::string>& args = {}) const {
    testsupport::ProgramRequest request;
    request.Argv = {VELMORAN_DOWNLOADER_PROGRAM};
    request.Argv.insert(request.Argv.end(), args.begin(), args.end());
    request.Folder = game_.Path();
    request.Env = {{"VELMORAN_UI", "terminal"},
                   {"VELMORAN_DISTRIBUTION_ROOT", root},
                   {"LOCALAPPDATA", appData_.Path()},
                   // the registry: no debug switch from the user's, the accepted manifest version kept here
                   {"XDG_CONFIG_HOME", appData_.Path("config")},
                   {"VELMORAN_ANSWER", std::nullopt},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}};
    request.Limit = std::chrono::seconds(120);
    return request;
  }

  // Runs the request; a run killed at its time limit fails the test.
  static testsupport::ProgramResult RunToEnd(const testsupport::ProgramRequest& request) {
    testsupport::ProgramResult result = testsupport::RunProgram(request);
    EXPECT_FALSE(result.TimedOut) << "stdout:\n" << result.Out << "\nstderr:\n" << result.Err;
    return result;
  }

  std::string Installed(const std::string& path) const { return testsupport::ReadFileBytes(game_.Path(path)); }
  // The partial file of a download in progress.
  std::string Partial(const std::string& path) const { return game_.Path("download/" + path + ".download"); }
  // The program's log, as messages without their time stamps.
  std::vector<std::string> Log() const {
    return LogMessages(appData_.Path(), platform::ExecutableName("VelmoranDownloader.exe"));
  }

  testsupport::TempDir game_;
  testsupport::TempDir appData_;
};

}  // namespace dltest
