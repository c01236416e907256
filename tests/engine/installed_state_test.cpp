// The installed-state record and the check that trusts it: what is read, what
// is fetched, what is removed after an update, and a damaged record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/InstalledState.h"
#include "engine/UpdateCheck.h"
#include "engine/Xml.h"
#include "platform/FileSystem.h"
#include "sha/SHA.h"
#include "tests/engine/EngineFixtures.h"

namespace {

using namespace enginetest;

// One listed file: path and the content the build has.
struct Listed {
  std::string path;
  std::string content;
  bool withDigest = true;
};

std::string ManifestOf(const std::vector<Listed>& files) {
  std::string xml = "<manifest><packages>";
  for (const Listed& f : files) {
    xml += "<file file=\"" + f.path + "\" size=\"" + std::to_string(f.content.size()) + "\"><part file=\"" + f.path +
           "\"" + (f.withDigest ? " sha1=\"" + sha::SHA1Hex(f.content) + "\"" : std::string()) + "/></file>";
  }
  return xml + "</packages></manifest>";
}

class Record : public ::testing::Test {
 protected:
  void TearDown() override { engine::SetVerifyAll(false); }

  // Runs the check; returns the relative targets of its jobs.
  std::set<std::string> Check(const std::vector<Listed>& files) {
    auto doc = engine::CreateXmlDocument();
    doc->LoadFromBytes(ManifestOf(files));
    auto list = engine::proceedXML(*doc);
    EXPECT_EQ(list->ErrorText, "");
    std::set<std::string> targets;
    for (const auto& job : list->Jobs) targets.insert(fs::relative(job->FileName, game.Path()).generic_string());
    return targets;
  }
  // Puts the build's files on disk as an install would and checks once, so
  // that the record knows them.
  void InstallAll(const std::vector<Listed>& files) {
    for (const Listed& f : files) WriteFileBytes(game.Abs(f.path), f.content);
    ASSERT_TRUE(Check(files).empty());
  }
  // Changes the bytes on disk without changing the size, with a new time.
  void DamageSameSize(const std::string& path) {
    std::string bytes = ReadFileBytes(game.Abs(path));
    bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
    WriteFileBytes(game.Abs(path), bytes);
    fs::last_write_time(game.Abs(path), fs::last_write_time(game.Abs(path)) + std::chrono::seconds(5));
  }
  std::string Read(const std::string& rel) const { return ReadFileBytes(game.Abs(rel)); }
  bool Exists(const std::string& rel) const { return fs::exists(game.Abs(rel)); }

  GameFolder game;
  EngineDoubles doubles;
};

constexpr char kEmptyFileSha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

const std::vector<Listed> kBuild = {{"Velmoran/Content/Paks/a b.pak", Bytes(70000, 1)},
                                    {"Velmoran/Binaries/go.dat", Bytes(5000, 2)},
                                    {"readme.txt", "hello"}};

TEST_F(Record, UnrecordedFilesAreHashedOnceThenTrustedWithoutReading) {
  for (const Listed& f : kBuild) WriteFileBytes(game.Abs(f.path), f.content);
  EXPECT_TRUE(Check(kBuild).empty());
  EXPECT_EQ(engine::LastCheck().FilesHashed, 3);
  EXPECT_TRUE(Exists(engine::kInstalledRecordFile));

  EXPECT_TRUE(Check(kBuild).empty());
  EXPECT_EQ(engine::LastCheck().FilesHashed, 0) << "the record vouches for every file";
}

TEST_F(Record, SameSizeChangesAreFoundInTheBuildAndOnDisk) {
  InstallAll(kBuild);
  std::vector<Listed> next = kBuild;
  next[1].content = Bytes(5000, 3);  // the studio changed it, same size
  EXPECT_EQ(Check(next), (std::set<std::string>{"Velmoran/Binaries/go.dat"}));
  EXPECT_EQ(engine::LastCheck().FilesHashed, 0) << "the recorded digest differs from the listed one: no read needed";
  EXPECT_EQ(Read("Velmoran/Binaries/go.dat"), kBuild[1].content) << "it stays until the new one replaces it";

  DamageSameSize("readme.txt");
  EXPECT_EQ(Check(kBuild), (std::set<std::string>{"readme.txt"}));
  EXPECT_EQ(engine::LastCheck().Damaged, 1);
}

TEST_F(Record, ATouchedButIntactFileIsReadAgainNotFetched) {
  InstallAll(kBuild);
  fs::last_write_time(game.Abs("readme.txt"), fs::last_write_time(game.Abs("readme.txt")) + std::chrono::seconds(9));
  EXPECT_TRUE(Check(kBuild).empty());
  EXPECT_EQ(engine::LastCheck().FilesHashed, 1);
}

TEST_F(Record, VerifyReadsEveryFileWhateverTheRecordSays) {
  InstallAll(kBuild);
  // Damage that keeps size and time: only a full read finds it.
  const auto time = fs::last_write_time(game.Abs("readme.txt"));
  WriteFileBytes(game.Abs("readme.txt"), "HELLO");
  fs::last_write_time(game.Abs("readme.txt"), time);
#ifndef _WIN32  // Wine keeps a coarser time than the one set back, so the check looks again there
  EXPECT_TRUE(Check(kBuild).empty()) << "the everyday check trusts the record";
#endif

  engine::SetVerifyAll(true);
  EXPECT_EQ(Check(kBuild), (std::set<std::string>{"readme.txt"}));
  EXPECT_EQ(engine::LastCheck().FilesHashed, 3);
  EXPECT_EQ(engine::LastCheck().BytesHashed, 75005);
  EXPECT_EQ(engine::LastCheck().Damaged, 1);
  EXPECT_EQ(engine::LastCheck().Missing, 0);
}

TEST_F(Record, OnlyFilesWeInstalledAndTheBuildDroppedAreRemoved) {
  std::vector<Listed> build = kBuild;
  build.push_back({"Velmoran/Content/Paks/old.pak", "stale pak"});
  build.push_back({"Velmoran/Content/Paks/edited.pak", "edited later"});
  InstallAll(build);
  WriteFileBytes(game.Abs("Velmoran/Saved/SaveGames/slot1.sav"), "the player's save");
  WriteFileBytes(game.Abs("Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini"), "[settings]");
  WriteFileBytes(game.Abs("Velmoran/Content/Paks/mod.pak"), "not ours");
  WriteFileBytes(game.Abs("Velmoran/Content/Paks/edited.pak"), "the player changed it");

  EXPECT_TRUE(Check(kBuild).empty());
  EXPECT_TRUE(Exists("Velmoran/Content/Paks/old.pak")) << "nothing is removed by the check itself";
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 1);

  EXPECT_FALSE(Exists("Velmoran/Content/Paks/old.pak"));
  EXPECT_TRUE(Exists("Velmoran/Content/Paks/edited.pak")) << "changed since we installed it: kept";
  EXPECT_EQ(Read("Velmoran/Saved/SaveGames/slot1.sav"), "the player's save");
  EXPECT_EQ(Read("Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini"), "[settings]");
  EXPECT_EQ(Read("Velmoran/Content/Paks/mod.pak"), "not ours");
  for (const Listed& f : kBuild) EXPECT_EQ(Read(f.path), f.content) << f.path;
  EXPECT_EQ(engine::Installed().Find("Velmoran/Content/Paks/edited.pak"), nullptr) << "and forgotten";
}

TEST_F(Record, EveryListedFileCountsAsListedHoweverItWasJudged) {
  InstallAll(kBuild);
  fs::remove(game.Abs(kBuild[0].path));               // missing: fetched again
  WriteFileBytes(game.Abs(kBuild[1].path), "short");  // another size
  std::vector<Listed> next = kBuild;
  next[2].withDigest = false;  // the size alone decides
  EXPECT_EQ(Check(next).size(), 2u);
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 0);
  EXPECT_EQ(Read(kBuild[1].path), "short");
  EXPECT_EQ(Read(kBuild[2].path), "hello");
}

// A recorded file that a link now leads outside the game folder is never
// touched, and the log says why (not that it changed).
TEST_F(Record, ADroppedFileBehindALinkThatLeavesIsKeptAndTheLogSaysWhy) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows (and Wine makes none)";
#endif
  TempDir outside_folder;
  const fs::path outside = fs::canonical(outside_folder.Path());
  WriteFileBytes(outside / "x.pak", "theirs");
  fs::create_directory_symlink(outside, game.Abs("link"));
  const std::string path = platform::ToNativePath("link/x.pak");
  const auto stamp = platform::StampOf(path);
  ASSERT_TRUE(stamp);
  engine::InstalledFile entry;
  entry.Path = path;
  entry.Size = stamp->Size;
  entry.WriteTime = stamp->WriteTime;
  engine::Installed().Record(entry);
  ASSERT_TRUE(engine::Installed().Save());

  LogReader log;
  InstallAll(kBuild);
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 0);
  EXPECT_EQ(ReadFileBytes(outside / "x.pak"), "theirs");
  EXPECT_TRUE(
      log.Contains("Kept " + path + ": the build no longer lists it, but its path leads outside the game folder"))
      << log.Dump();
  EXPECT_EQ(engine::Installed().Find(path), nullptr) << "and forgotten";
}

TEST_F(Record, NothingIsRemovedAfterACheckThatDidNotFinish) {
  InstallAll(kBuild);
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes("<manifest><nothing/></manifest>");
  EXPECT_NE(engine::proceedXML(*doc)->ErrorText, "");
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 0);
  for (const Listed& f : kBuild) EXPECT_TRUE(Exists(f.path)) << f.path;
}

TEST_F(Record, RoundTripAndEveryKindOfDamage) {
  std::vector<engine::InstalledFile> entries(2);
  entries[0] = {"b/x y.pak", 12, 1700000000123456789, std::string(40, 'a'), std::string(64, 'b'), true};
  entries[1] = {"a.txt", 0, -5, std::string(40, 'c'), "", false};
  const std::string text = engine::InstalledState::Serialize(entries);
  std::vector<engine::InstalledFile> back;
  ASSERT_TRUE(engine::InstalledState::Parse(text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Path, "a.txt");
  EXPECT_EQ(back[1].Path, "b/x y.pak");
  EXPECT_EQ(back[1].WriteTime, 1700000000123456789);
  EXPECT_TRUE(back[1].Executable);
  EXPECT_EQ(back[0].SHA256, "");

  const std::size_t firstEntry = text.find('\n') + 1;
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"cut in the middle", text.substr(0, text.size() / 2)},
      {"last line end missing", text.substr(0, text.size() - 1)},
      {"one byte of an entry changed", std::string(text).replace(firstEntry, 1, "9")},
      {"another format version", "velmoran-installed 2" + text.substr(text.find('\n'))},
      {"an entry appended after the end", text + "1 1 - - - c.txt\n"},
  };
  for (const auto& row : damaged) {
    EXPECT_FALSE(engine::InstalledState::Parse(row.text, back)) << row.name;
  }
}

// The last accepted manifest and whether the installation is complete for it:
// kept across a round trip, optional (older records have none), and checked as
// strictly as the entries.
TEST_F(Record, TheAcceptedManifestTravelsWithTheRecord) {
  const std::vector<engine::InstalledFile> entries{{"a.txt", 1, 2, std::string(40, 'c'), "", false}};
  for (const bool complete : {true, false}) {
    const std::string text = engine::InstalledState::Serialize(entries, {std::string(40, 'e'), complete});
    std::vector<engine::InstalledFile> back;
    engine::AcceptedBuild accepted;
    ASSERT_TRUE(engine::InstalledState::Parse(text, back, &accepted)) << text;
    EXPECT_EQ(accepted.ManifestSHA1, std::string(40, 'e'));
    EXPECT_EQ(accepted.Complete, complete);
    EXPECT_EQ(back.size(), 1u);
  }
  engine::AcceptedBuild none{"x", true};
  std::vector<engine::InstalledFile> back;
  ASSERT_TRUE(engine::InstalledState::Parse(engine::InstalledState::Serialize(entries), back, &none));
  EXPECT_EQ(none.ManifestSHA1, "") << "a record without the line: no manifest accepted";
  EXPECT_FALSE(none.Complete);

  // A damaged line makes the whole record damaged (with its checksum made to fit).
  for (const std::string& bad :
       std::vector<std::string>{"accepted " + std::string(40, 'e') + " done\n", "accepted xyz complete\n"}) {
    std::string body = "velmoran-installed 1\n" + bad + "1 2 " + std::string(40, 'c') + " - - a.txt\n";
    const std::string text = body + "end 1 " + sha::SHA1Hex(body) + "\n";
    EXPECT_FALSE(engine::InstalledState::Parse(text, back)) << bad;
  }
}

// A record as every build writes it (the format of engine/InstalledState.h):
// read as it says, and written back byte for byte.
TEST_F(Record, ARecordOfAnEarlierBuildIsReadAndWrittenBackByteForByte) {
  const std::string body =
      "velmoran-installed 1\n"
      "accepted " +
      std::string(40, 'e') +
      " pending\n"
      "0 -5 " +
      std::string(kEmptyFileSha1) +
      " - - A.txt\n"
      "12 1700000000123456789 " +
      std::string(40, 'a') + " " + std::string(64, 'b') +
      " x b/x y.pak\n"
      "7 3 - " +
      std::string(64, 'c') + " - c\\d.pak\n";
  const std::string text = body + "end 3 " + sha::SHA1Hex(body) + "\n";
  WriteFileBytes(game.Abs(engine::kInstalledRecordFile), text);
  engine::InstalledState& record = engine::Installed();
  record.Load(record.FilePath());
  ASSERT_FALSE(record.Damaged());
  EXPECT_EQ(record.Entries().size(), 3u);
  EXPECT_EQ(record.Accepted().ManifestSHA1, std::string(40, 'e'));
  const engine::InstalledFile* big = record.Find("B/X Y.PAK");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Path, "b/x y.pak");
  EXPECT_EQ(big->Size, 12);
  EXPECT_EQ(big->WriteTime, 1700000000123456789);
  EXPECT_EQ(big->SHA1, std::string(40, 'a'));
  EXPECT_EQ(big->SHA256, std::string(64, 'b'));
  EXPECT_TRUE(big->Executable);
  const engine::InstalledFile* empty = record.Find("a.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->WriteTime, -5);
  EXPECT_EQ(empty->SHA256, "");

  record.Record(*record.Find("c\\d.pak"));  // recorded again as it was: the record counts as changed
  ASSERT_TRUE(record.Save());
  EXPECT_EQ(ReadFileBytes(game.Abs(engine::kInstalledRecordFile)), text);
}

// Digests are kept as bytes: recorded in either case they are written in
// lower case, and a text that is no digest counts as not taken (written as
// such, it would make the whole record unreadable).
TEST_F(Record, ARecordedDigestIsWrittenInLowerCaseAndOneThatIsNoDigestIsNotKept) {
  engine::InstalledState& record = engine::Installed();
  record.Record({"a.pak", 3, 4, std::string(40, 'A'), std::string(63, 'b'), false});
  record.Record({"b.pak", 3, 4, "not a digest", std::string(64, 'C'), false});
  ASSERT_TRUE(record.Save());
  std::vector<engine::InstalledFile> back;
  ASSERT_TRUE(engine::InstalledState::Parse(ReadFileBytes(game.Abs(engine::kInstalledRecordFile)), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].SHA1, std::string(40, 'a'));
  EXPECT_EQ(back[0].SHA256, "");
  EXPECT_EQ(back[1].SHA1, "");
  EXPECT_EQ(back[1].SHA256, std::string(64, 'c'));
}

// What Find gives stays valid while others are recorded (the jobs hold it
// while they copy), shows the entry as it is at each call, and is gone with it.
TEST_F(Record, AFoundEntryStaysValidAndShowsTheEntryAsItIsNow) {
  engine::InstalledState& record = engine::Installed();
  record.Record({"Data/a.pak", 1, 2, std::string(40, 'a'), "", false});
  const engine::InstalledFile* found = record.Find("data/A.pak");
  ASSERT_NE(found, nullptr);
  for (int i = 0; i < 2000; ++i) record.Record({"Data/f" + std::to_string(i), i, 2, "", "", false});
  EXPECT_EQ(found->Path, "Data/a.pak");
  EXPECT_EQ(found->SHA1, std::string(40, 'a'));

  record.Record({"DATA/A.PAK", 5, 6, "", std::string(64, 'd'), true});
  EXPECT_EQ(record.Find("data/a.pak"), found);
  EXPECT_EQ(found->Path, "DATA/A.PAK");
  EXPECT_EQ(found->Size, 5);
  EXPECT_EQ(found->SHA1, "");
  EXPECT_EQ(found->SHA256, std::string(64, 'd'));

  record.Forget("data/a.pak");
  EXPECT_EQ(record.Find("data/a.pak"), nullptr);
  EXPECT_EQ(record.Entries().size(), 2000u);
  record.Record({"data/a.pak", 7, 8, "", "", false});
  ASSERT_NE(record.Find("Data/A.pak"), nullptr);
  EXPECT_EQ(record.Find("Data/A.pak")->Size, 7);
}

// The record is read afresh by every check: the other program may have
// rewritten it, even to a text of the same length.
TEST_F(Record, ARecordTheOtherProgramRewroteIsReadAgain) {
  InstallAll(kBuild);
  ASSERT_TRUE(Check(kBuild).empty());
  const std::string before = ReadFileBytes(game.Abs(engine::kInstalledRecordFile));
  std::vector<engine::InstalledFile> entries;
  engine::AcceptedBuild accepted;
  ASSERT_TRUE(engine::InstalledState::Parse(before, entries, &accepted));
  for (engine::InstalledFile& entry : entries) {
    if (entry.Path == "readme.txt") entry.SHA1 = sha::SHA1Hex("olleh");  // a build that listed other content
  }
  const std::string after = engine::InstalledState::Serialize(entries, accepted);
  ASSERT_EQ(after.size(), before.size());
  WriteFileBytes(game.Abs(engine::kInstalledRecordFile), after);

  EXPECT_EQ(Check(kBuild), (std::set<std::string>{"readme.txt"})) << "recorded for another build, as it now says";
  EXPECT_EQ(engine::LastCheck().FilesHashed, 0);
}

TEST_F(Record, ADamagedRecordIsIgnoredAndTheFilesAreHashedAgain) {
  InstallAll(kBuild);
  DamageSameSize("readme.txt");
  // A record that vouches for the damaged file (its size and time, the listed
  // digest), with one character of its checksum changed.
  const auto stamp = platform::StampOf(game.Abs("readme.txt"));
  ASSERT_TRUE(stamp);
  const std::string intact = engine::InstalledState::Serialize(
      {{"readme.txt", stamp->Size, stamp->WriteTime, sha::SHA1Hex("hello"), "", false}});
  std::string text = intact;
  text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
  WriteFileBytes(game.Abs(engine::kInstalledRecordFile), text);

  EXPECT_EQ(Check(kBuild), (std::set<std::string>{"readme.txt"}));
  EXPECT_EQ(engine::LastCheck().FilesHashed, 3);

  // The same record intact would have been believed: the checksum is what refused it.
  WriteFileBytes(game.Abs(engine::kInstalledRecordFile), intact);
  EXPECT_TRUE(Check({kBuild[2]}).empty());
}

}  // namespace
