/*
 * Tests the INI reader and writer on real files in temporary folders. Read cases write given bytes
 * and look up one integer; write cases apply one change and compare the whole file byte for byte,
 * so a disturbed comment, blank line or line end shows. The remaining tests cover files that are
 * missing, read-only, in UTF-16 or in an absent folder. A refused write has to raise
 * IniWriteError, and where a file already exists its bytes must be the same afterwards.
 */
#include "launcher/IniFile.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using launcher::IniFile;
using launcher::IniWriteError;

// The UTF-8 byte order mark: reads must look past it to find the first section, and writes must
// keep it.
const std::string kBom = "\xEF\xBB\xBF";

// ---- Reads ----

struct ReadCase {
  // Also becomes the last part of the test's name, so it must be unique in its table and hold only
  // characters googletest accepts there.
  const char* name;
  // Found by googletest through argument-dependent lookup; without it a failure would print the
  // raw bytes of the struct.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
  std::string content;
  const char* section;
  const char* key;
  std::int32_t expected;  // integer read with the default -7
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

// No row stores -7, so an expected -7 means that the default came back rather than a parsed value.
TEST_P(IniReadTest, IntegerRead) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.ini");
  testsupport::WriteFileBytes(path, GetParam().content);
  EXPECT_EQ(IniFile(path).ReadInteger(GetParam().section, GetParam().key, -7), GetParam().expected);
}

const char kGroups[] = "[ScalabilityGroups]\r\n";

// The whole value must parse, so "70.000000", "5x" and a bare "0x" give the default. Hex fills all
// 32 bits, which makes 0xFFFFFFFF read as -1, while 99999999999 does not fit and gives the
// default. Names match without regard to case or surrounding blanks. Sections of the same name are
// searched in file order: in DuplicateSectionFirstKeyWins the first has no "a", the 9 belongs to
// [X], and 2 comes before 3. NotIniAtAll passes its length of 16 because the text starts with a
// zero byte, which would otherwise end it at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    ::testing::Values(
        ReadCase{"Decimal", std::string(kGroups) + "sg.ShadowQuality=2\r\n", "ScalabilityGroups", "sg.ShadowQuality",
                 2},
        ReadCase{"Negative", std::string(kGroups) + "a=-5\r\n", "ScalabilityGroups", "a", -5},
        ReadCase{"HexLower", std::string(kGroups) + "a=0x1F\r\n", "ScalabilityGroups", "a", 31},
        ReadCase{"HexUpperX", std::string(kGroups) + "a=0X10\r\n", "ScalabilityGroups", "a", 16},
        ReadCase{"HexAllBits", std::string(kGroups) + "a=0xFFFFFFFF\r\n", "ScalabilityGroups", "a", -1},
        ReadCase{"Fraction", std::string(kGroups) + "a=70.000000\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"Text", std::string(kGroups) + "a=abc\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"TrailingText", std::string(kGroups) + "a=5x\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"BareHexPrefix", std::string(kGroups) + "a=0x\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"Empty", std::string(kGroups) + "a=\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"TooLarge", std::string(kGroups) + "a=99999999999\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"MissingKey", std::string(kGroups) + "b=1\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"KeyOfOtherSection", "[Other]\r\na=1\r\n[ScalabilityGroups]\r\nb=2\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"CaseAndBlanks", "[ scalabilitygroups ]\n  SG.SHADOWQUALITY =  3  \n", "ScalabilityGroups",
                 "sg.ShadowQuality", 3},
        ReadCase{"BomBeforeFirstSection", kBom + "[ScalabilityGroups]\na=4\n", "ScalabilityGroups", "a", 4},
        ReadCase{"CommentedOut", std::string(kGroups) + ";a=1\r\n", "ScalabilityGroups", "a", -7},
        ReadCase{"DuplicateKeyFirstWins", std::string(kGroups) + "a=1\r\na=2\r\n", "ScalabilityGroups", "a", 1},
        ReadCase{"DuplicateSectionFirstKeyWins",
                 "[ScalabilityGroups]\nb=0\n[X]\na=9\n[ScalabilityGroups]\na=2\n[scalabilitygroups]\na=3\n",
                 "ScalabilityGroups", "a", 2},
        ReadCase{"NotIniAtAll", std::string("\x00\x01garbage\xFF\n=\n[\n]", 16), "ScalabilityGroups", "a", -7}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither constructing an IniFile on an absent path nor reading from it raises: an integer falls
// back to the caller's default and a string to an empty optional.
TEST(IniFileTest, MissingFileReadsDefaults) {
  testsupport::TempDir dir;
  IniFile ini((dir / "none.ini"));
  EXPECT_EQ(ini.ReadInteger("S", "k", 3), 3);
  EXPECT_FALSE(ini.ReadString("S", "k").has_value());
}

// ---- Writes: everything but the one line stays as it was ----

struct WriteCase {
  const char* name;
  // Same purpose as in ReadCase: failures show the case name instead of the struct's bytes.
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
  std::optional<std::string> before;  // nullopt: no file yet
  // Runs once on an IniFile constructed after the "before" bytes are in place.
  std::function<void(IniFile&)> change;
  std::string after;
};

class IniWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyItsLine) {
  testsupport::TempDir dir;
  const std::string path = (dir / "GameUserSettings.ini");
  // With no "before" the path stays absent, so the change itself has to create the file or leave
  // it absent.
  if (GetParam().before) testsupport::WriteFileBytes(path, *GetParam().before);
  IniFile ini(path);
  GetParam().change(ini);
  // "<missing>" keeps an absent file apart from an empty one; DeleteMissingKeyWritesNothing
  // depends on that.
  EXPECT_EQ(testsupport::ReadFileIfAny(path).value_or("<missing>"), GetParam().after);
}

// Holds what a careless rewrite would lose: a byte order mark, a comment, CRLF ends, blank lines
// between sections, and a number with trailing zeros that must survive when another key is
// written.
const std::string kForeignCrLf = kBom +
                                 "; written by the game\r\n"
                                 "[/Script/Engine.GameUserSettings]\r\n"
                                 "bUseVSync=False\r\n"
                                 "FullscreenMode=0\r\n"
                                 "\r\n"
                                 "[ScalabilityGroups]\r\n"
                                 "sg.ResolutionQuality=100.000000\r\n"
                                 "sg.ShadowQuality=3\r\n"
                                 "\r\n"
                                 "[Internationalization]\r\n"
                                 "Culture=en\r\n";

// A write changes the first line holding the key, even if only a later section of the same name
// has it; otherwise the key goes after the section's last key, before the blank line. A new
// section is set off by a blank line and uses the file's own line ends, CRLF for a new file. A
// missing final line end stays missing when a key is added or the last line deleted: "[A]\nx=1"
// becomes "[A]\nx=1\ny=2". Deleting differs from writing in that it takes all matching lines, in
// repeated sections too.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteTest,
    ::testing::Values(
        WriteCase{"ReplaceInPlaceCrLfBom", kForeignCrLf,
                  [](IniFile& ini) { ini.WriteInteger("scalabilitygroups", "sg.ShadowQuality", 1); },
                  kBom + "; written by the game\r\n[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n"
                         "FullscreenMode=0\r\n\r\n[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\n"
                         "sg.ShadowQuality=1\r\n\r\n[Internationalization]\r\nCulture=en\r\n"},
        WriteCase{"FloatWriteIsPlainDigits", kForeignCrLf,
                  [](IniFile& ini) { ini.WriteFloat("ScalabilityGroups", "sg.ResolutionQuality", 70.0); },
                  kBom + "; written by the game\r\n[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n"
                         "FullscreenMode=0\r\n\r\n[ScalabilityGroups]\r\nsg.ResolutionQuality=70\r\n"
                         "sg.ShadowQuality=3\r\n\r\n[Internationalization]\r\nCulture=en\r\n"},
        WriteCase{"NewKeyAfterLastKeyOfSection", kForeignCrLf,
                  [](IniFile& ini) { ini.WriteInteger("ScalabilityGroups", "sg.TextureQuality", 2); },
                  kBom + "; written by the game\r\n[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n"
                         "FullscreenMode=0\r\n\r\n[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\n"
                         "sg.ShadowQuality=3\r\nsg.TextureQuality=2\r\n\r\n[Internationalization]\r\nCulture=en\r\n"},
        WriteCase{"DeleteKeyKeepsNeighbours", kForeignCrLf,
                  [](IniFile& ini) { ini.DeleteKey("/Script/Engine.GameUserSettings", "fullscreenmode"); },
                  kBom + "; written by the game\r\n[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n"
                         "\r\n[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\n"
                         "sg.ShadowQuality=3\r\n\r\n[Internationalization]\r\nCulture=en\r\n"},
        WriteCase{"NewSectionKeepsLfLineEnds", std::string("[A]\nx=1\n"),
                  [](IniFile& ini) { ini.WriteString("/Script/Velmoran.VM_GameInstance", "serverHWId", "AB12"); },
                  "[A]\nx=1\n\n[/Script/Velmoran.VM_GameInstance]\nserverHWId=AB12\n"},
        WriteCase{"NewSectionAfterLastLineWithoutEnd", std::string("[A]\r\nx=1"),
                  [](IniFile& ini) { ini.WriteInteger("B", "y", 2); }, "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"},
        WriteCase{"NewKeyInSectionEndingTheFile", std::string("[A]\nx=1"),
                  [](IniFile& ini) { ini.WriteInteger("a", "y", 2); }, "[A]\nx=1\ny=2"},
        WriteCase{"NewFileUsesCrLf", std::nullopt,
                  [](IniFile& ini) { ini.WriteInteger("/Script/Engine.GameUserSettings", "FullscreenMode", 0); },
                  "[/Script/Engine.GameUserSettings]\r\nFullscreenMode=0\r\n"},
        WriteCase{"DuplicatesWriteTheFirst", std::string("[A]\nk=1\n[B]\n[a]\nk=2\nK=3\n"),
                  [](IniFile& ini) { ini.WriteInteger("A", "k", 9); }, "[A]\nk=9\n[B]\n[a]\nk=2\nK=3\n"},
        WriteCase{"DuplicateSectionKeyOnlyInSecond", std::string("[A]\nj=1\n[a]\nk=2\n"),
                  [](IniFile& ini) { ini.WriteInteger("A", "k", 9); }, "[A]\nj=1\n[a]\nk=9\n"},
        WriteCase{"DeleteLastLineWithoutEnd", std::string("[A]\r\nx=1\r\ny=2"),
                  [](IniFile& ini) { ini.DeleteKey("A", "y"); }, "[A]\r\nx=1"},
        // A deleted key must read back as absent, so a second line of it goes too.
        WriteCase{"DeleteTakesEveryLineOfTheKey", std::string("[A]\r\nx=0s]\r\ny=2\r\nX=0\r\n[a]\r\nx=3\r\n"),
                  [](IniFile& ini) { ini.DeleteKey("A", "x"); }, "[A]\r\ny=2\r\n[a]\r\n"},
        WriteCase{"DeleteMissingKeyWritesNothing", std::nullopt, [](IniFile& ini) { ini.DeleteKey("A", "y"); },
                  "<missing>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFileTest, WritesLeaveNoTemporaryFilesAndKeepPermissions) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.ini");
  testsupport::WriteFileBytes(path, "[A]\nx=1\n");
  // Set explicitly so that a file created afresh in place of the old one would show: under the
  // common umask of 022 it would get 0644.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  IniFile ini(path);
  // Repeated writes give leftovers a chance to pile up, and the delete below covers the other way
  // of changing the file.
  for (int i = 0; i < 5; ++i) ini.WriteInteger("A", "x", i);
  ini.DeleteKey("A", "x");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++entries;
  }
  // The one entry is a.ini itself; a forgotten temporary file would raise the count.
  EXPECT_EQ(entries, 1);
#ifndef _WIN32  // Windows files have no such mode
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
#endif
  // Deleting the only key leaves its section header in place.
  EXPECT_EQ(testsupport::ReadFileIfAny(path), "[A]\n");
}

// On POSIX, replacing a file by rename depends on the folder's permissions, not on the file's, so
// a refusal cannot be left to such a rename.
TEST(IniFileTest, ReadOnlyFileIsRefusedAndLeftAlone) {
  testsupport::TempDir dir;
  const std::string path = (dir / "GameUserSettings.ini");
  const std::string content = "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n";
  testsupport::WriteFileBytes(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  IniFile ini(path);
  // The three changes replace a line, add a section and remove a line, so each kind of edit has to
  // meet the refusal.
  for (const auto& change :
       std::vector<std::function<void()>>{[&] { ini.WriteInteger("ScalabilityGroups", "sg.ShadowQuality", 1); },
                                          [&] { ini.WriteInteger("Other", "k", 1); },
                                          [&] { ini.DeleteKey("ScalabilityGroups", "sg.ShadowQuality"); }}) {
    try {
      change();
      ADD_FAILURE() << "a write to a read-only file succeeded";
    } catch (const IniWriteError& e) {
      // The path in the message is what tells a user which file to unlock, so it is part of the
      // contract.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(testsupport::ReadFileIfAny(path), content);
  // A failed write must not leave its value behind in the same object: 3 is read, not the refused
  // 1.
  EXPECT_EQ(ini.ReadInteger("ScalabilityGroups", "sg.ShadowQuality", 0), 3);  // still readable
  EXPECT_NO_THROW(ini.DeleteKey("ScalabilityGroups", "absent"));              // nothing to change
}

// Inserting single-byte text into a file of two-byte characters would garble it, so the writer has
// to raise before it touches the bytes.
TEST(IniFileTest, Utf16FileIsNotEdited) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.ini");
  // The length is given because the text contains zero bytes: 2 for the little-endian byte order
  // mark plus 5 characters of 2 bytes each make 12.
  const std::string content("\xFF\xFE[\0A\0]\0\r\0\n\0", 12);
  testsupport::WriteFileBytes(path, content);
  IniFile ini(path);
  EXPECT_THROW(ini.WriteInteger("A", "k", 1), IniWriteError);
  EXPECT_EQ(testsupport::ReadFileIfAny(path), content);
}

// A missing file is created by a write, but a missing folder is an error, and the message has to
// carry the full path.
TEST(IniFileTest, WriteIntoMissingFolderRaisesNamingThePath) {
  testsupport::TempDir dir;
  const std::string path = (dir / "no/such/folder/a.ini");
  try {
    IniFile(path).WriteInteger("A", "k", 1);
    ADD_FAILURE() << "no error";
  } catch (const IniWriteError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// Whole numbers get neither a decimal point nor an exponent: default stream formatting would turn
// 1000000000 into "1e+09".
TEST(IniFileTest, FloatTexts) {
  EXPECT_EQ(launcher::FormatIniFloat(70), "70");
  EXPECT_EQ(launcher::FormatIniFloat(0), "0");
  EXPECT_EQ(launcher::FormatIniFloat(-5), "-5");
  EXPECT_EQ(launcher::FormatIniFloat(1000000000), "1000000000");
  EXPECT_EQ(launcher::FormatIniFloat(2.5), "2.5");
}

}  // namespace
