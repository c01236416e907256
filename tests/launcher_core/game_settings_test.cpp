/*
 * Exercises the launcher's game settings: the table of eight parameters, loading their values from
 * an ini file, saving them to a per-user and an installation copy, and merging a suggested
 * configuration text. Values travel as plain integer lists in table order (fs, res, vd, aa, pp,
 * sh, tx, ef), which Values and SetValues copy out of and into the parameters. Files are created
 * in temporary folders and mostly compared as raw bytes, so line ends and untouched foreign keys
 * count too. The save tests share a fixture whose per-user folder exists beforehand while the
 * installation folder does not.
 */
#include "launcher/GameSettings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using launcher::GameSettingsFiles;
using launcher::IniFile;
using launcher::TConfigParams;

const char kGroups[] = "ScalabilityGroups";
const char kUserSettings[] = "/Script/Engine.GameUserSettings";

// The result keeps the table order, so one vector comparison checks both the values and the row
// each belongs to.
std::vector<std::int32_t> Values(const TConfigParams& params) {
  std::vector<std::int32_t> values;
  for (const auto& p : params) values.push_back(p->Value);
  return values;
}

// The loop runs over params, so values needs at least as many entries as the table has rows; a
// shorter list would be read past its end.
void SetValues(TConfigParams& params, const std::vector<std::int32_t>& values) {
  for (std::size_t i = 0; i < params.size(); ++i) params[i]->Value = values[i];
}

TEST(GameSettingsTest, TableInOrder) {
  // The pointers are only carried, never used.
  char rows[8];
  char checkBox, trackBar;
  launcher::ConfigPanelControls c;
  // Labels are listed in the row order expected of the table: Label16 belongs to row 0, then
  // Label7 to Label13 follow for rows 1 to 7.
  ui::Label** labels[] = {&c.Label16, &c.Label7, &c.Label8, &c.Label9, &c.Label10, &c.Label11, &c.Label12, &c.Label13};
  // Each label gets the address of a different byte, so a label attached to the wrong row fails
  // the comparison below.
  for (int i = 0; i < 8; ++i) *labels[i] = reinterpret_cast<ui::Label*>(&rows[i]);
  c.CheckBox1 = reinterpret_cast<ui::Control*>(&checkBox);
  c.TrackBar1 = reinterpret_cast<ui::Control*>(&trackBar);

  TConfigParams params = launcher::CreateConfigParams(c);
  struct Row {
    const char* caption;
    const char* shortName;
    const char* key;
    const char* section;
  };
  const Row expected[] = {
      {"Full Screen", "fs", "FullscreenMode", kUserSettings},
      {"Video Quality", "res", "sg.ResolutionQuality", kGroups},
      {"View Distance", "vd", "sg.ViewDistanceQuality", kGroups},
      {"AntiAliasing", "aa", "sg.AntiAliasingQuality", kGroups},
      {"PostProcess", "pp", "sg.PostProcessQuality", kGroups},
      {"Shadows", "sh", "sg.ShadowQuality", kGroups},
      {"Textures", "tx", "sg.TextureQuality", kGroups},
      {"Effects", "ef", "sg.EffectsQuality", kGroups},
  };
  // An assertion that ends the test here, because the loop below indexes eight entries and would
  // run off a shorter table.
  ASSERT_EQ(params.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(params[i]->Caption, expected[i].caption);
    EXPECT_EQ(params[i]->ShortName, expected[i].shortName);
    EXPECT_EQ(params[i]->Key, expected[i].key);
    EXPECT_EQ(params[i]->GetSection(), expected[i].section);
    EXPECT_EQ(params[i]->Value, 0);
    EXPECT_EQ(params[i]->RowLabel, *labels[i]);
  }
  // The first two rows must be of their own classes, since they behave differently when loaded and
  // saved: the first can drop its key, the second accepts a fraction.
  EXPECT_NE(dynamic_cast<launcher::TConfigParamBool*>(params[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<launcher::TConfigParamVideo*>(params[1].get()), nullptr);
  EXPECT_EQ(params[0]->Control, c.CheckBox1);
  EXPECT_EQ(params[1]->Control, c.TrackBar1);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(params[i]->Control, nullptr);
}

// One ini file text and the values loading it must give. The name serves as the test name suffix
// and, through PrintTo, as the printed form of the parameter.
struct LoadCase {
  const char* name;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
  std::string file;
  std::vector<std::int32_t> expected;  // fs, res, vd, aa, pp, sh, tx, ef
};

class LoadGameSettingsTest : public ::testing::TestWithParam<LoadCase> {};

// The parameters start at 0, so a 1, 100 or 3 that the file does not contain can come only from
// the defaults applied while loading.
TEST_P(LoadGameSettingsTest, ReadsWithDefaults) {
  testsupport::TempDir dir;
  const std::string path = (dir / "GameUserSettings.ini");
  testsupport::WriteFileBytes(path, GetParam().file);
  TConfigParams params = launcher::CreateConfigParams();
  launcher::LoadGameSettings(params, path);
  EXPECT_EQ(Values(params), GetParam().expected);
}

// Defaults are 1 for fs, 100 for res and 3 for the rest, used when a key is missing or its text is
// no integer. Only res takes a fraction: 85.9 loads as 85 and 70.000000 as 70, while
// sg.ShadowQuality=1.5 falls back to 3. Hexadecimal is read, so 0x2 gives 2. Values are not
// clamped: 2 for fs and 7 for ef come through as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadGameSettingsTest,
    ::testing::Values(
        LoadCase{"MissingKeysGiveDefaults",
                 "[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n",
                 {1, 100, 3, 3, 3, 2, 3, 3}},
        LoadCase{"GameWrittenFile",
                 "[/Script/Engine.GameUserSettings]\r\nFullscreenMode=0\r\n[ScalabilityGroups]\r\n"
                 "sg.ResolutionQuality=70.000000\r\nsg.ViewDistanceQuality=0\r\nsg.AntiAliasingQuality=1\r\n"
                 "sg.PostProcessQuality=2\r\nsg.ShadowQuality=3\r\nsg.TextureQuality=0x2\r\nsg.EffectsQuality=1\r\n",
                 {0, 70, 0, 1, 2, 3, 2, 1}},
        LoadCase{"NoIntegers",
                 "[/Script/Engine.GameUserSettings]\nFullscreenMode=yes\n[ScalabilityGroups]\n"
                 "sg.ResolutionQuality=abc\nsg.ShadowQuality=1.5\n",
                 {1, 100, 3, 3, 3, 3, 3, 3}},
        LoadCase{"VideoFractionTakesWholePart",
                 "[ScalabilityGroups]\nsg.ResolutionQuality=85.9\n",
                 {1, 85, 3, 3, 3, 3, 3, 3}},
        LoadCase{"OutOfRangeKept",
                 "[/Script/Engine.GameUserSettings]\nFullscreenMode=2\n[ScalabilityGroups]\nsg.EffectsQuality=7\n",
                 {2, 100, 3, 3, 3, 3, 3, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file differs from a file with missing keys: the values stay at 0 instead of turning
// into 1, 100 and 3.
TEST(GameSettingsTest, MissingFileChangesNothing) {
  testsupport::TempDir dir;
  TConfigParams params = launcher::CreateConfigParams();
  launcher::LoadGameSettings(params, (dir / "GameUserSettings.ini"));
  EXPECT_EQ(Values(params), std::vector<std::int32_t>(8, 0));
}

// The members initialise in declaration order, so dir must stay ahead of files, whose paths are
// built from it. SetUp makes the "user" folder alone; the installation path has no folders yet,
// which lets a test see whether saving creates them.
class SaveGameSettingsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  GameSettingsFiles files{(dir / "user/GameUserSettings.ini"),
                          (dir / "game/Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini")};
  TConfigParams params = launcher::CreateConfigParams();
  void SetUp() override { std::filesystem::create_directories(std::filesystem::path(dir.Path()) / "user"); }
  // Holds keys and a section the launcher does not manage, before, between and after its own, so a
  // save that rewrites or reorders the file is noticed.
  const std::string foreign =
      "[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\nFullscreenMode=0\r\n\r\n"
      "[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\n\r\n[Internationalization]\r\nCulture=en\r\n";
};

// Existing keys are replaced where they stand, so 100.000000 becomes 70 in its own line. The six
// missing sg. keys are added at the end of their section, ahead of the blank line that separates
// it from the next one.
TEST_F(SaveGameSettingsTest, TickedBoxAndSliderWriteBothFiles) {
  testsupport::WriteFileBytes(files.PerUser, foreign);
  SetValues(params, {0, 70, 0, 1, 2, 3, 2, 1});
  launcher::SaveGameSettings(params, files);
  const std::string expectedUser =
      "[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\nFullscreenMode=0\r\n\r\n"
      "[ScalabilityGroups]\r\nsg.ResolutionQuality=70\r\nsg.ViewDistanceQuality=0\r\nsg.AntiAliasingQuality=1\r\n"
      "sg.PostProcessQuality=2\r\nsg.ShadowQuality=3\r\nsg.TextureQuality=2\r\nsg.EffectsQuality=1\r\n\r\n"
      "[Internationalization]\r\nCulture=en\r\n";
  EXPECT_EQ(testsupport::ReadFileIfAny(files.PerUser), expectedUser);
  // The installation copy did not exist: its folders are made and it holds the same settings.
  for (const std::string& path : {files.PerUser, files.Installation}) {
    SCOPED_TRACE(path);
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString(kUserSettings, "FullscreenMode"), "0");
    EXPECT_EQ(ini.ReadString(kGroups, "sg.ResolutionQuality"), "70");
    // The fallback of -1 differs from the expected 1, so a missing key cannot pass for a written
    // one.
    EXPECT_EQ(ini.ReadInteger(kGroups, "sg.EffectsQuality", -1), 1);
  }
}

// A value of 1 for fs is stored by deleting the key, which fits the load default: a file without
// FullscreenMode reads back as 1. Both copies start with FullscreenMode=0, so the removal is a
// real change in each.
TEST_F(SaveGameSettingsTest, ClearBoxRemovesTheKeyFromBothFiles) {
  testsupport::WriteFileBytes(files.PerUser, foreign);
  testsupport::WriteFileBytes(files.Installation, foreign);
  SetValues(params, {1, 100, 3, 3, 3, 3, 3, 3});
  launcher::SaveGameSettings(params, files);
  for (const std::string& path : {files.PerUser, files.Installation}) {
    SCOPED_TRACE(path);
    IniFile ini(path);
    EXPECT_FALSE(ini.ValueExists(kUserSettings, "FullscreenMode"));
    EXPECT_EQ(ini.ReadString(kUserSettings, "bUseVSync"), "False");
    EXPECT_EQ(ini.ReadString("Internationalization", "Culture"), "en");
  }
}

TEST_F(SaveGameSettingsTest, InstallationCopyFailureIsIgnored) {
  // A file where the installation copy's folder should be: that copy cannot be written.
  files.Installation = (dir / "blocked/GameUserSettings.ini");
  // A regular file named "blocked" stands where a folder is needed, so neither the folder nor the
  // copy inside it can be created.
  testsupport::WriteFileBytes((dir / "blocked"), "not a folder");
  SetValues(params, {0, 50, 1, 1, 1, 1, 1, 1});
  EXPECT_NO_THROW(launcher::SaveGameSettings(params, files));
  EXPECT_EQ(IniFile(files.PerUser).ReadInteger(kGroups, "sg.ResolutionQuality", -1), 50);
}

// The two copies are written in a fixed order. A failure on the per-user file raises
// IniWriteError, leaves that file's bytes as they were and stops the save, which the absent
// installation copy proves.
TEST_F(SaveGameSettingsTest, PerUserFailureReachesCallerBeforeInstallationCopy) {
  testsupport::WriteFileBytes(files.PerUser, foreign);
  std::filesystem::permissions(files.PerUser, std::filesystem::perms::owner_read);
  SetValues(params, {0, 50, 1, 1, 1, 1, 1, 1});
  EXPECT_THROW(launcher::SaveGameSettings(params, files), launcher::IniWriteError);
  EXPECT_EQ(testsupport::ReadFileIfAny(files.PerUser), foreign);
  EXPECT_FALSE(testsupport::ReadFileIfAny(files.Installation).has_value());
}

#ifndef _WIN32
// The installation copy lies in the game folder, which others may write: a
// link planted in the copy's place or on its way is refused, never written
// through; the per-user copy is written all the same.
TEST_F(SaveGameSettingsTest, InstallationCopyNeverWritesThroughALink) {
  namespace fs = std::filesystem;
  // A second temporary folder, apart from the one holding the game, plays the place a link leads
  // to.
  testsupport::TempDir outside;
  const std::string victim = outside.Write("victim.ini", "outside");
  // The other save tests leave this member at its default; here it names the root below which the
  // installation copy lies.
  files.InstallationFolder = dir / "game";
  struct Case {
    const char* name;
    std::string link, target;
  } cases[] = {
      {"the file itself", files.Installation, victim},
      {"a folder on its way", dir / "game/Velmoran/Saved", outside.Path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the tree deletes a link itself and not what it points to, so victim.ini survives
    // from one case to the next.
    fs::remove_all(dir / "game");
    fs::create_directories(fs::path(c.link).parent_path());
    fs::create_symlink(c.target, c.link);
    SetValues(params, {0, 50, 1, 1, 1, 1, 1, 1});
    EXPECT_NO_THROW(launcher::SaveGameSettings(params, files));
    EXPECT_EQ(outside.Read("victim.ini"), "outside");
    // Victim.ini must remain the sole entry: with the folder link, a save that followed it would
    // leave a new Config folder here.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(IniFile(files.PerUser).ReadInteger(kGroups, "sg.ResolutionQuality", -1), 50);
  }
  // A plain game folder gets its copy through the folder's handle.
  fs::remove_all(dir / "game");
  // The values are still those set in the last loop round, so 50 is expected again, this time in
  // the installation copy.
  launcher::SaveGameSettings(params, files);
  EXPECT_EQ(IniFile(files.Installation).ReadInteger(kGroups, "sg.ResolutionQuality", -1), 50);
}
#endif

// One suggested text, the values it must lead to, and whether a save is expected at all.
struct SuggestCase {
  const char* name;
  friend void PrintTo(const SuggestCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::vector<std::int32_t> expected;  // from the start values {0, 70, 0, 0, 0, 0, 0, 0}
  bool written;
};

class ApplySuggestedConfigTest : public ::testing::TestWithParam<SuggestCase> {};

// Applying a suggestion changes the parameters and saves them in one call. Where a save is
// expected, both files must exist and loading the per-user one into a fresh table must give the
// same values, fs included, whether its key was written or dropped.
TEST_P(ApplySuggestedConfigTest, TakesNamedValues) {
  testsupport::TempDir dir;
  GameSettingsFiles files{(dir / "user/GameUserSettings.ini"), (dir / "game/GameUserSettings.ini")};
  std::filesystem::create_directories(std::filesystem::path(dir.Path()) / "user");
  TConfigParams params = launcher::CreateConfigParams();
  SetValues(params, {0, 70, 0, 0, 0, 0, 0, 0});
  launcher::ApplySuggestedConfig(params, GetParam().text, files);
  EXPECT_EQ(Values(params), GetParam().expected);
  EXPECT_EQ(testsupport::ReadFileIfAny(files.PerUser).has_value(), GetParam().written);
  EXPECT_EQ(testsupport::ReadFileIfAny(files.Installation).has_value(), GetParam().written);
  if (GetParam().written) {
    TConfigParams reloaded = launcher::CreateConfigParams();
    launcher::LoadGameSettings(reloaded, files.PerUser);
    EXPECT_EQ(Values(reloaded), GetParam().expected);
  }
}

// Names match regardless of case, and unknown names are skipped: "sh=1,TX=2,ef=,zz=5" sets sh to 1
// and tx to 2 and leaves ef at 0. With "sh=1,sh=2,sh=" the first item counts. Text that is no
// whole integer, such as abc, 1.5 or 0x, keeps the old value while later items still apply. Any
// non-empty text here leads to a save, but an empty one writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySuggestedConfigTest,
    ::testing::Values(
        SuggestCase{"MixedCaseEmptyAndUnknown", "sh=1,TX=2,ef=,zz=5", {0, 70, 0, 0, 0, 1, 2, 0}, true},
        SuggestCase{"EmptyTextDoesNothing", "", {0, 70, 0, 0, 0, 0, 0, 0}, false},
        SuggestCase{"FirstItemOfANameWins", "sh=1,sh=2,sh=", {0, 70, 0, 0, 0, 1, 0, 0}, true},
        SuggestCase{"NoIntegerKeepsValue", "sh=abc,vd=1.5,pp=0x,aa=3", {0, 70, 0, 3, 0, 0, 0, 0}, true},
        SuggestCase{"AllSettings", "fs=1,res=55,vd=1,aa=2,pp=3,sh=0,tx=1,ef=2", {1, 55, 1, 2, 3, 0, 1, 2}, true},
        SuggestCase{"ItemsWithoutEquals", "sh,,tx=3", {0, 70, 0, 0, 0, 0, 3, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The test makes no folders itself, so the directory found at the end was created by getConfigPath
// while it built the path.
TEST(GameSettingsTest, ConfigPathBelowLocalAppData) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env("LOCALAPPDATA", dir.Path());
  const std::string path = launcher::getConfigPath("GameUserSettings.ini");
  const std::filesystem::path folder = std::filesystem::path(dir.Path()) / "Velmoran" / "Saved" / "Config" /
                                       "WindowsNoEditor";
  EXPECT_EQ(std::filesystem::path(path), folder / "GameUserSettings.ini");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
