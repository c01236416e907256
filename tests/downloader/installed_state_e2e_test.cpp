// VelmoranDownloader end to end with the installed-state record: a second
// build reaches a game folder the first one was installed into (same-size
// changes, dropped files, the player's own files), /verify repairs what the
// record cannot see, a wrong file survives a failed download, programs keep
// their execute bit, empty files are made, and the downloader replaces its
// own running program file.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "sha/SHA.h"
#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using dltest::ManifestFile;

class InstalledStateEndToEnd : public dltest::DownloaderProgramTest {
 protected:
  void SetUp() override { WriteStubs(); }

  // Serves the build (files and manifest) as the current one.
  void Serve(const std::vector<ManifestFile>& files) {
    for (const ManifestFile& f : files) nginx_.WriteFile("distribution/" + f.Path, f.Bytes);
    nginx_.WriteFile("distribution/public.xml", dltest::Manifest(files));
  }

  // Runs the program (the built downloader unless given) in the game folder;
  // returns its output and the requests it made besides the manifest.
  struct Outcome {
    testsupport::ProgramResult Result;
    std::vector<std::string> Fetched;
  };
  Outcome Run(std::vector<std::string> args = {}, std::string program = VELMORAN_DOWNLOADER_PROGRAM) {
    const std::size_t before = nginx_.AccessLog().size();
    testsupport::ProgramRequest request = Request(nginx_.URL(""), args);
    request.Argv[0] = program;
    Outcome outcome{RunToEnd(request), {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nginx writes its log line after the reply
    const std::vector<std::string> log = nginx_.AccessLog();
    for (std::size_t i = before; i < log.size(); ++i) {
      const std::size_t get = log[i].find("GET /distribution/");
      if (get == std::string::npos || log[i].find("public.xml") != std::string::npos) continue;
      const std::size_t start = get + 18;
      outcome.Fetched.push_back(log[i].substr(start, log[i].find(' ', start) - start));
    }
    // Several transfers run at once: the order of the requests is not the list's.
    std::sort(outcome.Fetched.begin(), outcome.Fetched.end());
    return outcome;
  }

  std::string Read(const std::string& path) const { return testsupport::ReadFileBytes(game_.Path(path)); }
  bool Exists(const std::string& path) const { return fs::exists(game_.Path(path)); }

  testsupport::NginxServer nginx_;
};

const std::vector<ManifestFile> kFirstBuild = {
    {"Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak", dltest::Content(300000, 1)},
    {"Velmoran/Content/Paks/old-dlc.pak", dltest::Content(20000, 2)},
    {"Velmoran/Binaries/Linux/run.sh", "#!/bin/sh\necho v1\n", "", true},
    {"Velmoran/Config/DefaultGame.ini", "[Game]\nVersion=1\n"},
};

// After "Done" the record says the installation is complete for the manifest
// the downloader accepted (what lets the launcher offer "Play" without the
// server); a build still being fetched is recorded as pending.
TEST_F(InstalledStateEndToEnd, TheRecordSaysForWhichManifestTheInstallIsComplete) {
  Serve(kFirstBuild);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  // The record's second line (engine/InstalledState.h).
  auto accepted = [&] {
    const std::string record = Read(".velmoran-installed");
    const std::size_t second = record.find('\n') + 1;
    return record.substr(second, record.find('\n', second) - second);
  };
  EXPECT_EQ(accepted(), "accepted " + sha::SHA1Hex(dltest::Manifest(kFirstBuild)) + " complete");

  // The next build, whose one new file the server cannot give.
  std::vector<ManifestFile> second = kFirstBuild;
  second.push_back({"Velmoran/Content/Paks/new.pak", dltest::Content(5000, 3)});
  nginx_.WriteFile("distribution/public.xml", dltest::Manifest(second));
  EXPECT_NE(Run().Result.ExitCode, 0);
  EXPECT_EQ(accepted(), "accepted " + sha::SHA1Hex(dltest::Manifest(second)) + " pending");
}

TEST_F(InstalledStateEndToEnd, ASecondBuildReachesThePlayerExactly) {
  Serve(kFirstBuild);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  EXPECT_TRUE(platform::IsExecutable(game_.Path("Velmoran/Binaries/Linux/run.sh"))) << "listed as a program";
  EXPECT_FALSE(platform::IsExecutable(game_.Path("Velmoran/Config/DefaultGame.ini")));
  game_.Write("Velmoran/Saved/SaveGames/slot1.sav", "the player's save");
  game_.Write("Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini", "[ScalabilityGroups]\n");

  // Same size, other bytes: the pak and the start script; the DLC is dropped;
  // an empty file is new.
  std::vector<ManifestFile> second = {
      {kFirstBuild[0].Path, dltest::Content(300000, 9)},
      {kFirstBuild[2].Path, "#!/bin/sh\necho v2\n", "", true},
      kFirstBuild[3],
      {"Velmoran/Content/Movies/placeholder.txt", ""},
  };
  Serve(second);
  const Outcome update = Run();
  EXPECT_EQ(update.Result.ExitCode, 0) << update.Result.Out << update.Result.Err;
  EXPECT_EQ(update.Fetched, (std::vector<std::string>{"Velmoran/Binaries/Linux/run.sh",
                                                      "Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak"}))
      << "only the changed files";
  for (const ManifestFile& f : second) EXPECT_TRUE(Read(f.Path) == f.Bytes) << f.Path;
  EXPECT_TRUE(Exists("Velmoran/Content/Movies/placeholder.txt"));
  EXPECT_TRUE(platform::IsExecutable(game_.Path("Velmoran/Binaries/Linux/run.sh")));
  EXPECT_FALSE(Exists("Velmoran/Content/Paks/old-dlc.pak")) << "dropped by the build, installed by us";
  EXPECT_EQ(Read("Velmoran/Saved/SaveGames/slot1.sav"), "the player's save");
  EXPECT_EQ(Read("Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini"), "[ScalabilityGroups]\n");

  const Outcome again = Run();
  EXPECT_TRUE(again.Fetched.empty());
}

TEST_F(InstalledStateEndToEnd, VerifyRepairsSameSizeDamageAndFetchesOnlyThatFile) {
  Serve(kFirstBuild);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  // Damage that keeps size and time: invisible to the record.
  const std::string pak = game_.Path(kFirstBuild[0].Path);
  const auto time = fs::last_write_time(pak);
  std::string bytes = Read(kFirstBuild[0].Path);
  bytes[1000] = static_cast<char>(~bytes[1000]);
  game_.Write(kFirstBuild[0].Path, bytes);
  fs::last_write_time(pak, time);
  EXPECT_TRUE(Run().Fetched.empty()) << "the everyday check trusts the record";

  fs::remove(game_.Path("started.txt"));
  const Outcome verify = Run({"/verify"});
  EXPECT_EQ(verify.Result.ExitCode, 0) << verify.Result.Out << verify.Result.Err;
  EXPECT_EQ(verify.Fetched, std::vector<std::string>{kFirstBuild[0].Path});
  EXPECT_TRUE(Read(kFirstBuild[0].Path) == kFirstBuild[0].Bytes);
  const std::vector<std::string> out = dltest::Lines(verify.Result.Out);
  EXPECT_TRUE(dltest::Contains(out, "Verified 4 files (0 MiB): 1 damaged, 0 missing")) << verify.Result.Out;
  EXPECT_TRUE(dltest::Contains(out, "Repaired 1 of 1 files")) << verify.Result.Out;
  EXPECT_EQ(out.back(), "Done");
}

TEST_F(InstalledStateEndToEnd, AWrongFileStaysWhenItsDownloadFails) {
  const ManifestFile pak{"Velmoran/Content/Paks/big.pak", dltest::Content(50000, 3)};
  nginx_.WriteFile("distribution/public.xml", dltest::Manifest({pak}));  // the file itself is missing: 404
  game_.Write(pak.Path, "the old build's pak");
  const Outcome run = Run();
  EXPECT_EQ(run.Result.ExitCode, 1) << run.Result.Out;
  EXPECT_EQ(Read(pak.Path), "the old build's pak");
}

TEST_F(InstalledStateEndToEnd, TheDownloaderReplacesItsOwnRunningProgramAndRunsAgain) {
  // The program under test runs from the game folder, as installed.
  const std::string name = platform::ExecutableName("VelmoranDownloader.exe");
  const std::string installed = game_.Path(name);
  fs::copy_file(VELMORAN_DOWNLOADER_PROGRAM, installed);
  // Its successor: the same program with bytes after its end (still runs).
  const std::string next = testsupport::ReadFileBytes(VELMORAN_DOWNLOADER_PROGRAM) + "next build";
  Serve({{name, next}, {"readme.txt", "v2"}});

  const Outcome update = Run({}, installed);
  EXPECT_EQ(update.Result.ExitCode, 0) << update.Result.Out << update.Result.Err;
  EXPECT_TRUE(Read(name) == next) << "one rename put the new program in place";
  EXPECT_TRUE(platform::IsExecutable(installed));
  EXPECT_FALSE(Exists("download/" + name + ".download"));

  const Outcome again = Run({}, installed);
  EXPECT_EQ(again.Result.ExitCode, 0) << again.Result.Out << again.Result.Err;
  EXPECT_TRUE(again.Fetched.empty()) << "the new program runs and finds everything current";
}

}  // namespace
