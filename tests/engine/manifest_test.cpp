// proceedXML: the manifest against the disk, and the job list it yields.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/Paths.h"
#include "engine/InstalledState.h"
#include "engine/ManifestTrust.h"
#include "engine/ParsedManifest.h"
#include "engine/SessionState.h"
#include "engine/UpdatePlan.h"
#include "engine/Random.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SignedManifest.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using namespace enginetest;

// Each test gets its own game folder and engine doubles, puts files on disk, runs a manifest
// through proceedXML and then compares two things: the job list returned and what is on disk
// afterwards. The server address, the process kind, the installed record and the signature state
// live in the engine, outside the fixture, and outlast a single call. A test that depends on one
// of them sets it first, or runs its calls in an order that leaves it as needed.
class Manifest : public ::testing::Test {
 protected:
  // Both arguments are pasted in as raw XML, so character references such as "&#13;" reach the
  // parser and a caller closes its own tags. With the default for `servers` the manifest has no
  // servers element at all, which is a case of its own and not the same as an empty one.
  std::unique_ptr<engine::TDownloadList> Proceed(const std::string& packages, const std::string& servers = "") {
    auto doc = engine::CreateXmlDocument();
    doc->LoadFromBytes("<manifest>" + servers + "<packages>" + packages + "</packages></manifest>");
    return engine::proceedXML(*doc);
  }
  std::string Read(const std::string& rel) const { return ReadFileBytes(game.Abs(rel)); }
  // fs::exists follows links, so a link whose target is missing counts as absent here.
  bool Exists(const std::string& rel) const { return fs::exists(game.Abs(rel)); }

  // Members are built in this order and destroyed in reverse, so the folder is there before the
  // doubles and outlives them.
  GameFolder game;
  EngineDoubles doubles;
};

// The manifest holds "package" where "packages" is required, next to a server entry that would be
// usable. The address staying as it was shows that a manifest without packages is given up before
// its servers are applied. The test doesn't set the address itself, so it relies on the setup
// having left the local one.
TEST_F(Manifest, WithoutPackagesTheListIsInvalidAndTheServersAreNotLookedAt) {
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes("<m><servers><s address=\"http://elsewhere/\"/></servers><package/></m>");
  auto list = engine::proceedXML(*doc);
  EXPECT_EQ(list->ErrorText, "Invalid data from server");
  EXPECT_TRUE(list->Jobs.empty());
  EXPECT_EQ(engine::DistributionURL, "http://127.0.0.1:1/distribution/");
}

// The servers element and its address attribute are matched in any letter case, and the entry
// itself may have any name. When the element is missing, has no entries, or has an entry with a
// missing or empty address, the address already in place stays.
TEST_F(Manifest, ServerChoice) {
  struct Case {
    const char* servers;
    const char* expected;
  } cases[] = {
      {"", "http://127.0.0.1:1/distribution/"},
      {"<SERVERS/>", "http://127.0.0.1:1/distribution/"},
      {"<Servers><s/></Servers>", "http://127.0.0.1:1/distribution/"},
      {"<Servers><s address=\"\"/></Servers>", "http://127.0.0.1:1/distribution/"},
      {"<Servers><any ADDRESS=\"http://mirror:8080/d/\"/></Servers>", "http://mirror:8080/d/"},
  };
  for (const Case& c : cases) {
    // The fallback cases expect the address that was there before the call, so it is set anew each
    // time; otherwise a server drawn by one case would become the starting point of the next.
    engine::DistributionURL = "http://127.0.0.1:1/distribution/";
    auto list = Proceed("<file file=\"a.pak\" size=\"3\"><p file=\"a.pak\"/></file>", c.servers);
    EXPECT_EQ(list->ErrorText, "") << c.servers;
    EXPECT_EQ(engine::DistributionURL, c.expected) << c.servers;
    ASSERT_EQ(list->Jobs.size(), 1u);
    EXPECT_EQ(list->Jobs[0]->URL, std::string(c.expected) + "a.pak") << "jobs use the server drawn";
  }

  // Several entries: the jobs name the first usable one (the preferred
  // server); every usable one is lined up in the manifest's order.
  engine::SessionState state;
  // The outcome is read from this local state and not from the engine's global address, so the
  // earlier loop has no influence on what follows.
  state.DistributionURL = "http://127.0.0.1:1/distribution/";
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(
      "<m><servers><s address=\"\"/><s address=\"A/\"/><s address=\"B/\"/>"
      "<s address=\"C/\"/></servers><packages><file file=\"a.pak\" size=\"3\"><p file=\"a.pak\"/></file></packages></m>");
  auto result = engine::CheckManifest(engine::ParsedManifest::Read(*doc), nullptr, state);
  EXPECT_EQ(state.DistributionURL, "A/");
  ASSERT_NE(state.Health, nullptr);
  // Four entries are listed and the first has an empty address, so three are left: A/ at 0, B/ at
  // 1 and C/ at 2. The dropped entry leaves no gap in the numbering.
  ASSERT_EQ(state.Health->Count(), 3);
  EXPECT_EQ(state.Health->Base(0), "A/");
  EXPECT_EQ(state.Health->Base(2), "C/");
  ASSERT_EQ(result.Jobs->Jobs.size(), 1u);
  EXPECT_EQ(result.Jobs->Jobs[0]->URL, "A/a.pak");

  // No usable entry: a list of one, the distribution folder.
  doc->LoadFromBytes("<m><packages><file file=\"a.pak\" size=\"3\"><p file=\"a.pak\"/></file></packages></m>");
  // The same state is used again, so its distribution folder is by now the "A/" chosen by the
  // first call. The new list holds just that one, which also shows that the three servers of the
  // earlier manifest are replaced and not added to.
  engine::CheckManifest(engine::ParsedManifest::Read(*doc), nullptr, state);
  ASSERT_EQ(state.Health->Count(), 1);
  EXPECT_EQ(state.Health->Base(0), "A/");
}

TEST_F(Manifest, JobFieldsFromTheFileElementAndItsParts) {
  engine::DistributionURL = "http://dist/d/";
  // One file with five parts gives five jobs. The target comes from the part's saveAs or, without
  // it, from the file element; the temporary file always follows the part's own name. So the first
  // part, game.pak.1, is saved as game.pak, and the second is downloaded to
  // download/sub/dir/p2.download but saved as other/p2.bin.
  auto list = Proceed(
      "<file file=\"Velmoran\\Content\\game.pak\" size=\"1000\">"
      "  <part file=\"Velmoran\\Content\\game.pak.1\" size=\"600\" sha1=\"abcdef0123456789abcdef0123456789abcdef01\"/>"
      "  <part file=\"sub/dir/p2\" saveAs=\"other/p2.bin\"/>"
      "  <part file=\"p3\" size=\"0\"/>"
      "  <part file=\"p4\" size=\"-5\"/>"
      "  <part file=\"p5\" size=\"12abc\"/>"
      "</file>");
  ASSERT_EQ(list->ErrorText, "");
  ASSERT_EQ(list->Jobs.size(), 5u);

  const auto& first = *list->Jobs[0];
  EXPECT_EQ(first.Index, 0);
  EXPECT_EQ(first.URL, "http://dist/d/Velmoran\\Content\\game.pak.1") << "appended unchanged";
  // On disk the manifest's backslashes become folder separators, while the URL above keeps them as
  // they were written.
  EXPECT_EQ(first.FileName, game.Abs("Velmoran/Content/game.pak"));
  EXPECT_EQ(first.TempFile, game.Abs("download/Velmoran/Content/game.pak.1.download"));
  EXPECT_EQ(first.TempFile, engine::getDownloadFile("Velmoran\\Content\\game.pak.1"));
  EXPECT_EQ(first.Size, 600);
  EXPECT_EQ(first.SHA1, "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(first.Downloaded, 0);
  EXPECT_FALSE(first.Installed);
  EXPECT_FALSE(first.Resumed);
  EXPECT_EQ(first.ErrorText, "");
  EXPECT_EQ(first.Downloader, nullptr);

  const auto& second = *list->Jobs[1];
  EXPECT_EQ(second.Index, 1);
  EXPECT_EQ(second.FileName, game.Abs("other/p2.bin"));
  EXPECT_EQ(second.TempFile, game.Abs("download/sub/dir/p2.download"));
  EXPECT_EQ(second.Size, 1000) << "a part without size takes the file's";
  EXPECT_EQ(second.SHA1, "");

  // A part's size counts only when it is a positive number. 0, -5 and "12abc" all fall back to the
  // file's 1000, just as a missing size does. The file's own size gets no such leniency, as the
  // next test shows.
  EXPECT_EQ(list->Jobs[2]->Size, 1000) << "size 0";
  EXPECT_EQ(list->Jobs[3]->Size, 1000) << "negative size";
  EXPECT_EQ(list->Jobs[4]->Size, 1000) << "size that is not a number";
  EXPECT_EQ(list->Jobs[4]->Index, 4);
}

// A file's size that cannot be right would install an empty file or overflow
// what the update needs: the whole manifest is refused, before anything is touched.
TEST_F(Manifest, SizesThatCannotBeRightRefuseTheWholeManifest) {
  WriteFileBytes(game.Abs("b.pak"), "wrong size");
  const std::string abc = Sha1Upper("abc");
  // This digest separates the two kinds of size 0: with the digest of no bytes the entry is
  // consistent and gives an empty file, while with the digest of "abc" the size contradicts the
  // content and the manifest is refused.
  const std::string empty = Sha1Upper("");
  struct Case {
    const char* name;
    std::string entry;
    bool refused;
  } cases[] = {
      {"not a number", "<file file=\"x.pak\" size=\"12abc\"><p file=\"x\" sha1=\"" + abc + "\"/></file>", true},
      {"negative", "<file file=\"x.pak\" size=\"-7\"><p file=\"x\"/></file>", true},
      {"10^18 bytes", "<file file=\"x.pak\" size=\"1000000000000000000\"><p file=\"x\"/></file>", true},
      {"a part of 10^18 bytes", "<file file=\"x.pak\" size=\"3\"><p file=\"x\" size=\"1000000000000000000\"/></file>",
       true},
      {"0 with the digest of content", "<file file=\"x.pak\" size=\"0\"><p file=\"x\" sha1=\"" + abc + "\"/></file>",
       true},
      {"no size with the digest of content", "<file file=\"x.pak\"><p file=\"x\" sha1=\"" + abc + "\"/></file>", true},
      {"0 with the empty file's digest",
       "<file file=\"x.pak\" size=\"0\"><p file=\"x\" sha1=\"" + empty + "\"/></file>", false},
      {"0 without a digest", "<file file=\"x.pak\" size=\"0\"><p file=\"x\"/></file>", false},
  };
  for (const Case& c : cases) {
    // The accepted cases create x.pak, so it is removed first; a leftover would make a refused
    // case look as if it had created the file, or an accepted one pass without doing so.
    fs::remove(game.Abs("x.pak"));
    // The valid entry for b.pak comes before the doubtful one. Code that checked and acted entry
    // by entry would already have dealt with b.pak when it met the bad size.
    auto list = Proceed("<file file=\"b.pak\" size=\"4\"><p file=\"b\"/></file>" + c.entry);
    if (c.refused) {
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for the prefix.
      EXPECT_EQ(list->ErrorText.rfind("Invalid data from server: ", 0), 0u) << c.name << ": " << list->ErrorText;
      EXPECT_TRUE(list->Jobs.empty()) << c.name;
      EXPECT_FALSE(Exists("x.pak")) << c.name << ": no empty file made";
    } else {
      EXPECT_EQ(list->ErrorText, "") << c.name;
      EXPECT_EQ(Read("x.pak"), "") << c.name;
    }
    EXPECT_EQ(Read("b.pak"), "wrong size") << c.name;
  }
}

// A signed manifest vouches for a file only through its SHA-256: one part
// without it refuses the whole manifest.
TEST_F(Manifest, ASignedManifestNeedsTheSHA256OfEveryPart) {
  doubles::FakeRegistry registry;
  const signtest::StudioKey studio;
  const std::string pak = "pak";
  const std::string entry = "<file file=\"a.pak\" size=\"3\"><p file=\"a.pak\" sha256=\"" + sha::Sha256Hex(pak) +
                            "\"/></file>";
  // The order matters: the manifest is stamped first because the signature covers the stamped
  // bytes, and the trust check runs before proceedXML because its result decides whether SHA-256
  // is demanded. The key is in the environment only until the lambda returns, but the result of
  // the trust check stays in the engine.
  const auto check = [&](const std::string& packages) {
    const std::string manifest = signtest::Stamped("<distribution><packages>" + packages + "</packages></distribution>",
                                                   1);
    testsupport::ScopedEnv keys("VELMORAN_MANIFEST_KEYS", studio.PublicHex());
    EXPECT_TRUE(engine::CheckManifestTrust(manifest, studio.Signature(manifest)).Accepted());
    auto doc = engine::CreateXmlDocument();
    doc->LoadFromBytes(manifest);
    return engine::proceedXML(*doc);
  };
  // The second part does carry a correct SHA-1, which isn't enough under a signature. The message
  // names the part first and then its file; both are called "go" here. The first entry is complete
  // and still gets no job, since the refusal covers the whole list.
  auto refused = check(entry + "<file file=\"go\" size=\"2\"><p file=\"go\" sha1=\"" + Sha1Upper("go") + "\"/></file>");
  EXPECT_EQ(refused->ErrorText, "Invalid data from server: the part go of go has no SHA-256");
  EXPECT_TRUE(refused->Jobs.empty());
  EXPECT_EQ(check(entry)->Jobs.size(), 1u);

  // Unsigned again for the tests that follow.
  testsupport::ScopedEnv none("VELMORAN_MANIFEST_KEYS", std::nullopt);
  // Removing the key alone doesn't undo the earlier result; it takes another trust check, without
  // key or signature, to clear it. After that a part with no digest is accepted again.
  engine::CheckManifestTrust("<distribution/>", std::nullopt);
  EXPECT_FALSE(engine::ManifestSignatureChecked());
  EXPECT_EQ(Proceed("<file file=\"go\" size=\"2\"><p file=\"go\"/></file>")->ErrorText, "");
}

// A complete download left by an earlier run is put in place only from the
// file's own part (its folders kept) and only when its own bytes match that
// part's digests; the record then holds the digests of those bytes.
TEST_F(Manifest, ACompleteDownloadIsInstalledOnlyWhenItsOwnBytesMatchItsOwnPart) {
  const std::string tool = Bytes(4000, 1);
  const std::string binTool = Bytes(1000, 2);
  // Two files share the name "tool" in different folders, so a lookup by bare file name would
  // confuse their downloads. The text stops inside the last part's tag so that each case can add a
  // sha256 attribute before the tag is closed.
  const std::string listing =
      "<file file=\"tool\" size=\"4000\"><p file=\"tool\" sha1=\"" + Sha1Upper(tool) +
      "\"/></file><file file=\"bin/tool\" size=\"1000\" exec=\"1\"><p file=\"bin/tool\" sha1=\"" + Sha1Upper(binTool) +
      "\"";
  struct Case {
    const char* name;
    const char* temp;
    std::string bytes;
    std::string sha256;  // the part's "sha256", when listed
    bool installed;
  } cases[] = {
      {"another file's download cut after 1,000 bytes", "download/tool.download", Bytes(1000, 9), "", false},
      {"its own download with other bytes", "download/bin/tool.download", Bytes(1000, 9), "", false},
      {"its own download, SHA-1 right and SHA-256 wrong", "download/bin/tool.download", binTool,
       sha::Sha256Hex(Bytes(1000, 9)), false},
      {"its own download, whole and right", "download/bin/tool.download", binTool, "", true},
      {"its own download, both digests right", "download/bin/tool.download", binTool, sha::Sha256Hex(binTool), true},
  };
  for (const Case& c : cases) {
    // An installed case leaves bin/tool and its record entry behind. Both are cleared along with
    // the downloads, or the next case would find the file current and the record filled before it
    // began.
    fs::remove_all(game.Abs("download"));
    fs::remove_all(game.Abs("bin"));
    fs::remove(game.Abs(engine::kInstalledRecordFile));
    WriteFileBytes(game.Abs(c.temp), c.bytes);
    auto list = Proceed(listing + (c.sha256.empty() ? "" : " sha256=\"" + c.sha256 + "\"") + "/></file>");
    ASSERT_EQ(list->ErrorText, "") << c.name;
    if (c.installed) {
      EXPECT_EQ(Read("bin/tool"), binTool) << c.name;
      // The one job left is for the 4000-byte "tool", which is never on disk. When the download is
      // turned down, bin/tool needs a job as well, hence two below.
      ASSERT_EQ(list->Jobs.size(), 1u) << c.name;
      const engine::InstalledFile* entry = engine::Installed().Find(platform::ToNativePath("bin/tool"));
      ASSERT_NE(entry, nullptr) << c.name;
      EXPECT_EQ(entry->SHA256, sha::Sha256Hex(binTool)) << c.name << ": taken from the bytes, listed or not";
      // The manifest lists the digest in upper case and the record keeps it in lower case, so a
      // comparison with the record has to allow for that.
      EXPECT_EQ(entry->SHA1, platform::LowerCaseAscii(Sha1Upper(binTool))) << c.name;
    } else {
      EXPECT_FALSE(Exists("bin/tool")) << c.name;
      EXPECT_EQ(list->Jobs.size(), 2u) << c.name;
      EXPECT_EQ(engine::Installed().Find(platform::ToNativePath("bin/tool")), nullptr) << c.name;
    }
  }
}

// Of the five parts three become jobs: x for "a", y, and X. The second x is dropped although its
// saveAs names another target, and so is the x of file "c". Dropped parts use up no index, so y
// gets 1 and X gets 2.
TEST_F(Manifest, DuplicateUrlsGiveOneJobAndIndexesStayWithoutGaps) {
  auto list = Proceed(
      "<file file=\"a\" size=\"1\"><p file=\"x\"/><p file=\"x\" saveAs=\"b\"/><p file=\"y\"/></file>"
      "<file file=\"c\" size=\"1\"><p file=\"x\"/><p file=\"X\"/></file>");
  ASSERT_EQ(list->Jobs.size(), 3u);
  EXPECT_EQ(list->Jobs[0]->FileName, game.Abs("a")) << "the first job of a URL stays";
  EXPECT_EQ(list->Jobs[1]->URL, engine::DistributionURL + "y");
  EXPECT_EQ(list->Jobs[2]->URL, engine::DistributionURL + "X") << "URLs compare case-sensitively";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->Jobs[i]->Index, i);
}

// Unlike the servers element, "file" is matched with its letter case, so "FILE" is passed over
// just like "folder". In the last entry the part without a name is skipped but its sibling still
// counts.
TEST_F(Manifest, OnlyChildrenNamedExactlyFileAreRead) {
  auto list = Proceed(
      "<FILE file=\"a\" size=\"1\"><p file=\"a\"/></FILE>"
      "<folder file=\"b\" size=\"1\"><p file=\"b\"/></folder>"
      "<file size=\"1\"><p file=\"c\"/></file>"
      "<file file=\"d\" size=\"1\"><p/><p file=\"d\"/></file>");
  ASSERT_EQ(list->Jobs.size(), 1u) << "no file attribute: skipped; a part without file: no job";
  EXPECT_EQ(list->Jobs[0]->FileName, game.Abs("d"));
}

TEST_F(Manifest, TheCheckDeletesNothingAndPutsOnlyCompleteDownloadsInPlace) {
  WriteFileBytes(game.Abs("current.pak"), "abc");       // right size, no digest listed: the size decides
  WriteFileBytes(game.Abs("dir/wrong.pak"), "abcdef");  // wrong size
  WriteFileBytes(game.Abs("restored.pak"), "old");      // wrong size, complete partial waits
  WriteFileBytes(game.Abs("download/restored.pak.download"), "new!");
  WriteFileBytes(game.Abs("stale.pak"), "x");  // wrong size, partial of another size
  WriteFileBytes(game.Abs("download/stale.pak.download"), "pa");
  WriteFileBytes(game.Abs("emptied.pak"), "was full");  // size 0 in the manifest
  WriteFileBytes(game.Abs("empty.pak"), "");            // size 0 and empty: current

  // The entry for emptied.pak has no size at all, which counts as 0 and empties the file. The
  // waiting download for restored.pak has the listed 4 bytes and the right digest, so it moves
  // into place; the one for stale.pak has 2 of 4 bytes and is left for its job to continue.
  auto list = Proceed(
      "<file file=\"current.pak\" size=\"3\"><p file=\"current.pak\"/></file>"
      "<file file=\"dir\\wrong.pak\" size=\"4\"><p file=\"wrong.pak\"/></file>"
      "<file file=\"restored.pak\" size=\"4\"><p file=\"restored.pak\" sha1=\"" +
      Sha1Upper("new!") +
      "\"/></file>"
      "<file file=\"stale.pak\" size=\"4\"><p file=\"stale.pak\"/></file>"
      "<file file=\"emptied.pak\"><p file=\"emptied.pak\"/></file>"
      "<file file=\"empty.pak\" size=\"0\"><p file=\"empty.pak\"/></file>"
      "<file file=\"sub/created.txt\" size=\"0\"><p file=\"created.txt\"/></file>");

  EXPECT_EQ(Read("current.pak"), "abc");
  EXPECT_EQ(Read("dir/wrong.pak"), "abcdef") << "a wrong file stays until its download replaces it";
  EXPECT_EQ(Read("restored.pak"), "new!") << "a complete partial download is renamed over it";
  EXPECT_FALSE(Exists("download/restored.pak.download"));
  EXPECT_EQ(Read("stale.pak"), "x");
  EXPECT_EQ(Read("download/stale.pak.download"), "pa") << "a shorter partial is resumed by its job";
  EXPECT_EQ(Read("emptied.pak"), "") << "a file listed empty is made empty";
  EXPECT_TRUE(Exists("empty.pak"));
  EXPECT_TRUE(Exists("sub/created.txt")) << "an empty file is created, never downloaded";

  std::set<std::string> targets;
  for (const auto& job : list->Jobs) targets.insert(job->FileName);
  // Comparing whole sets also catches a job too many: the other five entries are settled on the
  // spot and must not appear.
  EXPECT_EQ(targets, (std::set<std::string>{game.Abs("dir/wrong.pak"), game.Abs("stale.pak")}));
}

TEST_F(Manifest, NeitherProgramDeletesTheDownloaderProgramBeforeItsReplacementArrives) {
  const std::string downloader = engine::DownloaderProgramFile();
  std::string other_case = downloader;
  // The manifest spells the program's name in upper case, so a rule that recognises it regardless
  // of case is exercised too. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string manifest = "<file file=\"" + other_case + "\" size=\"5\"><p file=\"d\"/></file>";

  WriteFileBytes(game.Abs(other_case), "old");
  for (bool downloaderProcess : {false, true}) {
    engine::IsDownloaderProcess = downloaderProcess;
    auto list = Proceed(manifest);
    EXPECT_EQ(Read(other_case), "old") << "downloader process " << downloaderProcess;
    EXPECT_EQ(list->Jobs.size(), 1u);
  }
}

TEST_F(Manifest, PathsOutsideTheGameFolderYieldNothingAndTouchNothing) {
  // A decoy that a path with ".." would reach, and one outside the folder.
  WriteFileBytes(game.Abs("victim.pak"), "keep me");
  TempDir outside_folder;
  const fs::path outside = fs::canonical(outside_folder.Path());
  WriteFileBytes(outside / "victim.pak", "keep me");

  // Drive letters and leading slashes are refused on every platform. "a/../victim.pak" would end
  // up inside the game folder again and is still refused: the rule looks at the ".." itself, not
  // at where the path leads.
  const std::string escapes[] = {
      "C:\\victim.pak",
      "c:victim.pak",
      "/victim.pak",
      "\\victim.pak",
      (outside / "victim.pak").string(),
      "a/../victim.pak",
      "a\\..\\victim.pak",
      "..",
      "../" + outside.filename().string() + "/victim.pak",
  };
  for (const std::string& path : escapes) {
    // The decoy has 7 bytes and the entry says 1, so if the path were accepted the file would
    // count as wrong and a job would show up.
    auto list = Proceed("<file file=\"" + path + "\" size=\"1\"><p file=\"victim.pak\"/></file>");
    EXPECT_TRUE(list->Jobs.empty()) << path;
    EXPECT_EQ(Read("victim.pak"), "keep me") << path;
    EXPECT_EQ(ReadFileBytes(outside / "victim.pak"), "keep me") << path;

    // The file's own path is fine here; the bad one sits once in the part's name, which decides
    // the temporary file, and once in saveAs, which decides the target. Each must be refused by
    // itself.
    auto part = Proceed("<file file=\"ok.pak\" size=\"1\"><p file=\"" + path + "\"/><p file=\"x\" saveAs=\"" + path +
                        "\"/></file>");
    EXPECT_TRUE(part->Jobs.empty()) << "part with " << path;
  }
  // Names that only look like those rules are fine.
  auto fine = Proceed("<file file=\"a..b/..c/x:y\" size=\"1\"><p file=\"...\"/></file>");
  // Two dots matter only as a whole path component, and a colon only right after a single leading
  // letter.
  EXPECT_EQ(fine->Jobs.size(), 1u);
}

TEST_F(Manifest, SymbolicLinksOnDiskThatLeaveTheGameFolderAreNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows (and Wine makes none)";
#endif
  TempDir outside_folder;
  const fs::path outside = fs::canonical(outside_folder.Path());
  WriteFileBytes(outside / "victim.pak", "keep me");
  WriteFileBytes(outside / "download/victim.pak.download", "abcd");
  WriteFileBytes(outside / "download/wrong.pak.download", "zz");
  WriteFileBytes(game.Abs("wrong.pak"), "x");
  fs::create_directory_symlink(outside, game.Abs("link"));
  // The download folder itself is a link leading out, so the two files written above lie exactly
  // where temporary files for those names would be looked up.
  fs::create_directory_symlink(outside / "download", game.Abs("download"));
  fs::create_directory(game.Abs("inside"));
  fs::create_directory_symlink(game.Abs("inside"), game.Abs("good"));

  auto list = Proceed(
      "<file file=\"link/victim.pak\" size=\"4\"><p file=\"v\"/></file>"  // would be restored/deleted
      "<file file=\"new.pak\" size=\"4\"><p file=\"n\" saveAs=\"link\\new.pak\"/></file>"
      "<file file=\"fresh.pak\" size=\"4\"><p file=\"fresh.pak\"/></file>"  // temp in download/ (outside)
      "<file file=\"wrong.pak\" size=\"4\"><p file=\"wrong.pak\"/></file>"
      "<file file=\"good/ok.pak\" size=\"4\"><p file=\"ok\" saveAs=\"good/ok.pak\"/></file>");
  EXPECT_EQ(ReadFileBytes(outside / "victim.pak"), "keep me");
  EXPECT_EQ(ReadFileBytes(outside / "download/victim.pak.download"), "abcd");
  EXPECT_EQ(ReadFileBytes(outside / "download/wrong.pak.download"), "zz") << "partial outside: left alone";
  EXPECT_EQ(Read("wrong.pak"), "x") << "the wrong local file inside stays until a download replaces it";
  // Every TempFile lies below a download folder that leaves: each entry only
  // gets a job that reports it, so the update cannot end as done.
  ASSERT_EQ(list->Jobs.size(), 5u);
  for (const auto& job : list->Jobs) {
    // A path refused for its spelling yields no job, but one refused because of a link on disk
    // yields a job carrying the reason. Even good/ok.pak is refused in this round, because its
    // temporary file would lie outside although its target doesn't.
    EXPECT_NE(job->Refused.find("leads outside the game folder"), std::string::npos) << job->FileName;
    EXPECT_EQ(job->TempFile, "") << "nothing to download into";
  }

  // This removes the link and not the folder it points to. With it gone, temporary files lie
  // inside again, and only the target decides the two entries that follow.
  fs::remove(game.Abs("download"));
  list = Proceed(
      "<file file=\"new.pak\" size=\"4\"><p file=\"n\" saveAs=\"link\\new.pak\"/></file>"
      "<file file=\"good/ok.pak\" size=\"4\"><p file=\"ok\" saveAs=\"good/ok.pak\"/></file>");
  ASSERT_EQ(list->Jobs.size(), 2u);
  EXPECT_NE(list->Jobs[0]->Refused, "") << "saveAs through the link that leaves";
  EXPECT_EQ(list->Jobs[1]->Refused, "") << "a link that stays inside is fine";
  EXPECT_EQ(list->Jobs[1]->FileName, game.Abs("good/ok.pak"));
}

TEST_F(Manifest, APathListedTwiceDifferentlyRefusesTheWholeManifestBeforeAnythingIsTouched) {
  WriteFileBytes(game.Abs("a.pak"), "old");
  WriteFileBytes(game.Abs("b.pak"), "wrong size");
  struct Case {
    const char* name;
    const char* packages;
    bool refused;
  } cases[] = {
      {"two sizes",
       "<file file=\"b.pak\" size=\"4\"><p file=\"b\"/></file><file file=\"a.pak\" size=\"100\"><p file=\"a\"/></file>"
       "<file file=\"A.PAK\" size=\"200\"><p file=\"a\"/></file>",
       true},
      {"two digests",
       "<file file=\"b.pak\" size=\"4\"><p file=\"b\"/></file><file file=\"x/a.pak\" size=\"3\"><p file=\"a\" sha1=\"11\"/></file>"
       "<file file=\"x\\a.pak\" size=\"3\"><p file=\"a\" sha1=\"22\"/></file>",
       true},
      {"two SHA-256 digests",
       "<file file=\"b.pak\" size=\"4\"><p file=\"b\"/></file><file file=\"x/a.pak\" size=\"3\"><p file=\"a\" sha256=\"11\"/></file>"
       "<file file=\"x\\a.pak\" size=\"3\"><p file=\"a\" sha256=\"22\"/></file>",
       true},
      {"listed twice the same way",
       "<file file=\"a.pak\" size=\"3\"><p file=\"a\" sha1=\"11\"/></file>"
       "<file file=\"a.pak\" size=\"3\"><p file=\"a\" sha1=\"11\"/></file>",
       false},
      {"listed the same way in other spellings",
       "<file file=\"x/a.pak\" size=\"3\"><p file=\"a\" sha1=\"ab\"/></file>"
       "<file file=\"X\\A.PAK\" size=\"3\"><p file=\"a\" sha1=\"AB\"/></file>",
       false},
      {"a third time differently",
       "<file file=\"b.pak\" size=\"4\"><p file=\"b\"/></file><file file=\"a.pak\" size=\"3\"><p file=\"a\"/></file>"
       "<file file=\"A.pak\" size=\"3\"><p file=\"a\"/></file><file file=\"a.PAK\" size=\"4\"><p file=\"a\"/></file>",
       true},
  };
  // Paths are the same when they differ only in letter case or in the kind of slash, and digests
  // when they differ only in letter case: "ab" and "AB" agree, "11" and "22" don't. In the last
  // case the first two entries agree and the third changes the size from 3 to 4, so a match found
  // earlier doesn't end the comparison.
  for (const Case& c : cases) {
    auto list = Proceed(c.packages);
    if (c.refused) {
      EXPECT_NE(list->ErrorText.find("Invalid data from server: the manifest lists "), std::string::npos)
          << c.name << ": " << list->ErrorText;
      EXPECT_TRUE(list->Jobs.empty()) << c.name;
      EXPECT_EQ(Read("b.pak"), "wrong size") << c.name << ": nothing deleted";
    } else {
      EXPECT_EQ(list->ErrorText, "") << c.name;
    }
  }
}

TEST_F(Manifest, NamesWithControlCharactersAreSkippedAndOthersGoOutPercentEncoded) {
  engine::DistributionURL = "http://127.0.0.1:1/distribution/";
  // The first three entries put a control character in each place a name can come from: the part's
  // name, the file's path and saveAs. The other three have names that are allowed but need care in
  // a URL.
  auto list = Proceed(
      "<file file=\"a.pak\" size=\"3\"><p file=\"a&#13;&#10;POST /smuggled HTTP/1.1\"/></file>"
      "<file file=\"b&#10;.pak\" size=\"3\"><p file=\"b.pak\"/></file>"
      "<file file=\"c.pak\" size=\"3\"><p file=\"c.pak\" saveAs=\"c&#9;.pak\"/></file>"
      "<file file=\"d.pak\" size=\"3\"><p file=\"my maps/d #1?.pak\"/></file>"
      "<file file=\"e.pak\" size=\"3\"><p file=\"caf\xc3\xa9/e.pak\"/></file>"
      "<file file=\"f.pak\" size=\"3\"><p file=\"my%20maps/f%231.pak\"/></file>");
  // Whatever the XML parser makes of the character references (pugixml keeps
  // them; the system's XmlLite on Windows may fold them into blanks), no URL
  // ever carries a control character or a blank.
  for (const auto& job : list->Jobs) {
    for (unsigned char ch : job->URL) EXPECT_GT(ch, 0x20u) << job->URL;
  }
  if (list->Jobs.size() == 6u) return;  // this parser folded the references away
  ASSERT_EQ(list->Jobs.size(), 3u);
  // Blank, "#" and "?" are encoded while the slash stays a separator. An escape already present,
  // as in the last entry, isn't encoded twice: "%20" doesn't become "%2520".
  EXPECT_EQ(list->Jobs[0]->URL, "http://127.0.0.1:1/distribution/my%20maps/d%20%231%3F.pak");
  EXPECT_EQ(list->Jobs[1]->URL, "http://127.0.0.1:1/distribution/caf%C3%A9/e.pak");
  EXPECT_EQ(list->Jobs[2]->URL, "http://127.0.0.1:1/distribution/my%20maps/f%231.pak")
      << "names the publisher encoded go out unchanged";

  auto servers = Proceed("<file file=\"a.pak\" size=\"3\"><p file=\"a.pak\"/></file>",
                         "<servers><s address=\"http://evil/&#13;&#10;X: y\"/></servers>");
  // This holds with either parser, so an address in which the line break was folded into blanks
  // must be turned down as well.
  EXPECT_EQ(engine::DistributionURL, "http://127.0.0.1:1/distribution/") << "an address with a line break is not used";
}

// The rule works on the text alone, with the same answers on every platform and without looking at
// the disk. "a/.." is refused although it leads back to the start, and "1:a" passes because a
// digit is no drive letter.
TEST(Paths, LocalRelativePathRule) {
  struct Case {
    const char* path;
    bool local;
  } cases[] = {
      {"a.pak", true},      {"Velmoran\\Content\\x.pak", true},
      {"a/b/c", true},      {"./a", true},
      {"a..b", true},       {"...", true},
      {"", false},          {"/a", false},
      {"\\a", false},       {"\\\\server\\s", false},
      {"C:\\a", false},     {"z:a", false},
      {"..", false},        {"../a", false},
      {"a/..", false},      {"a\\..\\b", false},
      {"a/../../b", false}, {"1:a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::IsLocalRelativePath(c.path), c.local) << c.path;
}

}  // namespace
