// The handle-based game folder on POSIX: links refused where a file or folder
// is expected, and no operation lands outside while a folder is swapped for a
// link in a loop (a fault test: the swapper runs for as many rounds as the
// operations take, nothing is timed).
#include "platform/GameFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::BelowError;
using platform::GameFolder;
using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test runs with openat2 and with the per-component walk.
class GameFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::UseOpenat2ForTesting(GetParam());
    game.Write("keep.txt", "");
    outside.Write("victim.txt", "outside");
    ::chmod(outside.Path("victim.txt").c_str(), 0644);
    folder = GameFolder::Open(game.Path());
  }
  void TearDown() override { platform::UseOpenat2ForTesting(true); }

  // "sub" a link to the outside folder, "go" a link to the outside file.
  void PlantLinks() {
    fs::create_directory_symlink(outside.Path(), game.Path("sub"));
    fs::create_symlink(outside.Path("victim.txt"), game.Path("go"));
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(outside.Read("victim.txt"), "outside");
    EXPECT_EQ(ModeOf(outside.Path("victim.txt")), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
  }

  TempDir game;
  TempDir outside;
  std::unique_ptr<GameFolder> folder;
};

TEST_P(GameFolderTest, EveryOperationWorksOnPlainEntries) {
  ASSERT_TRUE(folder->MakeFolders("a/b"));
  ASSERT_TRUE(folder->CreateFile("a/b/one", "1"));
  EXPECT_EQ(folder->CreateFile("a/b/one", "again").Error, BelowError::Exists);
  std::string content;
  ASSERT_TRUE(folder->ReadFile("a\\b\\one", content));
  EXPECT_EQ(content, "1");
  EXPECT_EQ(folder->KindOf("a/b/one"), GameFolder::Kind::File);
  EXPECT_EQ(folder->KindOf("a/b"), GameFolder::Kind::Folder);
  EXPECT_EQ(folder->KindOf("a/none"), GameFolder::Kind::Missing);
  ASSERT_TRUE(folder->StampOf("a/b/one").has_value());
  EXPECT_EQ(folder->StampOf("a/b/one")->Size, 1);
  EXPECT_EQ(folder->StampOf("a/b/one")->WriteTime, platform::StampOf(game.Path("a/b/one"))->WriteTime);

  ::chmod(game.Path("a/b/one").c_str(), 0640);
  ASSERT_TRUE(folder->ReplaceFile("a/b/one", "22"));
  EXPECT_EQ(game.Read("a/b/one"), "22");
  EXPECT_EQ(ModeOf(game.Path("a/b/one")), 0640u);  // kept
  EXPECT_FALSE(game.Exists("a/b/one.tmp"));

  ASSERT_TRUE(folder->MarkExecutable("a/b/one"));
  EXPECT_EQ(ModeOf(game.Path("a/b/one")), 0750u);

  ASSERT_TRUE(folder->CreateFile("new", "n"));
  ASSERT_TRUE(folder->Rename("new", "c/d/one"));  // folders made
  EXPECT_EQ(game.Read("c/d/one"), "n");
  ASSERT_TRUE(folder->CreateFile("new", "m"));
  ASSERT_TRUE(folder->Rename("new", "c/d/one"));  // replaced
  EXPECT_EQ(game.Read("c/d/one"), "m");

  ASSERT_TRUE(folder->Remove("c/d/one"));
  EXPECT_EQ(folder->Remove("c/d/one").Error, BelowError::Missing);
  ASSERT_TRUE(folder->RemoveTree("a"));
  EXPECT_FALSE(game.Exists("a"));
  EXPECT_EQ(folder->RemoveTree("a").Error, BelowError::Missing);

  for (const char* bad : {"", "../x", "a/../../x", "/etc/passwd", "C:\\x"}) {
    EXPECT_EQ(folder->Remove(bad).Error, BelowError::Failed) << bad;
  }
}

TEST_P(GameFolderTest, LinksAreRefusedAndNamed) {
  PlantLinks();
  ASSERT_TRUE(folder->CreateFile("file", "mine"));
  struct Case {
    const char* name;
    std::function<platform::BelowResult()> run;
    const char* named;  // the link the message names
  } cases[] = {
      {"read through a linked folder",
       [&] {
         std::string c;
         return folder->ReadFile("sub/victim.txt", c);
       },
       "sub"},
      {"read a linked file",
       [&] {
         std::string c;
         return folder->ReadFile("go", c);
       },
       "go"},
      {"create in a linked folder", [&] { return folder->CreateFile("sub/new", "x"); }, "sub"},
      {"create at a link", [&] { return folder->CreateFile("go", "x"); }, "go"},
      {"replace through a linked folder", [&] { return folder->ReplaceFile("sub/victim.txt", "x"); }, "sub"},
      {"replace a linked file", [&] { return folder->ReplaceFile("go", "x"); }, "go"},
      {"folders through a link", [&] { return folder->MakeFolders("sub/deeper"); }, "sub"},
      {"rename from a link", [&] { return folder->Rename("go", "other"); }, "go"},
      {"rename over a link", [&] { return folder->Rename("file", "go"); }, "go"},
      {"rename into a linked folder", [&] { return folder->Rename("file", "sub/victim.txt"); }, "sub"},
      {"remove through a linked folder", [&] { return folder->Remove("sub/victim.txt"); }, "sub"},
      {"remove a linked file", [&] { return folder->Remove("go"); }, "go"},
      {"tree through a linked folder", [&] { return folder->RemoveTree("sub/victim.txt"); }, "sub"},
      {"executable through a linked folder", [&] { return folder->MarkExecutable("sub/victim.txt"); }, "sub"},
      {"executable of a linked file", [&] { return folder->MarkExecutable("go"); }, "go"},
      {"lock through a link",
       [&] {
         platform::BelowResult r;
         folder->TryLock("go", r);
         return r;
       },
       "go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::BelowResult r = c.run();
    EXPECT_EQ(r.Error, BelowError::Link);
    EXPECT_NE(r.Message.find(folder->FullPath(c.named) + "\""), std::string::npos) << r.Message;
  }
  EXPECT_EQ(folder->KindOf("sub"), GameFolder::Kind::Link);
  EXPECT_EQ(folder->KindOf("sub/victim.txt"), GameFolder::Kind::Link);
  EXPECT_FALSE(folder->StampOf("go").has_value());
  EXPECT_TRUE(fs::is_symlink(game.Path("go")));
  ExpectOutsideUntouched();
}

TEST_P(GameFolderTest, ReplaceTakesThePlaceOfAPlantedTemporaryLink) {
  // A link planted at the temporary name is removed as an entry; the new file is made exclusively.
  fs::create_symlink(outside.Path("victim.txt"), game.Path("record.tmp"));
  ASSERT_TRUE(folder->ReplaceFile("record", "new"));
  EXPECT_EQ(game.Read("record"), "new");
  EXPECT_FALSE(fs::is_symlink(game.Path("record")));
  ExpectOutsideUntouched();
}

TEST_P(GameFolderTest, RemoveTreeRemovesLinksAsEntries) {
  game.Write("download/a/b.download", "x");
  fs::create_directory_symlink(outside.Path(), game.Path("download/a/out"));
  fs::create_symlink(outside.Path("victim.txt"), game.Path("download/file"));
  ASSERT_TRUE(folder->RemoveTree("download"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game.Path("download"))));
  // The whole download folder a link: only the link goes.
  fs::create_directory_symlink(outside.Path(), game.Path("download"));
  ASSERT_TRUE(folder->RemoveTree("download"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game.Path("download"))));
  ExpectOutsideUntouched();
}

TEST_P(GameFolderTest, SecondLockIsBusyUntilTheFirstGoes) {
  platform::BelowResult first, second;
  auto lock = folder->TryLock(".lock", first);
  ASSERT_TRUE(lock) << first.Message;
  auto other = GameFolder::Open(game.Path());
  EXPECT_FALSE(other->TryLock(".lock", second));
  EXPECT_EQ(second.Error, BelowError::Busy);
  lock.reset();
  EXPECT_TRUE(other->TryLock(".lock", second)) << second.Message;
}

// The folder "sub" is swapped for a link to the outside folder (and back) in a
// loop while every operation runs on paths below it; the outside folder holds
// the same names. Nothing outside may change.
TEST_P(GameFolderTest, SwappingAFolderForALinkNeverReachesOutside) {
  for (const char* name : {"victim.txt", "f", "g"}) outside.Write(name, "outside");
  for (const char* name : {"f", "g"}) ::chmod(outside.Path(name).c_str(), 0644);
  game.Write("sub/victim.txt", "inside");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // One atomic exchange of the folder and a link beside it: "sub" is always
  // there, a folder or a link to the outside folder.
  const std::string sub = game.Path("sub"), link = game.Path("sub.link");
  fs::create_directory_symlink(outside.Path(), link);
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) continue;
      std::this_thread::yield();
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int linkRefusals = 0;
  for (int round = 0; round < 3000 || swaps < 100; ++round) {
    if (round > 30000) break;  // a machine that never schedules the swapper
    folder->CreateFile("staged", "new");
    const platform::BelowResult results[] = {
        folder->Rename("staged", "sub/f"),
        folder->ReplaceFile("sub/g", "new"),
        folder->MarkExecutable("sub/f"),
        folder->Remove("sub/f"),
        folder->Remove("sub/victim.txt"),
        folder->RemoveTree("sub/g"),
        folder->CreateFile("sub/victim.txt", "new"),
    };
    for (const auto& r : results) linkRefusals += r.Error == BelowError::Link;
  }
  stop = true;
  swapper.join();
  for (const char* name : {"victim.txt", "f", "g"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outside.Read(name), "outside");
    if (std::string(name) != "victim.txt") {
      EXPECT_EQ(ModeOf(outside.Path(name)), 0644u);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 3);
  // How often the swaps were met (and refused): shown, not asserted, as the
  // scheduler decides it.
  RecordProperty("swaps", swaps.load());
  RecordProperty("link_refusals", linkRefusals);
}

INSTANTIATE_TEST_SUITE_P(Walks, GameFolderTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Openat2") : std::string("PerComponent");
                         });

}  // namespace
