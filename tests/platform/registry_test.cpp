// The per-user store kept in a file is the Linux stand-in for the registry; the
// Windows store is the registry itself (tests/win32 covers it).
#ifndef _WIN32

#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Exercises the file-backed registry store, then the environment variables that decide where that
// file lives. Tests on the fixture write through one store and read through a second one opened
// over the same path, so a value that comes back has gone through the file. The reporter is one
// process-wide callback; the fixture points it at its own list, and tests read that list to tell a
// quiet result from a reported failure. The last two tests go without the fixture and set
// XDG_CONFIG_HOME and HOME themselves.
const char kKey[] = "\\Software\\Velmoran";

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds this, and gtest destroys the fixture object after each test, so TearDown
    // has to clear it: a later report would otherwise append to a dead vector.
    platform::SetRegistryReporter([this](const std::string& message) { reports.push_back(message); });
  }
  void TearDown() override { platform::SetRegistryReporter(nullptr); }

  std::unique_ptr<platform::RegistryStore> Store() { return platform::CreateFileRegistryStore(file); }

  TempDir dir;
  // Built from dir, so dir must stay declared above it. The fixture does not create the two
  // folders in between.
  std::string file = dir / "config/Velmoran/registry";
  std::vector<std::string> reports;
};

TEST_F(RegistryFile, StringsComeBackByteForByte) {
  // Bytes that a format of lines, tabs and % escapes could confuse: line ends, tabs, a literal %41
  // that must not come back as "A", and the record letters K, S and I. The explicit length 8 keeps
  // the leading NUL, at which a plain C string would end.
  const std::string values[] = {
      "",
      "plain",
      "Lines\rwith CR alone\r",
      "CR LF\r\nand LF\n",
      "tab\there",
      "100% and %41",
      std::string("\0nul\x01\x7f\x80\xff", 8),
      " leading and trailing blanks ",
      "K\tS\tI",
  };
  {
    auto store = Store();
    for (std::size_t i = 0; i < std::size(values); ++i) {
      ASSERT_TRUE(store->WriteString(kKey, "v" + std::to_string(i), values[i]));
    }
    // Value names go through the same escaping as values: this one holds a tab and a carriage
    // return.
    ASSERT_TRUE(store->WriteString(kKey, std::string("odd\tname\r", 9), "x"));
  }
  auto fresh = Store();  // a new reader sees only the file
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(fresh->ReadString(kKey, "v" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_EQ(fresh->ReadString(kKey, std::string("odd\tname\r", 9)), "x");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RegistryFile, IntegersAndTypes) {
  auto store = Store();
  // Every round overwrites "n" and reads it through a new store, so both ends of the 32-bit range
  // make the trip through the file.
  for (std::int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    ASSERT_TRUE(store->WriteInteger(kKey, "n", v));
    EXPECT_EQ(Store()->ReadInteger(kKey, "n"), v);
  }
  ASSERT_TRUE(store->WriteString(kKey, "s", "12"));
  EXPECT_EQ(store->ReadInteger(kKey, "s"), std::nullopt);  // a string is not read as a number
  EXPECT_EQ(store->ReadString(kKey, "n"), std::nullopt);
  ASSERT_TRUE(store->WriteString(kKey, "n", "now a string"));  // a write replaces the type too
  EXPECT_EQ(store->ReadString(kKey, "n"), "now a string");
  EXPECT_EQ(store->ReadInteger(kKey, "n"), std::nullopt);
}

TEST_F(RegistryFile, KeysAndNamesIgnoreCase) {
  auto store = Store();
  EXPECT_FALSE(store->KeyExists(kKey));
  EXPECT_EQ(store->ReadString(kKey, "hwid"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file)) << "reading must create nothing";

  // Written without the leading backslash, with a trailing one and in other case, this is still
  // the key that kKey names.
  ASSERT_TRUE(store->WriteString("Software\\VELMORAN\\", "HWID", "abc"));
  EXPECT_TRUE(store->KeyExists(kKey));
  EXPECT_EQ(store->ReadString(kKey, "hwid"), "abc");
  EXPECT_FALSE(store->KeyExists("\\Software\\Other"));

  // A key can exist without values; a new store still finds it, and reading a value from it gives
  // nullopt.
  ASSERT_TRUE(store->CreateKey("\\Software\\Empty"));
  EXPECT_TRUE(Store()->KeyExists("software\\empty"));
  EXPECT_EQ(Store()->ReadString("\\Software\\Empty", "x"), std::nullopt);
}

TEST_F(RegistryFile, WritesReplaceTheFileWholeAndPrivately) {
  auto store = Store();
  // i % 3 cycles through n0, n1 and n2, so 20 writes leave three values and give 20 chances for a
  // temporary file to be left behind.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->WriteInteger(kKey, "n" + std::to_string(i % 3), i));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "config/Velmoran")) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"})) << "no temporary file may stay";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two separate stores share one file. If a write put back contents read before the other store's
// last write, that other value would vanish; all 80 must be there after the joins.
TEST_F(RegistryFile, WritersInTwoThreadsLoseNothing) {
  auto a = Store();
  auto b = Store();
  std::thread ta([&] {
    for (int i = 0; i < 40; ++i) a->WriteInteger(kKey, "a" + std::to_string(i), i);
  });
  std::thread tb([&] {
    for (int i = 0; i < 40; ++i) b->WriteInteger(kKey, "b" + std::to_string(i), i);
  });
  ta.join();
  tb.join();
  auto store = Store();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(store->ReadInteger(kKey, "a" + std::to_string(i)), i);
    EXPECT_EQ(store->ReadInteger(kKey, "b" + std::to_string(i)), i);
  }
}

// A store file that is not ours to read is never replaced: it may hold the
// player's settings, written by a newer program or damaged by something else.
TEST_F(RegistryFile, DamagedFileReadsEmptyIsReportedAndKept) {
  const std::string header = "# Velmoran per-user settings, format 1\n";
  // Each row breaks one rule: no header, G as a hex digit, letters after a number, a number above
  // 2147483647, a missing value field, no final line end, a blank line, an unknown record letter.
  const std::string damaged[] = {
      "garbage\n",
      header + "S\tSoftware\\Velmoran\thwid\tbad escape %G1\n",
      header + "I\tSoftware\\Velmoran\tdebugVersion\t12x\n",
      header + "I\tSoftware\\Velmoran\tdebugVersion\t99999999999\n",
      header + "S\tSoftware\\Velmoran\thwid\n",
      header + "K\tSoftware\\Velmoran",  // cut short
      header + "\n",
      header + "X\tSoftware\\Velmoran\n",
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    // reports[0] below has to be this round's first message, not one left by the previous row.
    reports.clear();
    dir.Write("config/Velmoran/registry", bytes);
    auto store = Store();
    // Damage discards the whole file: even rows that name this very key read as if it did not
    // exist.
    EXPECT_FALSE(store->KeyExists(kKey));
    EXPECT_EQ(store->ReadInteger(kKey, "debugVersion"), std::nullopt);
    EXPECT_FALSE(store->WriteString(kKey, "hwid", "new"));
    EXPECT_FALSE(store->CreateKey("\\Software\\Other"));
    EXPECT_EQ(ReadFileBytes(file), bytes);
    // At least one message for the damage and one for a refused write; the checks below index the
    // list, hence ASSERT.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_NE(reports[0].find(file), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("damaged"), std::string::npos) << reports[0];
    EXPECT_NE(reports.back().find("not written"), std::string::npos) << reports.back();
  }
}

TEST_F(RegistryFile, DamageIsReportedOncePerProblem) {
  dir.Write("config/Velmoran/registry", "garbage\n");
  auto store = Store();
  // Five reads meet the same damage, but only the first may report it.
  for (int i = 0; i < 5; ++i) store->ReadString(kKey, "hwid");
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RegistryFile, UnreadableFileIsKept) {
  // A folder cannot be read as a file even by root, whom permission bits would not stop.
  std::filesystem::create_directories(file);  // a folder where the file should be
  dir.Write("config/Velmoran/registry/inside", "x");
  auto store = Store();
  EXPECT_EQ(store->ReadString(kKey, "hwid"), std::nullopt);
  EXPECT_FALSE(store->WriteString(kKey, "hwid", "new"));
  EXPECT_EQ(ReadFileBytes(file + "/inside"), "x");
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("cannot be read"), std::string::npos) << reports[0];
}

TEST_F(RegistryFile, AnEmptyFileIsAnEmptyStore) {
  // Zero bytes lack the header too, yet count as a new store and not as damage, so the write goes
  // through without a report.
  dir.Write("config/Velmoran/registry", "");
  auto store = Store();
  EXPECT_FALSE(store->KeyExists(kKey));
  EXPECT_TRUE(store->WriteInteger(kKey, "debugVersion", 1));
  EXPECT_EQ(Store()->ReadInteger(kKey, "debugVersion"), 1);
  EXPECT_TRUE(reports.empty());
}

// XDG_CONFIG_HOME wins when absolute, and its trailing slash is not doubled; otherwise the path
// falls back to .config under HOME. With neither set the path is empty.
TEST(Registry, PerUserFileLocation) {
  struct Case {
    std::optional<std::string> xdgConfigHome, home;
    std::string path;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/Velmoran/registry"},
      {"/cfg/", "/home/u", "/cfg/Velmoran/registry"},
      {"relative", "/home/u", "/home/u/.config/Velmoran/registry"},  // a relative one is ignored
      {std::nullopt, "/home/u", "/home/u/.config/Velmoran/registry"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv x("XDG_CONFIG_HOME", c.xdgConfigHome);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(platform::RegistryFilePath(), c.path);
  }
}

TEST(Registry, TheProcessStoreFollowsTheEnvironment) {
  TempDir dir;
  ScopedEnv x("XDG_CONFIG_HOME", dir.Path());
  ASSERT_TRUE(platform::Registry().WriteString(kKey, "video", "1920x1080"));
  EXPECT_EQ(platform::CreateFileRegistryStore(dir / "Velmoran/registry")->ReadString(kKey, "video"), "1920x1080");

  // Registry() was already used above with a valid folder. Once both variables are gone it must
  // fail, so the location may not be fixed at first use.
  ScopedEnv none("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  std::vector<std::string> reports;
  platform::SetRegistryReporter([&](const std::string& m) { reports.push_back(m); });
  EXPECT_FALSE(platform::Registry().WriteString(kKey, "video", "x"));
  EXPECT_FALSE(platform::Registry().KeyExists(kKey));
  // The callback refers to the local vector, so it is removed before that goes out of scope.
  platform::SetRegistryReporter(nullptr);
  // The failed write and the failed lookup share one cause and give one message.
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace

#endif  // _WIN32
