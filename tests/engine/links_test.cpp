// Links below the game folder: planted in advance (a link in place of the
// record's temporary file, of the game's start program) and swapped in while
// an operation runs (a folder replaced by a link to an outside folder in a
// loop, for as long as the operation takes: a fault test, nothing is timed).
// Nothing outside the game folder may change, and a refused link ends the run
// with an error naming it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/InstalledState.h"
#include "engine/Paths.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdateLock.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"
#include "sha/SHA.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/support/FaultServer.h"

namespace {

using namespace enginetest;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Swaps `folder` for a link to `target` and back (one atomic exchange each,
// so the folder's name is never missing), in a loop, until stopped.
class Swapper {
 public:
  Swapper(std::string folder, const std::string& target) : folder_(std::move(folder)), link_(folder_ + ".link") {
    fs::create_directory_symlink(target, link_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Swapper() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::unlink(link_.c_str());
  }
  int Swaps() const { return swaps_; }

 private:
  void Run() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0) continue;
      std::this_thread::yield();
      ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
      ++swaps_;
    }
  }
  std::string folder_, link_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::ClearRefusedLinkError();
    outside.Write("victim.txt", "outside");
    ::chmod(outside.Path("victim.txt").c_str(), 0644);
    char a0[] = "VelmoranLauncher";
    char* argv[] = {a0, nullptr};
    engine::SetCommandLine(1, argv);
  }
  void TearDown() override { engine::ClearRefusedLinkError(); }

  // `count` files in game/`folder`, and copies of them (same bytes, same time) outside.
  void FilesInsideAndOutside(const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pak";
      WriteFileBytes(game.Abs(folder + "/" + name), "content " + name);
      outside.Write(name, "content " + name);
      fs::last_write_time(outside.Path(name), fs::last_write_time(game.Abs(folder + "/" + name)));
    }
  }
  int OutsideFiles() const {
    return static_cast<int>(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()));
  }

  GameFolder game;
  EngineDoubles doubles;
  TempDir outside;
};

TEST_F(Links, ThePlantedTemporaryRecordFileIsNotWrittenThrough) {
  fs::create_symlink(outside.Path("victim.txt"), game.Abs(std::string(engine::kInstalledRecordFile) + ".tmp"));
  WriteFileBytes(game.Abs("a.pak"), "a");
  engine::RecordInstalled("a.pak", "", "", false);
  EXPECT_TRUE(engine::Installed().Save());
  EXPECT_EQ(outside.Read("victim.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(game.Abs(engine::kInstalledRecordFile)));
  std::vector<engine::InstalledFile> entries;
  EXPECT_TRUE(engine::InstalledState::Parse(ReadFileBytes(game.Abs(engine::kInstalledRecordFile)), entries));
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(Links, ALinkedRecordIsNeitherReadNorWrittenAndNamed) {
  fs::create_symlink(outside.Path("victim.txt"), game.Abs(engine::kInstalledRecordFile));
  engine::InstalledState record;
  record.Load(game.Abs(engine::kInstalledRecordFile));
  EXPECT_TRUE(record.Entries().empty());
  WriteFileBytes(game.Abs("a.pak"), "a");
  record.Record({"a.pak", 1, 1, "", "", false});
  EXPECT_FALSE(record.Save());
  EXPECT_EQ(outside.Read("victim.txt"), "outside");
  EXPECT_NE(engine::RefusedLinkError().find(engine::kInstalledRecordFile), std::string::npos)
      << engine::RefusedLinkError();
}

TEST_F(Links, PlayRefusesALinkedGameProgram) {
  fs::create_symlink(outside.Path("victim.txt"), game.Abs(platform::ExecutableName("go.exe")));
  EXPECT_TRUE(engine::startGame()) << "the run is over: the program ends it";
  EXPECT_EQ(ModeOf(outside.Path("victim.txt")), 0644u) << "the outside file was made executable";
  EXPECT_TRUE(doubles.shell.Calls().empty()) << "the link was started";
  ASSERT_EQ(doubles.app.Messages().size(), 1u);
  EXPECT_NE(doubles.app.Messages()[0].find(game.Abs("go") + "\" is a link"), std::string::npos)
      << doubles.app.Messages()[0];
  EXPECT_EQ(doubles.app.TerminateCount(), 0) << "nothing in the engine ends the program";
}

TEST_F(Links, PlayStartsARegularGameProgram) {
  WriteFileBytes(game.Abs("go"), "#!/bin/sh\n");
  ::chmod(game.Abs("go").c_str(), 0644);
  engine::startGame();
  EXPECT_EQ(ModeOf(game.Abs("go")), 0755u);
  EXPECT_EQ(doubles.shell.Calls().size(), 1u);
  EXPECT_TRUE(doubles.app.Messages().empty());
}

TEST_F(Links, DeletingTheDownloadFolderNeverReachesOutside) {
  FilesInsideAndOutside("download/sub", 400);
  {
    Swapper swapper(game.Abs("download/sub"), outside.Path());
    engine::DeleteAllFiles("download\\");
  }
  EXPECT_EQ(OutsideFiles(), 401);
  EXPECT_EQ(outside.Read("f0.pak"), "content f0.pak");
}

// The record lists files of an earlier build in "data"; the folder is swapped
// for a link to an outside folder with the same files (same size and time)
// while they are removed.
TEST_F(Links, RemovingDroppedFilesNeverReachesOutside) {
  constexpr int kFiles = 600;
  FilesInsideAndOutside("data", kFiles);
  for (int i = 0; i < kFiles; ++i) engine::RecordInstalled("data/f" + std::to_string(i) + ".pak", "", "", false);
  ASSERT_TRUE(engine::Installed().Save());
  engine::Installed().Load(engine::Installed().FilePath());  // nothing listed by the "next build"
  engine::LastCheck().Complete = true;
  int swaps = 0;
  {
    Swapper swapper(game.Abs("data"), outside.Path());
    engine::RemoveFilesNoLongerListed();
    swapper.Stop();
    swaps = swapper.Swaps();
  }
  engine::LastCheck() = engine::CheckSummary{};
  EXPECT_EQ(OutsideFiles(), kFiles + 1) << "after " << swaps << " swaps";
  for (int i = 0; i < kFiles; i += 97) EXPECT_TRUE(fs::exists(outside.Path("f" + std::to_string(i) + ".pak"))) << i;
}

// Downloaded programs are installed into "bin" (and made executable) while
// "bin" is swapped for a link to an outside folder.
TEST_F(Links, InstallingNeverLandsOutside) {
  constexpr int kJobs = 300;
  fs::create_directory(game.Abs("bin"));
  std::vector<std::unique_ptr<engine::TJobToDo>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    auto job = std::make_unique<engine::TJobToDo>();
    const std::string name = "bin/p" + std::to_string(i);
    job->FileName = platform::ExpandFileName(name);
    job->TempFile = engine::getDownloadFile(name);
    job->Size = 5;
    const std::string bytes = "prog" + std::to_string(i % 10);
    job->SHA1 = sha::SHA1Hex(bytes);  // a program is installed only verified
    WriteFileBytes(job->TempFile, bytes);
    engine::LastCheck().Executable.insert(platform::LowerCaseAscii(job->FileName));
    jobs.push_back(std::move(job));
  }
  {
    Swapper swapper(game.Abs("bin"), outside.Path());
    for (auto& job : jobs) job->Install();
  }
  engine::LastCheck() = engine::CheckSummary{};
  EXPECT_EQ(OutsideFiles(), 1) << "installed programs landed outside";
  EXPECT_EQ(ModeOf(outside.Path("victim.txt")), 0644u);
  // Each one is installed inside, or refused: with the link named, or (when
  // the swap is seen only as a rename that failed, the folder back in place
  // before it could be named) as a file that could not be updated.
  int named = 0;
  for (const auto& job : jobs) {
    if (job->Installed) {
      EXPECT_TRUE(platform::IsExecutable(job->FileName)) << job->FileName;
    } else if (job->ErrorText.find(game.Abs("bin") + "\" is a link") != std::string::npos) {
      ++named;
    } else {
      EXPECT_EQ(job->ErrorText, "Can't update file " + job->FileName);
    }
  }
  if (named > 0) EXPECT_FALSE(engine::RefusedLinkError().empty());
}

TEST_F(Links, ALinkInPlaceOfADroppedFileIsRefusedAndNamed) {
  WriteFileBytes(game.Abs("old.pak"), "old");
  engine::RecordInstalled("old.pak", "", "", false);
  ASSERT_TRUE(engine::Installed().Save());
  engine::Installed().Load(engine::Installed().FilePath());
  fs::remove(game.Abs("old.pak"));
  fs::create_symlink(outside.Path("victim.txt"), game.Abs("old.pak"));
  engine::LastCheck().Complete = true;
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 0);
  engine::LastCheck() = engine::CheckSummary{};
  EXPECT_EQ(outside.Read("victim.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(game.Abs("old.pak")));
  EXPECT_NE(engine::RefusedLinkError().find(game.Abs("old.pak") + "\" is a link"), std::string::npos)
      << engine::RefusedLinkError();
}

TEST_F(Links, TheUpdateLockIsExclusiveAndNeverALink) {
  platform::BelowResult first, second;
  auto lock = engine::TryTakeUpdateLock(first);
  ASSERT_TRUE(lock) << first.Message;
  // A second program on the same folder (a second open file: flock does not
  // tell processes from descriptors).
  auto other = platform::GameFolder::Open(game.Path().string());
  EXPECT_FALSE(other->TryLock(engine::kUpdateLockFile, second));
  EXPECT_EQ(second.Error, platform::BelowError::Busy);
  lock.reset();
  fs::remove(game.Abs(engine::kUpdateLockFile));
  fs::create_symlink(outside.Path("victim.txt"), game.Abs(engine::kUpdateLockFile));
  EXPECT_FALSE(engine::TryTakeUpdateLock(first));
  EXPECT_EQ(first.Error, platform::BelowError::Link);
  EXPECT_NE(engine::RefusedLinkError().find(engine::kUpdateLockFile), std::string::npos);
}

// A transfer writes its file through the game folder's handle: a link planted
// at the partial download (which a resume would append to) or in place of a
// folder of the download folder (where a new file would be made) is refused
// and named, and nothing outside changes.
TEST_F(Links, ATransferNeverWritesThroughAPlantedLink) {
  struct Case {
    const char* name;
    std::string saveAs;  // relative to the game folder
    std::function<void()> plant;
  };
  const std::string victim = outside.Path("victim.txt");
  const std::vector<Case> cases = {
      {"partial file", "download/a.pak.download",
       [&] {
         fs::create_directories(game.Abs("download"));
         fs::create_symlink(victim, game.Abs("download/a.pak.download"));
       }},
      {"folder", "download/sub/b.pak.download",
       [&] {
         fs::create_directories(game.Abs("download"));
         fs::create_directory_symlink(outside.Path(), game.Abs("download/sub"));
       }},
  };
  testsupport::FaultServer server;
  server.SetDefault(testsupport::Reply::Http(200, "OK", std::string(4000, 'x')));
  for (const Case& c : cases) {
    engine::ClearRefusedLinkError();
    fs::remove_all(game.Abs("download"));
    c.plant();
    bool done = false;
    platform::LParam failed = 0;
    const platform::WindowHandle window = platform::RegisterWindow([&](const platform::WindowMessage& m) {
      if (m.Msg != engine::MSG_JOB_DONE) return;
      done = true;
      failed = m.lParam;
    });
    engine::TDownloader worker(server.URL("/a.pak"), 1, engine::MSG_JOB_DONE, window, game.Abs(c.saveAs), 4000);
    worker.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (platform::WaitForPostedMessage(std::chrono::milliseconds(100))) platform::DispatchOnePostedMessage();
    }
    platform::UnregisterWindow(window);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(failed, 1) << c.name;
    EXPECT_NE(worker.ErrorText.find("is a link"), std::string::npos) << c.name << ": " << worker.ErrorText;
    EXPECT_FALSE(engine::RefusedLinkError().empty()) << c.name;
    EXPECT_EQ(outside.Read("victim.txt"), "outside") << c.name;
    EXPECT_EQ(OutsideFiles(), 1) << c.name << ": a file was made outside";
  }
}

}  // namespace
