// The engine under disk and file faults: a game folder nothing can be written
// to, a target file that cannot be removed, a download folder that cannot be
// made, a disk that fills up. Each case runs the manifest check and the jobs the
// way the downloader does (the engine tests' session driver in the place of the
// downloader window, nginx as the server) and then checks three things: the
// error texts the engine gives, that no file of the game folder is torn (every
// file is its old content or the new one, or absent), and that the next run,
// with the fault gone, installs everything.
//
// Faults are made with the operating system's own means: as root, read-only
// bind mounts and a size-limited tmpfs in a mount namespace of this test
// program's own (so nothing outside it sees them); otherwise folder
// permissions. Cases that need what the machine does not allow are skipped.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "platform/FileSystem.h"
#include "tests/engine/SessionDriver.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/JobManifest.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SmallDisk.h"

namespace {

using namespace enginetest;
using testsupport::NginxServer;

bool g_privateMounts = false;  // set by main(): this program has a mount namespace of its own

// While it lives, the folder cannot be changed: a read-only bind mount of the
// folder onto itself (root), or its write permission taken away (other users).
// The current directory is entered again, so that relative paths see the change.
class Unchangeable {
 public:
  static bool Possible() { return geteuid() != 0 || g_privateMounts; }

  explicit Unchangeable(fs::path folder) : folder_(std::move(folder)), cwd_(fs::current_path()) {
    if (geteuid() == 0) {
      mounted_ = ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      if (!mounted_) throw std::runtime_error("read-only bind mount failed: " + folder_.string());
    } else {
      fs::permissions(folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    Reenter();
  }
  ~Unchangeable() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    } else {
      std::error_code ec;
      fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add, ec);
    }
    Reenter();
  }

 private:
  void Reenter() { platform::ChangeCurrentDirectory(cwd_.string()); }
  fs::path folder_;
  fs::path cwd_;
  bool mounted_ = false;
};

// A size-limited tmpfs over the game folder (root with a mount namespace only).
using testsupport::SmallDisk;

// A file of the build: the same path below the game folder and below distribution/.
struct BuildFile {
  std::string path;  // "/"-separated
  std::string content;
};

std::string ManifestFor(const std::vector<BuildFile>& files) {
  std::vector<Entry> entries;
  for (const BuildFile& f : files) {
    std::string local = f.path;
    for (char& c : local)
      if (c == '/') c = '\\';
    entries.push_back({local, f.path, f.content});
  }
  return enginetest::ManifestFor(entries);
}

class DiskFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::RequestShutdown();
    list.reset();
    engine::ResetShutdownForTesting();
  }

  void Publish(const std::vector<BuildFile>& entries) {
    entries_ = entries;
    for (const BuildFile& e : entries) nginx.WriteFile("distribution/" + e.path, e.content);
  }

  // One run: the manifest check, then every job until each is installed or has
  // ended on an error (bounded).
  void RunOnce() {
    list.reset();
    engine::ResetShutdownForTesting();
    doubles.app.Clear();
    doubles.shell.Clear();
    engine::DistributionURL = nginx.URL("/distribution/");
    auto doc = engine::CreateXmlDocument();
    doc->LoadFromBytes(ManifestFor(entries_));
    list = engine::proceedXML(*doc);
    ASSERT_EQ(list->ErrorText, "");
    window = std::make_unique<SessionDriver>(*list, doubles.app);
    // Until every job is installed, or has reported its end at least once and
    // was not started again.
    window->Run(std::chrono::milliseconds(0));
    window->Pump(
        [&] {
          for (const auto& job : list->Jobs)
            if (!job->Installed && window->Count(engine::MSG_JOB_DONE, job->Index) == 0) return false;
          return true;
        },
        std::chrono::seconds(60));
  }

  engine::TJobToDo& Job(const std::string& path) {
    for (auto& job : list->Jobs)
      if (job->FileName == game.Abs(path)) return *job;
    throw std::runtime_error("no job for " + path);
  }
  std::string WorkerError(const std::string& path) {
    engine::TJobToDo& job = Job(path);
    return job.Downloader ? job.Downloader->ErrorText : std::string();
  }

  // Every listed file is absent, as it was before (given), or the new content.
  void ExpectNothingTorn(const std::vector<BuildFile>& before) {
    for (const BuildFile& e : entries_) {
      const fs::path p = game.Abs(e.path);
      if (!fs::exists(p)) continue;
      const std::string now = ReadFileBytes(p);
      std::string old;
      for (const BuildFile& b : before)
        if (b.path == e.path) old = b.content;
      EXPECT_TRUE(now == e.content || (!old.empty() && now == old)) << e.path << " is torn or wrong";
    }
  }

  void ExpectAllInstalled() {
    for (const BuildFile& e : entries_) EXPECT_TRUE(ReadFileBytes(game.Abs(e.path)) == e.content) << e.path;
    for (const auto& job : list->Jobs) EXPECT_TRUE(job->Installed) << job->FileName << ": " << job->ErrorText;
  }

  GameFolder game;
  EngineDoubles doubles;
  NginxServer nginx;
  std::vector<BuildFile> entries_;
  std::unique_ptr<engine::TDownloadList> list;
  std::unique_ptr<SessionDriver> window;
};

TEST_F(DiskFaults, ReadOnlyGameFolderChangesNothingAndTheNextRunInstalls) {
  if (!Unchangeable::Possible()) GTEST_SKIP() << "root without a mount namespace of its own";
  const std::vector<BuildFile> old = {{"data.pak", Bytes(5000, 1)}};
  WriteFileBytes(game.Abs("data.pak"), old[0].content);
  Publish({{"data.pak", Bytes(300000, 2)}, {"Velmoran/new.bin", Bytes(70000, 3)}});
  {
    Unchangeable locked(game.Path());
    RunOnce();
    ASSERT_EQ(list->Jobs.size(), 2u);
    // The transfer ended on the file it could not create, in words the player
    // can act on, and the job says so.
    for (const char* path : {"data.pak", "Velmoran/new.bin"}) {
      EXPECT_EQ(WorkerError(path).rfind("Cannot create file \"" + Job(path).TempFile + "\"", 0), 0u)
          << WorkerError(path);
      EXPECT_EQ(Job(path).ErrorText, "There was problem to download the file.\r" + WorkerError(path));
    }
    EXPECT_FALSE(Job("data.pak").Installed);
    EXPECT_EQ(ReadFileBytes(game.Abs("data.pak")), old[0].content);
    EXPECT_FALSE(fs::exists(game.Abs("Velmoran/new.bin")));
    EXPECT_FALSE(fs::exists(game.Abs("download")));
    EXPECT_EQ(doubles.app.TerminateCount(), 0) << "no restart through the launcher for a disk that refuses writes";
  }
  RunOnce();
  ExpectAllInstalled();
}

TEST_F(DiskFaults, TargetThatCannotBeReplacedKeepsTheDownloadForTheNextRun) {
  if (!Unchangeable::Possible()) GTEST_SKIP() << "root without a mount namespace of its own";
  const std::string target = "Velmoran/Content/Paks/game.pak";
  const std::vector<BuildFile> old = {{target, Bytes(4000, 4)}};
  WriteFileBytes(game.Abs(target), old[0].content);
  Publish({{target, Bytes(400000, 5)}, {"readme.txt", "hello"}});
  {
    Unchangeable locked(game.Abs("Velmoran/Content/Paks"));
    RunOnce();
    EXPECT_EQ(Job(target).ErrorText, "Can't delete old file " + game.Abs(target));
    EXPECT_FALSE(Job(target).Installed);
    EXPECT_TRUE(Job("readme.txt").Installed);
    ExpectNothingTorn(old);
    EXPECT_EQ(ReadFileBytes(game.Abs(target)), old[0].content);
    // The verified download waits in the download folder.
    EXPECT_TRUE(ReadFileBytes(Job(target).TempFile) == entries_[0].content);
  }
  const std::size_t requestsBefore = nginx.AccessLog().size();
  RunOnce();
  ExpectAllInstalled();
  EXPECT_FALSE(fs::exists(game.Abs("download/" + target + ".download")));
  EXPECT_EQ(nginx.AccessLog().size(), requestsBefore) << "the waiting download is installed, not fetched again";
}

TEST_F(DiskFaults, DownloadFolderThatCannotBeMadeIsReportedAndTheNextRunInstalls) {
  // A plain file where the download folder belongs.
  WriteFileBytes(game.Abs("download"), "not a folder");
  Publish({{"Velmoran/data.bin", Bytes(50000, 6)}});
  RunOnce();
  EXPECT_EQ(Job("Velmoran/data.bin").ErrorText,
            "There was problem to download the file.\r" + WorkerError("Velmoran/data.bin"));
  EXPECT_EQ(
      WorkerError("Velmoran/data.bin").rfind("Cannot create file \"" + Job("Velmoran/data.bin").TempFile + "\"", 0), 0u)
      << WorkerError("Velmoran/data.bin");
  EXPECT_FALSE(fs::exists(game.Abs("Velmoran/data.bin")));
  EXPECT_EQ(ReadFileBytes(game.Abs("download")), "not a folder");

  fs::remove(game.Abs("download"));
  RunOnce();
  ExpectAllInstalled();
}

TEST_F(DiskFaults, FullDiskLeavesNoTornFileAndTheNextRunInstalls) {
  if (!SmallDisk::Possible()) GTEST_SKIP() << "needs root and a mount namespace of its own (tmpfs)";
  SmallDisk disk(game.Path(), "1m");
  const std::vector<BuildFile> current = {{"Velmoran/keep.ini", "a=1\r\n"}};
  WriteFileBytes(game.Abs("Velmoran/keep.ini"), current[0].content);
  const std::vector<BuildFile> old = {{"Velmoran/big.pak", Bytes(20000, 7)}};
  WriteFileBytes(game.Abs("Velmoran/big.pak"), old[0].content);
  Publish({current[0], {"Velmoran/big.pak", Bytes(3 << 20, 8)}});

  RunOnce();
  ASSERT_EQ(list->Jobs.size(), 1u);
  // The write failure ends the transfer with the system's words, and the job
  // with them: no digest check of a short file, no hand-over to the launcher.
  // The short download stays, to be resumed once there is room.
  EXPECT_NE(WorkerError("Velmoran/big.pak").find("There is not enough space on the disk"), std::string::npos)
      << WorkerError("Velmoran/big.pak");
  EXPECT_EQ(Job("Velmoran/big.pak").ErrorText,
            "There was problem to download the file.\r" + WorkerError("Velmoran/big.pak"));
  EXPECT_EQ(doubles.app.TerminateCount(), 0);
  ExpectNothingTorn(old);
  EXPECT_EQ(ReadFileBytes(game.Abs("Velmoran/keep.ini")), current[0].content);

  disk.Grow("16m");
  RunOnce();
  ExpectAllInstalled();
}

// A run that could not replace the old target (a locked file, as above) and was
// killed after a transfer that brought one wrong byte, before its install step
// could judge it, leaves the old target and a download of the listed size that
// nobody has verified. The next check must not copy that download into place:
// a file of the listed size counts as current and would never be fetched again.
TEST_F(DiskFaults, UnverifiedCompleteDownloadIsNotCopiedOverAnOldTarget) {
  const std::string fresh = Bytes(200000, 9);
  std::string corrupt = fresh;
  corrupt[123456] ^= 0x20;
  WriteFileBytes(game.Abs("game.pak"), Bytes(3000, 10));
  WriteFileBytes(game.Abs("download/game.pak.download"), corrupt);
  Publish({{"game.pak", fresh}});

  RunOnce();
  ExpectAllInstalled();
  EXPECT_FALSE(ReadFileBytes(game.Abs("game.pak")) == corrupt);
}

// A crash can come at any moment of the install step; the target must be there,
// old or new, at every one of them. A watcher thread looks for the target while
// the step replaces it, many times over.
TEST(CrashSafeInstall, TheTargetIsNeverMissingWhileItIsReplaced) {
  GameFolder game;
  EngineDoubles doubles;
  const std::string target = game.Abs("Velmoran/game.pak");
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, missing{0};
  // The old target is there before anyone looks for it.
  WriteFileBytes(target, "old");
  std::thread watcher([&] {
    struct stat st {};
    while (!stop) {
      if (::stat(target.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  for (int round = 0; round < 200; ++round) {
    const std::string content = Bytes(1000 + round, round);
    engine::TJobToDo job;
    job.FileName = target;
    job.TempFile = game.Abs("download/Velmoran/game.pak.download");
    job.Size = static_cast<std::int64_t>(content.size());
    job.SHA1 = Sha1Upper(content);
    WriteFileBytes(job.TempFile, content);
    ASSERT_TRUE(job.Install()) << job.ErrorText;
    ASSERT_EQ(ReadFileBytes(target), content);
  }
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "the target was missing " << missing << " of " << looks << " times looked for";
}

}  // namespace

int main(int argc, char** argv) {
  // As root, a mount namespace of this program's own: the bind mounts and the
  // tmpfs of the cases are invisible outside it and vanish with it. (Before any
  // thread exists: the call is refused in a process with several.)
  SmallDisk::EnterPrivateMounts();
  g_privateMounts = SmallDisk::Possible();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
