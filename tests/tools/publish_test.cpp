// velmoran-publish: the manifest it writes for a small build, the files it
// copies, and the source folders it refuses.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "engine/ManifestTrust.h"
#include "sha/ChunkList.h"
#include "sha/Ed25519.h"
#include "sha/SHA256.h"

#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"
#include "tests/tools/RunTool.h"
#include "tools/publish/Publish.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using toolstest::RunToEnd;

namespace {

// Set by the build as a macro: the path of the built tool, used as argv[0] in the runs below. Most
// tests here drive the real program and judge it by exit code, printed text and files on disk;
// CheckName and ScanSource are called directly. Exit codes the tests tell apart: 0 for success, 1
// for a failure while copying, 2 for refused input or options.
const std::string kPublish = VELMORAN_PUBLISH_PROGRAM;

// Turns a manifest URL path back into a path on disk. "Sub%20Dir" becomes "Sub Dir": at the '%'
// the two digits "20" are read as hex 32, a space, and i skips them. "%C3%A9" gives two separate
// bytes, which is right because the encoding works on UTF-8 bytes, not on characters.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound lets an escape at the very end through: in "a%20" the '%' is at 1 and 1 + 2 < 4. A
    // '%' with fewer than two characters after it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An independent digest for content that has no published test vector. sha1sum prints 40 hex
// digits, then the file name, so the cut keeps just the digest. Since stderr is merged into Out, a
// failed run yields the start of an error message here, which then fails the comparison.
std::string Sha1Sum(const fs::path& path) {
  auto result = RunToEnd({"/usr/bin/sha1sum", path.string()});
  return result.Out.substr(0, 40);
}

// Looks for the marker anywhere in the path, so a file inside a temporary folder counts too. The
// folder must exist: the iterator throws on a missing one.
bool HasTempLeftovers(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().string().find(".publish-tmp") != std::string::npos) return true;
  return false;
}

// One file as the manifest should list it. The same file has three spellings: manifestPath with
// backslashes, urlPath percent-encoded with "/", and sourcePath below the source folder. For a
// link, sourcePath names the link's target, because the target's bytes are what gets published.
struct Expected {
  std::string manifestPath;
  std::string urlPath;
  std::uint64_t size;
  std::string sha1;
  std::string sourcePath;
};

TEST(Publish, WritesManifestAndCopiesForASmallBuild) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  // 3145735 bytes: the 7 extra bytes leave a short last block for a copy loop that works in blocks
  // of a larger power of two.
  std::string big(3 * 1024 * 1024 + 7, '\0');  // longer than the copy buffer
  // The pattern repeats after 251 bytes, a prime, so it never lines up with a power-of-two block.
  // A block that is lost, doubled or swapped therefore changes the bytes; i = 8 gives 248, and i =
  // 9 gives 279 - 251 = 28.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) % 251);
  testsupport::WriteFileBytes(src / "abc.txt", "abc");
  testsupport::WriteFileBytes(src / "empty.bin", "");
  testsupport::WriteFileBytes(src / "Sub Dir" / "R&D 'notes'.txt", fox);
  testsupport::WriteFileBytes(src / "Sub Dir" / "deeper" / "million.bin", std::string(1000000, 'a'));
  testsupport::WriteFileBytes(src / "big" / "part.pak", big);
  testsupport::WriteFileBytes(src / "caf\xC3\xA9.txt", "abc");
  testsupport::WriteFileBytes(src / "go", "abc");  // the start program: no warning about it missing
  // The target is relative to the link's own folder, so this link stays inside the build and is
  // allowed. The refusal test below has the links that are not.
  fs::create_symlink("abc.txt", src / "link-to-abc");

  // Covers both spellings of the option, "--server X" and "--server=X", and an address without a
  // final slash, which the manifest must list with one added. The order of the options is the
  // order of the servers.
  const auto result = RunToEnd({kPublish, "--server", "http://a.example/distribution/", "--server=https://b.example",
                                src.string(), dist.string()});
  ASSERT_EQ(result.ExitCode, 0) << result.Out;
  EXPECT_EQ(result.Out.find("warning"), std::string::npos) << result.Out;

  // Sorted by path, byte order; digests are the standard test vectors where one exists.
  const std::vector<Expected> expected = {
      {"Sub Dir\\R&D 'notes'.txt", "Sub%20Dir/R%26D%20%27notes%27.txt", 43, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "Sub Dir/R&D 'notes'.txt"},
      {"Sub Dir\\deeper\\million.bin", "Sub%20Dir/deeper/million.bin", 1000000,
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "Sub Dir/deeper/million.bin"},
      {"abc.txt", "abc.txt", 3, "a9993e364706816aba3e25717850c26c9cd0d89d", "abc.txt"},
      {"big\\part.pak", "big/part.pak", big.size(), Sha1Sum(src / "big" / "part.pak"), "big/part.pak"},
      {"caf\xC3\xA9.txt", "caf%C3%A9.txt", 3, "a9993e364706816aba3e25717850c26c9cd0d89d", "caf\xC3\xA9.txt"},
      {"empty.bin", "empty.bin", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "empty.bin"},
      {"go", "go", 3, "a9993e364706816aba3e25717850c26c9cd0d89d", "go"},
      {"link-to-abc", "link-to-abc", 3, "a9993e364706816aba3e25717850c26c9cd0d89d", "abc.txt"},
  };

  // Both manifests are expected to hold identical bytes, so only public.xml is parsed below.
  const std::string manifest = testsupport::ReadFileBytes(dist / "distribution" / "public.xml");
  EXPECT_EQ(testsupport::ReadFileBytes(dist / "distribution" / "debug.xml"), manifest);
  // Checked on the raw text, because the parsed value alone would not show how the "&" was
  // written.
  EXPECT_NE(manifest.find("R&amp;D"), std::string::npos) << "attribute values are XML-escaped";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(manifest.c_str())) << manifest;
  const pugi::xml_node root = doc.document_element();

  std::vector<std::string> servers;
  for (pugi::xml_node s : root.child("servers").children()) servers.push_back(s.attribute("address").value());
  EXPECT_EQ(servers, (std::vector<std::string>{"http://a.example/distribution/", "https://b.example/"}));

  std::size_t i = 0;
  // Walks the manifest and the expected list in step, so this checks order as well as content. The
  // ASSERT_LT stops before an extra entry would index past the end of expected; the count after
  // the loop catches entries that are missing.
  for (pugi::xml_node file : root.child("packages").children()) {
    ASSERT_LT(i, expected.size());
    const Expected& e = expected[i++];
    SCOPED_TRACE(e.manifestPath);
    // Both sides are character pointers here, so EXPECT_EQ would compare addresses. The lines
    // below can use EXPECT_EQ because one side is a std::string.
    EXPECT_STREQ(file.name(), "file");
    EXPECT_EQ(file.attribute("file").value(), e.manifestPath);
    EXPECT_EQ(file.attribute("size").as_ullong(), e.size);
    // Must hold before first_child() is taken as the part: each file is published as exactly one.
    ASSERT_EQ(std::distance(file.children().begin(), file.children().end()), 1);
    const pugi::xml_node part = file.first_child();
    EXPECT_EQ(part.attribute("file").value(), e.urlPath);
    EXPECT_EQ(part.attribute("sha1").value(), e.sha1);
    EXPECT_EQ(part.attribute("sha256").value(), sha::Sha256Hex(testsupport::ReadFileBytes(src / e.sourcePath)));
    EXPECT_EQ(part.attribute("size").as_ullong(), e.size);
    // The engine fetches root + "/distribution/" + part "file": the copy must be there.
    const fs::path copy = dist / "distribution" / PercentDecode(e.urlPath);
    // A link in the build must arrive as a plain file with the target's bytes; a copied link would
    // depend on what lies beside it in the distribution.
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(testsupport::ReadFileBytes(copy), testsupport::ReadFileBytes(src / e.sourcePath));
  }
  EXPECT_EQ(i, expected.size());
  EXPECT_FALSE(HasTempLeftovers(dist));

  // Publishing the same build again gives the same bytes.
  ASSERT_EQ(RunToEnd({kPublish, "--server", "http://a.example/distribution/", "--server=https://b.example",
                      src.string(), dist.string()})
                .ExitCode,
            0);
  // Byte equality also means that an unsigned manifest holds nothing that differs from run to run,
  // such as a time.
  EXPECT_EQ(testsupport::ReadFileBytes(dist / "distribution" / "public.xml"), manifest);
}

// The first publish marks executables and serves as the baseline; the second compares against the
// manifest already in place. The three .pak files are the three possible outcomes: same size with
// other bytes, another size, and unchanged.
TEST(Publish, ProgramsAreMarkedAndSameSizeChangesSinceTheLastBuildAreReported) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  testsupport::WriteFileBytes(src / "go", "#!/bin/sh\necho 1\n");
  // The mark is expected for the one file given execute permission here; the .pak files get none.
  fs::permissions(src / "go", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  testsupport::WriteFileBytes(src / "data.pak", "aaaa");
  testsupport::WriteFileBytes(src / "grown.pak", "aaaa");
  testsupport::WriteFileBytes(src / "same.pak", "same");
  ASSERT_EQ(RunToEnd({kPublish, src.string(), dist.string()}).ExitCode, 0);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((dist / "distribution" / "public.xml").c_str()));
  std::map<std::string, std::string> exec;
  // pugixml gives "" for an absent attribute, so "" in the map below means that the file carries
  // no exec mark.
  for (pugi::xml_node file : doc.document_element().child("packages").children("file"))
    exec[file.attribute("file").value()] = file.attribute("exec").value();
  EXPECT_EQ(exec,
            (std::map<std::string, std::string>{{"data.pak", ""}, {"go", "1"}, {"grown.pak", ""}, {"same.pak", ""}}));

  testsupport::WriteFileBytes(src / "data.pak", "bbbb");    // same size, other bytes: the case to warn about
  testsupport::WriteFileBytes(src / "grown.pak", "bbbbb");  // another size: an ordinary change
  const auto second = RunToEnd({kPublish, src.string(), dist.string()});
  ASSERT_EQ(second.ExitCode, 0) << second.Out;
  EXPECT_NE(second.Out.find("warning: \"data.pak\" changed its content but not its size"), std::string::npos)
      << second.Out;
  // Neither name may appear in the output at all: a change of size is an ordinary update, and an
  // untouched file is nothing to report.
  EXPECT_EQ(second.Out.find("grown.pak"), std::string::npos) << second.Out;
  EXPECT_EQ(second.Out.find("same.pak"), std::string::npos) << second.Out;
}

TEST(Publish, NoServerOptionMeansNoServersElement) {
  TempDir temp;
  testsupport::WriteFileBytes(fs::path(temp.Path()) / "build" / "go", "#!/bin/sh\n");
  ASSERT_EQ(RunToEnd({kPublish, (fs::path(temp.Path()) / "build").string(), (fs::path(temp.Path()) / "dist").string()})
                .ExitCode,
            0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((fs::path(temp.Path()) / "dist" / "distribution" / "public.xml").c_str()));
  // A missing child is a null node, which tests as false. Leaving --server out must drop the whole
  // element, not write an empty one.
  EXPECT_FALSE(doc.document_element().child("servers"));
  EXPECT_EQ(std::string(doc.document_element().child("packages").child("file").attribute("file").value()), "go");
}

// One way to spoil a source folder. make gets the source folder and the temporary folder above it,
// so a case can also place things outside the source.
struct RefusalCase {
  const char* what;
  std::function<void(const fs::path& src, const fs::path& temp)> make;
  std::vector<std::string> mustName;  // texts the message must hold
};

// Each case adds one unacceptable entry to an otherwise good build. The tool must exit with 2,
// name the entry in its message, and leave the output folder uncreated, which shows that the whole
// source is checked before the first write. Bytes that cannot be printed are expected in escaped
// form: the byte 0x01 appears as the four characters \x01.
TEST(Publish, RefusesSourceFoldersTheLauncherCouldNotInstall) {
  const std::vector<RefusalCase> cases = {
      {"control character",
       [](auto& s, auto&) { testsupport::WriteFileBytes(s / "bad\x01name", "x"); },
       {"bad\\x01name"}},
      {"invalid UTF-8",
       [](auto& s, auto&) { testsupport::WriteFileBytes(s / "sub" / "bad\xFFname", "x"); },
       {"sub/bad\\xFFname"}},
      {"backslash", [](auto& s, auto&) { testsupport::WriteFileBytes(s / "a\\b.txt", "x"); }, {"a\\b.txt"}},
      {"colon (a drive or stream on Windows)",
       [](auto& s, auto&) { testsupport::WriteFileBytes(s / "sub" / "c:b", "x"); },
       {"sub/c:b"}},
      {"character Windows forbids", [](auto& s, auto&) { testsupport::WriteFileBytes(s / "what?", "x"); }, {"what?"}},
      {"trailing dot", [](auto& s, auto&) { testsupport::WriteFileBytes(s / "name.", "x"); }, {"name."}},
      {"device name", [](auto& s, auto&) { testsupport::WriteFileBytes(s / "sub" / "NUL.txt", "x"); }, {"sub/NUL.txt"}},
      {"link leaving the folder",
       [](auto& s, auto& t) {
         // Must lie beside the source folder: the link is in "build", so its "../outside.txt"
         // leads to the temporary folder. The file exists, so the link is refused for where it
         // leads and not for dangling.
         testsupport::WriteFileBytes(t / "outside.txt", "secret");
         fs::create_symlink("../outside.txt", s / "escape");
       },
       {"escape", "outside"}},
      {"absolute link", [](auto& s, auto&) { fs::create_symlink("/etc/hostname", s / "abs"); }, {"abs", "outside"}},
      {"dangling link", [](auto& s, auto&) { fs::create_symlink("nowhere", s / "dangling"); }, {"dangling"}},
      {"link to a folder",
       [](auto& s, auto&) {
         // Written first, so that "sub" exists as a folder and the link is not a dangling one.
         testsupport::WriteFileBytes(s / "sub" / "x", "x");
         fs::create_symlink("sub", s / "folderlink");
       },
       {"folderlink"}},
      {"top-level download folder",
       [](auto& s, auto&) { testsupport::WriteFileBytes(s / "Download" / "x.bin", "x"); },
       {"Download"}},
      {"manifest's own name",
       [](auto& s, auto&) { testsupport::WriteFileBytes(s / "public.xml", "<x/>"); },
       {"public.xml"}},
      {"names equal apart from case",
       [](auto& s, auto&) {
         // Two separate files need a file system that tells case apart; the message must name both
         // of them, not just the second one found.
         testsupport::WriteFileBytes(s / "Readme.txt", "1");
         testsupport::WriteFileBytes(s / "README.TXT", "2");
       },
       {"Readme.txt", "README.TXT"}},
      {"named pipe", [](auto& s, auto&) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0); }, {"pipe"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that an entry from one case cannot cause the refusal in the
    // next.
    TempDir temp;
    const fs::path src = fs::path(temp.Path()) / "build";
    const fs::path dist = fs::path(temp.Path()) / "dist";
    // Creates the source folder before make puts links or a pipe in it, and gives the build one
    // acceptable file, so an empty source is not the reason for the refusal.
    testsupport::WriteFileBytes(src / "ok.txt", "fine");
    c.make(src, fs::path(temp.Path()));
    const auto result = RunToEnd({kPublish, src.string(), dist.string()});
    EXPECT_EQ(result.ExitCode, 2) << result.Out;
    for (const std::string& text : c.mustName) EXPECT_NE(result.Out.find(text), std::string::npos) << result.Out;
    EXPECT_FALSE(fs::exists(dist)) << "nothing may be written";
  }
}

TEST(Publish, RefusesBadArguments) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  testsupport::WriteFileBytes(src / "go", "x");
  // For the case where the output is the temporary folder itself: the tool would write into its
  // "distribution" folder, which is where this source lies.
  const fs::path nested = fs::path(temp.Path()) / "distribution" / "build";  // below temp's own distribution folder
  testsupport::WriteFileBytes(nested / "go", "x");
  const std::string dist = (fs::path(temp.Path()) / "dist").string();
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"ftp server (the programs speak http and https)",
       {kPublish, "--server", "ftp://cdn.example/", src.string(), dist}},
      {"server without a scheme", {kPublish, "--server", "cdn.example/distribution/", src.string(), dist}},
      {"missing source", {kPublish, (fs::path(temp.Path()) / "nope").string(), dist}},
      {"output inside the source", {kPublish, src.string(), (src / "out").string()}},
      {"source inside the output", {kPublish, nested.string(), fs::path(temp.Path()).string()}},
      {"one folder only", {kPublish, src.string()}},
      {"unknown option", {kPublish, "--fast", src.string(), dist}},
  };
  for (const auto& [what, argv] : cases) {
    SCOPED_TRACE(what);
    const auto result = RunToEnd(argv);
    EXPECT_EQ(result.ExitCode, 2) << result.Out;
    // Searches the whole temporary folder and not just dist, because some cases name another
    // output: src/out, or the temporary folder itself. All cases can share one folder since none
    // of them may write to it.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(temp.Path())))
      EXPECT_NE(entry.path().filename(), "public.xml") << "nothing may be written: " << entry.path();
  }
}

// Manifests may change only after every copy is in place: a manifest written first would name
// files that are missing or still old. Here a copy fails midway, and both manifests must keep the
// bytes of the first publish.
TEST(Publish, FailedCopyLeavesThePreviousManifest) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  testsupport::WriteFileBytes(src / "go", "v1");
  ASSERT_EQ(RunToEnd({kPublish, src.string(), dist.string()}).ExitCode, 0);
  const std::string before = testsupport::ReadFileBytes(dist / "distribution" / "public.xml");

  testsupport::WriteFileBytes(src / "go", "v2 is longer");
  testsupport::WriteFileBytes(src / "blocker", "cannot replace a folder");
  // A non-empty folder stands where the copy of "blocker" has to go, so that copy cannot be put in
  // place, even by a user with full rights.
  testsupport::WriteFileBytes(dist / "distribution" / "blocker" / "child", "in the way");
  const auto result = RunToEnd({kPublish, src.string(), dist.string()});
  // 1 and not 2: the input was acceptable, the work itself failed.
  EXPECT_EQ(result.ExitCode, 1) << result.Out;
  EXPECT_NE(result.Out.find("blocker"), std::string::npos) << result.Out;
  EXPECT_EQ(testsupport::ReadFileBytes(dist / "distribution" / "public.xml"), before);
  EXPECT_EQ(testsupport::ReadFileBytes(dist / "distribution" / "debug.xml"), before);
  EXPECT_FALSE(HasTempLeftovers(dist));
}

TEST(Publish, NameRulesForNamesNoFolderCanHold) {
  using tools::publish::CheckName;
  // CheckName returns the reason for a refusal, or "" for an acceptable name. Device names are
  // refused in either case, with an extension, and with a space before it. The last two are
  // malformed UTF-8: C0 AF is an overlong form of "/", and ED A0 80 encodes a surrogate.
  for (const char* bad : {"", ".", "..", "CON", "com1.log", "lpt9", "aux .txt", "x ", "\xC0\xAF", "\xED\xA0\x80"})
    EXPECT_NE(CheckName(bad), "") << bad;
  // Near misses that must pass: "console" and "com10" merely begin like device names, "a..b" has
  // its dots inside, and the four-byte sequence is valid UTF-8 for a character above U+FFFF.
  for (const char* good : {"a..b", "console", "com10", "R&D 'x' (1)", "caf\xC3\xA9", "\xF0\x9F\x8E\xAE", ".hidden"})
    EXPECT_EQ(CheckName(good), "") << good;
}

// ---- signing

// The public key line --keygen prints (stdout and stderr come mixed).
std::string PublicKeyIn(const std::string& output) {
  std::smatch match;
  // Demands a line of exactly 64 hex digits, so neither a longer run of digits nor digits within a
  // sentence are taken for the key. Group 2 is the key without the line breaks around it. No match
  // gives an empty string, which the callers can tell by its size.
  if (!std::regex_search(output, match, std::regex("(^|\n)([0-9a-f]{64})\n"))) return {};
  return match[2];
}

// Reads one attribute of the manifest's root element. The bracketed results keep three cases apart
// in a failure message: a file that does not parse, an attribute that is absent, and one that is
// present but empty.
std::string RootAttribute(const fs::path& manifest, const char* name) {
  pugi::xml_document doc;
  if (!doc.load_file(manifest.c_str())) return "(unreadable)";
  const pugi::xml_attribute a = doc.document_element().attribute(name);
  return a ? a.value() : "(none)";
}

TEST(PublishKeys, KeygenWritesAnOwnerOnlyKeyAndNeverOverwritesOne) {
  TempDir temp;
  const fs::path key = fs::path(temp.Path()) / "studio.key";
  const auto made = RunToEnd({kPublish, "--keygen", key.string()});
  ASSERT_EQ(made.ExitCode, 0) << made.Out;
  const std::string publicKey = PublicKeyIn(made.Out);
  ASSERT_EQ(publicKey.size(), 64u) << made.Out;
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. 0600 means read and write for the
  // owner and nothing for anyone else, as the file holds the secret half.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = testsupport::ReadFileBytes(key);
  // The key file repeats the public key after the word "public", so the printed key must agree
  // with the stored one.
  EXPECT_NE(content.find("public " + publicKey + "\n"), std::string::npos) << content;

  // The same path again: the run must be refused with the file unchanged to the byte, since a
  // replaced key could never be recovered.
  const auto again = RunToEnd({kPublish, "--keygen", key.string()});
  EXPECT_EQ(again.ExitCode, 2) << again.Out;
  EXPECT_NE(again.Out.find("never overwritten"), std::string::npos) << again.Out;
  EXPECT_EQ(testsupport::ReadFileBytes(key), content);

  const auto second = RunToEnd({kPublish, "--keygen", (fs::path(temp.Path()) / "other.key").string()});
  EXPECT_NE(PublicKeyIn(second.Out), publicKey) << "every key is new";
}

// One distribution folder goes through a series of publishes, each building on the state the last
// one left, so the order of the steps matters. Signatures are checked with the key that --keygen
// printed, which is the one a player's program would be given, and not with one read back from the
// key file.
TEST(PublishKeys, SignedManifestsVerifyAndCountTheirVersions) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path key = fs::path(temp.Path()) / "studio.key";
  const fs::path manifest = dist / "distribution" / "public.xml";
  testsupport::WriteFileBytes(src / "go", "v1");
  // 64 hex digits become the 32 raw bytes that VerifyDocument takes.
  const std::string publicKey = *sha::FromHex(PublicKeyIn(RunToEnd({kPublish, "--keygen", key.string()}).Out));

  // Options go before the two folders. The source never changes here, so differences between
  // manifests come from the options and the version count.
  const auto publish = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{kPublish, "--quiet", "--sign", key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(src.string());
    argv.push_back(dist.string());
    return RunToEnd(argv);
  };
  // Checks a manifest on disk against the .sig file beside it. An Ed25519 signature is 64 bytes,
  // hence 128 hex digits; the cut drops whatever follows them. The purpose is derived from the
  // file's name, so the same bytes under another name need another signature.
  const auto verifies = [&](const char* name) {
    const fs::path file = dist / "distribution" / name;
    const std::optional<std::string> signature = sha::FromHex(
        testsupport::ReadFileBytes(file.string() + ".sig").substr(0, 128));
    // A signature file that is not valid hex counts as not verifying; the test on the optional
    // keeps it from being dereferenced when empty.
    return signature && sha::VerifyDocument(publicKey, engine::ManifestSignaturePurpose(name),
                                            testsupport::ReadFileBytes(file), *signature);
  };

  // Versions: 1 in an empty folder, then one more each time, or as given.
  struct Step {
    std::vector<std::string> options;
    int exitCode;
    const char* version;  // the published version afterwards
  };
  // With no option, the next version is the published one plus one: 10 is followed by 11. An
  // explicit version may equal the published one, as the last step shows, but not go below it.
  const Step steps[] = {
      {{}, 0, "1"},
      {{}, 0, "2"},
      {{"--version", "10"}, 0, "10"},
      {{}, 0, "11"},
      {{"--version", "3"}, 2, "11"},  // below the published one: players would refuse it
      {{"--version", "11"}, 0, "11"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.options));
    const auto result = publish(step.options);
    EXPECT_EQ(result.ExitCode, step.exitCode) << result.Out;
    // Also checked after the refused step: version 11 must still be in place there, and its
    // signatures must still verify, so a refusal touches neither the manifest nor its .sig.
    EXPECT_EQ(RootAttribute(manifest, "version"), step.version);
    EXPECT_TRUE(verifies("public.xml"));
    EXPECT_TRUE(verifies("debug.xml"));
    EXPECT_EQ(RootAttribute(manifest, "expires"), "(none)");
  }

  // An expiry: 30 days from now, in UTC.
  ASSERT_EQ(publish({"--expires", "30"}).ExitCode, 0);
  const std::string expires = RootAttribute(manifest, "expires");
  EXPECT_TRUE(std::regex_match(expires, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << expires;
  // An independent calendar does the sum, so month ends and leap years come out right. Only the
  // day is compared, the ten characters of YYYY-MM-DD, because the two programs run at different
  // seconds.
  const std::string inThirtyDays = RunToEnd({"/bin/date", "-u", "-d", "+30 days", "+%Y-%m-%d"}).Out.substr(0, 10);
  EXPECT_EQ(expires.substr(0, 10), inThirtyDays);
  EXPECT_TRUE(verifies("public.xml"));

  // A changed manifest no longer verifies: the signature covers its exact bytes.
  std::string changed = testsupport::ReadFileBytes(manifest);
  // Flips one bit in the middle and keeps the length, the smallest change there is.
  changed[changed.size() / 2] ^= 1;
  testsupport::WriteFileBytes(manifest, changed);
  EXPECT_FALSE(verifies("public.xml"));

  // An unsigned publish leaves no stale signature behind.
  ASSERT_EQ(RunToEnd({kPublish, "--quiet", src.string(), dist.string()}).ExitCode, 0);
  // A signature left over from the previous publish would not match the new manifest's bytes, so a
  // program that checks it would reject the manifest.
  EXPECT_FALSE(fs::exists(dist / "distribution" / "public.xml.sig"));
  EXPECT_FALSE(fs::exists(dist / "distribution" / "debug.xml.sig"));
  EXPECT_EQ(RootAttribute(manifest, "version"), "(none)");
}

// The file name goes into what is signed. Without it, the signature of debug.xml could be served
// with public.xml, or the reverse, and still verify, because the two files hold the same bytes.
TEST(PublishKeys, EachSignatureNamesItsManifest) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path key = fs::path(temp.Path()) / "studio.key";
  testsupport::WriteFileBytes(src / "go", "v1");
  const std::string publicKey = *sha::FromHex(PublicKeyIn(RunToEnd({kPublish, "--keygen", key.string()}).Out));
  ASSERT_EQ(RunToEnd({kPublish, "--quiet", "--sign", key.string(), src.string(), dist.string()}).ExitCode, 0);
  const std::string manifest = testsupport::ReadFileBytes(dist / "distribution" / "public.xml");
  // Tries a signature file under a purpose of the caller's choice. The document is the same each
  // time, so a false result can come only from the purpose or the signature.
  const auto signedAs = [&](const char* file, const std::string& purpose) {
    const std::string signature = *sha::FromHex(
        testsupport::ReadFileBytes(dist / "distribution" / file).substr(0, 128));
    return sha::VerifyDocument(publicKey, purpose, manifest, signature);
  };
  // The two manifests are the same bytes; their signatures are not interchangeable.
  EXPECT_TRUE(signedAs("public.xml.sig", engine::ManifestSignaturePurpose("public.xml")));
  EXPECT_FALSE(signedAs("public.xml.sig", engine::ManifestSignaturePurpose("debug.xml")));
  EXPECT_TRUE(signedAs("debug.xml.sig", engine::ManifestSignaturePurpose("debug.xml")));
  EXPECT_FALSE(signedAs("debug.xml.sig", engine::ManifestSignaturePurpose("public.xml")));
  // The V1 purpose does not verify either: signatures made now are bound to the newer, per-file
  // purposes.
  EXPECT_FALSE(signedAs("public.xml.sig", engine::kManifestSignaturePurposeV1));
}

// An unsigned manifest carries no version, so the count has to survive elsewhere: in the
// "manifest-version" file beside the manifests. Were it lost, the next signed publish would start
// at 1 again, below what players have already accepted.
TEST(PublishKeys, TheVersionContinuesAcrossAnUnsignedPublish) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path key = fs::path(temp.Path()) / "studio.key";
  const fs::path manifest = dist / "distribution" / "public.xml";
  const fs::path counter = dist / "distribution" / "manifest-version";
  testsupport::WriteFileBytes(src / "go", "v1");
  ASSERT_EQ(RunToEnd({kPublish, "--keygen", key.string()}).ExitCode, 0);
  const auto publish = [&](std::vector<std::string> options) {
    std::vector<std::string> argv{kPublish, "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(src.string());
    argv.push_back(dist.string());
    return RunToEnd(argv);
  };
  struct Step {
    std::vector<std::string> options;
    int exitCode;
    const char* version;  // of the manifest afterwards
    const char* counter;  // the counter file's content afterwards
  };
  // Run in order on one folder. After two signed publishes the counter is 2; two unsigned ones
  // leave it there, and the next signed one gets 3. An explicit version is held against the
  // counter even when the manifest in place has no version: 2 is refused while the counter is 3, 3
  // is accepted, and 8 moves the counter to 8.
  const Step steps[] = {
      {{"--sign", key.string()}, 0, "1", "1\n"},
      {{"--sign", key.string()}, 0, "2", "2\n"},
      {{}, 0, "(none)", "2\n"},  // unsigned: no version, the counter stays
      {{}, 0, "(none)", "2\n"},
      {{"--sign", key.string()}, 0, "3", "3\n"},  // not 1: players accepted 2
      {{}, 0, "(none)", "3\n"},
      {{"--sign", key.string(), "--version", "2"}, 2, "(none)", "3\n"},  // below what was written
      {{"--sign", key.string(), "--version", "3"}, 0, "3", "3\n"},
      {{"--sign", key.string(), "--version", "8"}, 0, "8", "8\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.options));
    const auto result = publish(step.options);
    EXPECT_EQ(result.ExitCode, step.exitCode) << result.Out;
    EXPECT_EQ(RootAttribute(manifest, "version"), step.version);
    EXPECT_EQ(testsupport::ReadFileBytes(counter), step.counter);
  }
  // A folder signed by an older publisher (no counter yet): its manifest's
  // version is carried over by the next unsigned publish.
  fs::remove(counter);
  // With the counter gone, the version comes from the manifest in place: 8 there gives 9 here.
  // Removing the counter again leaves that 9 in the manifest alone.
  ASSERT_EQ(publish({"--sign", key.string()}).ExitCode, 0);
  fs::remove(counter);
  // The unsigned publish replaces the last record of version 9, so it must write the counter from
  // the old manifest. The signed publish after it then continues with 10.
  ASSERT_EQ(publish({}).ExitCode, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(counter), "9\n");
  ASSERT_EQ(publish({"--sign", key.string()}).ExitCode, 0);
  EXPECT_EQ(RootAttribute(manifest, "version"), "10");

  // A counter that is not a number stops the publish, even though the manifest in place still says
  // 10. Guessing a version could reuse one; the message names the file so that it can be put right
  // by hand.
  testsupport::WriteFileBytes(counter, "ten\n");
  const auto garbled = publish({"--sign", key.string()});
  EXPECT_EQ(garbled.ExitCode, 2) << garbled.Out;
  EXPECT_NE(garbled.Out.find("manifest-version"), std::string::npos) << garbled.Out;
  EXPECT_EQ(RootAttribute(manifest, "version"), "10");
}

TEST(PublishKeys, KeygenMakesMissingFoldersOwnerOnlyAndErrorsNameTheirCause) {
  TempDir temp;
  const fs::path keys = fs::path(temp.Path()) / "home" / "velmoran-keys";
  const auto made = RunToEnd({kPublish, "--keygen", (keys / "studio.key").string()});
  ASSERT_EQ(made.ExitCode, 0) << made.Out;
  // Both levels were missing, and both must be closed to others, not just the innermost one.
  for (const fs::path& folder : {keys, keys.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // A plain file used as a folder in a path makes the system answer "Not a directory", whatever
  // rights the user has.
  testsupport::WriteFileBytes(fs::path(temp.Path()) / "a-file", "x");
  const std::string src = (fs::path(temp.Path()) / "build").string();
  testsupport::WriteFileBytes(fs::path(src) / "go", "x");
  const std::string dist = (fs::path(temp.Path()) / "dist").string();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* cause;
  };
  const Case cases[] = {
      {"a key below a file",
       {kPublish, "--keygen", (fs::path(temp.Path()) / "a-file" / "k.key").string()},
       "Not a directory"},
      {"a missing key file",
       {kPublish, "--sign", (fs::path(temp.Path()) / "none.key").string(), src, dist},
       "No such file or directory"},
      {"a distribution folder below a file",
       {kPublish, src, (fs::path(temp.Path()) / "a-file" / "dist").string()},
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = RunToEnd(c.argv);
    // Any failure code will do here: what is tested is that the system's own reason reaches the
    // user, and not just that something failed.
    EXPECT_NE(result.ExitCode, 0) << result.Out;
    EXPECT_NE(result.Out.find(c.cause), std::string::npos) << result.Out;
  }
}

// Three builds follow each other in one distribution folder. At the time of a prune, the
// "previous" manifest is the one in place before that publish, so publishing version 3 protects
// the files of versions 2 and 3, and those of version 1 go.
TEST(Publish, PruneRemovesWhatNeitherTheNewNorThePreviousManifestLists) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path files = dist / "distribution";
  // Clears the source first, so that each version holds exactly the files given and nothing from
  // the one before.
  const auto build = [&](const std::map<std::string, std::string>& content) {
    fs::remove_all(src);
    for (const auto& [path, bytes] : content) testsupport::WriteFileBytes(src / path, bytes);
  };
  const auto publish = [&](bool prune) {
    std::vector<std::string> argv{kPublish, "--quiet"};
    if (prune) argv.push_back("--prune");
    argv.push_back(src.string());
    argv.push_back(dist.string());
    return RunToEnd(argv);
  };
  // The name with a space matters: the manifest lists it as "a%20b.pak", and pruning must match
  // that with "a b.pak" on disk or it would delete a file still in use.
  build({{"go", "1"}, {"old/only-in-v1.pak", "1"}, {"a b.pak", "1"}});
  ASSERT_EQ(publish(false).ExitCode, 0);
  build({{"go", "2"}, {"in-v2.pak", "2"}, {"a b.pak", "2"}});
  ASSERT_EQ(publish(false).ExitCode, 0);
  EXPECT_TRUE(fs::exists(files / "old" / "only-in-v1.pak")) << "no pruning unless asked";
  // Listed in no manifest, so pruning must take it as well.
  testsupport::WriteFileBytes(files / "stray.tmp", "left by hand");

  build({{"go", "3"}, {"new/in-v3.pak", "3"}});
  const auto pruned = publish(true);
  ASSERT_EQ(pruned.ExitCode, 0) << pruned.Out;
  EXPECT_FALSE(fs::exists(files / "old")) << "a stale file and the folder it leaves empty";
  EXPECT_FALSE(fs::exists(files / "stray.tmp"));
  // Version 2's files stay for a player still updating from its manifest.
  EXPECT_TRUE(fs::exists(files / "in-v2.pak"));
  EXPECT_TRUE(fs::exists(files / "a b.pak"));
  // The manifests list themselves nowhere, yet they must survive the prune.
  for (const char* kept : {"go", "new/in-v3.pak", "public.xml", "debug.xml"})
    EXPECT_TRUE(fs::exists(files / kept)) << kept;
  EXPECT_NE(pruned.Out.find("removed old/only-in-v1.pak\n"), std::string::npos) << pruned.Out;
  EXPECT_NE(pruned.Out.find("removed stray.tmp\n"), std::string::npos) << pruned.Out;
  // Two files: only-in-v1.pak and stray.tmp. The folder "old" goes too but is not counted. These
  // lines are expected even though --quiet is given.
  EXPECT_NE(pruned.Out.find("pruned 2 files"), std::string::npos) << pruned.Out;

  // The next one removes what only version 2 listed.
  ASSERT_EQ(publish(true).ExitCode, 0);
  // The version 3 build was published again, so the previous and the new manifest now list the
  // same files, and nothing protects version 2's any longer.
  EXPECT_FALSE(fs::exists(files / "in-v2.pak"));
  EXPECT_FALSE(fs::exists(files / "a b.pak"));
  EXPECT_TRUE(fs::exists(files / "new" / "in-v3.pak"));

  // A manifest in place that cannot be read: nothing is removed, nothing written.
  testsupport::WriteFileBytes(files / "public.xml", "<distribution");
  // Something that a prune would remove; that it is still there afterwards shows that nothing was
  // deleted before the old manifest was found unreadable. Without that manifest, the tool cannot
  // know which files players still need.
  testsupport::WriteFileBytes(files / "stray.tmp", "left by hand");
  const auto unreadable = publish(true);
  EXPECT_EQ(unreadable.ExitCode, 2) << unreadable.Out;
  EXPECT_TRUE(fs::exists(files / "stray.tmp"));
}

TEST(Publish, WarnsWhenTheBuildHasNoStartProgram) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const std::string dist = (fs::path(temp.Path()) / "dist").string();
  for (const char* name : {"Go", "bin/go", "go.exe", "go"}) {
    SCOPED_TRACE(name);
    // Otherwise a start program from an earlier round would remain and hide the warning.
    fs::remove_all(src);
    testsupport::WriteFileBytes(src / name, "x");
    const auto result = RunToEnd({kPublish, "--quiet", src.string(), dist});
    ASSERT_EQ(result.ExitCode, 0) << result.Out;
    // Only these two names at the top level count: "Go" differs in case and "bin/go" lies too
    // deep. A build without a start program is still published, with exit code 0, and the warning
    // comes through in spite of --quiet.
    const bool top = std::string(name) == "go" || std::string(name) == "go.exe";
    EXPECT_EQ(result.Out.find("warning: the build has no \"go\" or \"go.exe\" at its top") != std::string::npos, !top)
        << result.Out;
  }
}

TEST(PublishKeys, RefusesSigningOptionsItCannotHonour) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  testsupport::WriteFileBytes(src / "go", "x");
  // Laid out like a key file, with both labels, but the values are one byte each, so the lengths
  // have to be checked and not just the labels.
  testsupport::WriteFileBytes(fs::path(temp.Path()) / "garbage.key", "secret 00\npublic 00\n");
  const std::string dist = (fs::path(temp.Path()) / "dist").string();
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"expiry without signing", {kPublish, "--expires", "3", src.string(), dist}},
      {"missing key file", {kPublish, "--sign", (fs::path(temp.Path()) / "none.key").string(), src.string(), dist}},
      {"not a key file", {kPublish, "--sign", (fs::path(temp.Path()) / "garbage.key").string(), src.string(), dist}},
      {"version not a number", {kPublish, "--version", "1.2", src.string(), dist}},
      {"version longer than the programs read", {kPublish, "--version", "1000000000000000000", src.string(), dist}},
      {"expiry of no days",
       {kPublish, "--sign", (fs::path(temp.Path()) / "none.key").string(), "--expires", "0", src.string(), dist}},
      {"keygen with folders", {kPublish, "--keygen", (fs::path(temp.Path()) / "k").string(), src.string(), dist}},
  };
  for (const auto& [what, argv] : cases) {
    SCOPED_TRACE(what);
    const auto result = RunToEnd(argv);
    EXPECT_EQ(result.ExitCode, 2) << result.Out;
    // The cases share one output folder, so a manifest written by any of them would show up here.
    EXPECT_FALSE(fs::exists(fs::path(temp.Path()) / "dist" / "distribution" / "public.xml"));
  }
}

}  // namespace

namespace {

// Deterministic bytes that the cutter cuts at content (not a run of one value).
std::string NoisyBytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  // A xorshift generator, so the same seed gives the same bytes on each run and machine. Its state
  // must not be 0, since it would stay 0 and give a run of one value; the + 1 keeps seed 0 from
  // that. The product wraps at 32 bits: seed 2 starts at 1013904227.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// The chunks attribute of each file's part, by manifest path ("" when none).
std::map<std::string, std::string> ChunkAttributes(const fs::path& manifest) {
  pugi::xml_document doc;
  std::map<std::string, std::string> out;
  // A manifest that cannot be read gives an empty map, so at() in the callers throws and the test
  // fails there, not later with a confusing value.
  if (!doc.load_file(manifest.c_str())) return out;
  for (pugi::xml_node file : doc.document_element().child("packages").children("file"))
    out[file.attribute("file").value()] = file.child("part").attribute("chunks").value();
  return out;
}

// Lists what the chunk store holds: the chunks and the chunk lists alike, as both are kept under
// their digest.
std::vector<fs::path> StoredObjects(const fs::path& distribution) {
  std::vector<fs::path> out;
  // A build without large files may have no store at all, and the iterator would throw on the
  // missing folder.
  if (!fs::exists(distribution / "chunks")) return out;
  for (const auto& entry : fs::recursive_directory_iterator(distribution / "chunks"))
    if (entry.is_regular_file()) out.push_back(entry.path());
  // Folders are read in no particular order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A large file is also stored as chunks under their SHA-256, listed in a chunk
// list the manifest names; a republish rewrites nothing, an edit adds only the
// chunks around it.
TEST(PublishChunks, LargeFilesAreStoredAsChunksTheManifestCovers) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path files = dist / "distribution";
  std::string pak = NoisyBytes(5 * 1024 * 1024 + 3, 1);
  testsupport::WriteFileBytes(src / "go", "go");
  testsupport::WriteFileBytes(src / "Content" / "a.pak", pak);
  // 1048575 bytes, one short of the 1 MiB from which files are cut.
  testsupport::WriteFileBytes(src / "just-under.bin", NoisyBytes(1024 * 1024 - 1, 2));
  const auto first = RunToEnd({kPublish, "--quiet", src.string(), dist.string()});
  ASSERT_EQ(first.ExitCode, 0) << first.Out;

  const auto attributes = ChunkAttributes(files / "public.xml");
  EXPECT_EQ(attributes.at("go"), "");
  EXPECT_EQ(attributes.at("just-under.bin"), "") << "below 1 MiB a file travels whole only";
  // The manifest's spelling with a backslash. The value is the SHA-256 of the chunk list, which is
  // itself an object in the store; the list in turn names the chunks. The manifest thus covers the
  // file's content through two steps of digests.
  const std::string listSha = attributes.at("Content\\a.pak");
  ASSERT_TRUE(sha::IsSha256Hex(listSha)) << listSha;
  const std::string text = testsupport::ReadFileBytes(files / sha::ChunkStorePath(listSha));
  std::string why;
  const auto list = sha::ReadChunkList(text, listSha, why);
  ASSERT_TRUE(list) << why;
  EXPECT_EQ(list->fileSize, pak.size());
  // At least six chunks for a little over 5 MiB, so on average each is smaller than 1 MiB.
  EXPECT_GT(list->chunks.size(), 5u);
  std::string rebuilt;
  for (const auto& chunk : list->chunks) {
    const std::string bytes = testsupport::ReadFileBytes(files / sha::ChunkStorePath(chunk.sha256));
    // An object's name must be the digest of its bytes, as a client finds and checks it by that
    // name.
    EXPECT_EQ(sha::Sha256Hex(bytes), chunk.sha256);
    rebuilt += bytes;
  }
  EXPECT_TRUE(rebuilt == pak) << "the chunks in order are the file";
  EXPECT_EQ(testsupport::ReadFileBytes(files / "Content" / "a.pak"), pak) << "the whole copy stays by default";
  EXPECT_NE(first.Out.find("cut 1 files of 1 MiB or more into " + std::to_string(list->chunks.size()) + " chunks"),
            std::string::npos)
      << first.Out;
  EXPECT_FALSE(HasTempLeftovers(dist));

  // Publishing again writes no object; an edit of one byte adds its chunk and a list.
  const auto stamps = [&] {
    // Maps each stored object to its write time, so comparing two results shows objects that were
    // added, removed or written again, even with the same bytes.
    std::map<fs::path, fs::file_time_type> out;
    for (const fs::path& p : StoredObjects(files)) out[p] = fs::last_write_time(p);
    return out;
  };
  const auto before = stamps();
  const auto again = RunToEnd({kPublish, "--quiet", src.string(), dist.string()});
  ASSERT_EQ(again.ExitCode, 0) << again.Out;
  EXPECT_NE(again.Out.find("stored 0 new chunk objects"), std::string::npos) << again.Out;
  EXPECT_EQ(stamps(), before) << "stored objects are never rewritten";
  // Changes one byte in the middle and keeps the size. As cuts depend on content, the chunks away
  // from the edit keep their bounds and their digests; the new objects are the one chunk holding
  // the byte and the list that names it.
  pak[3 * 1024 * 1024] ^= 0x55;
  testsupport::WriteFileBytes(src / "Content" / "a.pak", pak);
  const auto edited = RunToEnd({kPublish, "--quiet", src.string(), dist.string()});
  ASSERT_EQ(edited.ExitCode, 0) << edited.Out;
  EXPECT_NE(edited.Out.find("stored 2 new chunk objects"), std::string::npos) << edited.Out;
  // The replaced chunk and the old list stay, since this publish does not prune; hence two more
  // and not the same number.
  EXPECT_EQ(stamps().size(), before.size() + 2);
}

// Pruning keeps the chunks of the new and the previous manifest only; a list
// it cannot read stops it before anything is removed. --chunks-only leaves the
// whole copies of chunked files out.
TEST(PublishChunks, PruneKeepsTheChunksOfBothManifestsAndChunksOnlyDropsWholeCopies) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  const fs::path dist = fs::path(temp.Path()) / "dist";
  const fs::path files = dist / "distribution";
  // Publishes one version of a.pak and returns the digest of its chunk list. The exit code is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  const auto publish = [&](const std::string& pak, std::vector<std::string> flags) {
    testsupport::WriteFileBytes(src / "go", "go");
    testsupport::WriteFileBytes(src / "a.pak", pak);
    std::vector<std::string> argv{kPublish, "--quiet"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(src.string());
    argv.push_back(dist.string());
    const auto result = RunToEnd(argv);
    EXPECT_EQ(result.ExitCode, 0) << result.Out;
    return ChunkAttributes(files / "public.xml").at("a.pak");
  };
  // The store paths one version needs: its list and each chunk in it. A set, as a chunk that
  // occurs twice in a file is stored once. It reads the list from the store, so it works only
  // while that list has not been pruned.
  const auto chunksOf = [&](const std::string& listSha) {
    std::set<std::string> out{sha::ChunkStorePath(listSha)};
    std::string why;
    const auto list = sha::ReadChunkList(testsupport::ReadFileBytes(files / sha::ChunkStorePath(listSha)), listSha,
                                         why);
    EXPECT_TRUE(list) << why;
    if (list)
      for (const auto& c : list->chunks) out.insert(sha::ChunkStorePath(c.sha256));
    return out;
  };
  const auto stored = [&] {
    std::set<std::string> out;
    // Relative and with "/", to compare equal with what ChunkStorePath returns.
    for (const fs::path& p : StoredObjects(files)) out.insert(p.lexically_relative(files).generic_string());
    return out;
  };
  // 3 << 20 is 3 MiB, large enough to be cut. Each seed gives unrelated content, so the versions
  // have no chunks in common that would blur what was pruned.
  const std::string v1 = publish(NoisyBytes(3 << 20, 11), {});
  const std::string v2 = publish(NoisyBytes(3 << 20, 12), {});
  const std::string v3 = publish(NoisyBytes(3 << 20, 13), {"--prune"});
  std::set<std::string> expected = chunksOf(v2);
  expected.merge(chunksOf(v3));
  // Equality works both ways: a needed chunk that was deleted and a stale one that was left both
  // fail.
  EXPECT_EQ(stored(), expected) << "version 1's chunks go, 2's and 3's stay";

  // A list the manifest names is missing: nothing is removed.
  fs::remove(files / sha::ChunkStorePath(v3));
  testsupport::WriteFileBytes(files / "stray.tmp", "left by hand");
  // New content, so the missing list is the one named by the manifest in place. Without it the
  // tool cannot tell which chunks version 3 still needs, and it must refuse before removing
  // anything, the stray file included.
  testsupport::WriteFileBytes(src / "a.pak", NoisyBytes(3 << 20, 14));
  const auto refused = RunToEnd({kPublish, "--quiet", "--prune", src.string(), dist.string()});
  EXPECT_EQ(refused.ExitCode, 2) << refused.Out;
  EXPECT_NE(refused.Out.find("--prune needs every chunk list a manifest names"), std::string::npos) << refused.Out;
  EXPECT_TRUE(fs::exists(files / "stray.tmp"));

  // Starts from an empty distribution: a whole copy left by the earlier publishes would make the
  // next check fail.
  fs::remove_all(dist);
  publish(NoisyBytes(3 << 20, 15), {"--chunks-only"});
  EXPECT_FALSE(fs::exists(files / "a.pak")) << "no whole copy of a chunked file";
  EXPECT_TRUE(fs::exists(files / "go")) << "small files are copied as always";
  // The store holds the list and its chunks and nothing more.
  EXPECT_EQ(stored().size(), chunksOf(ChunkAttributes(files / "public.xml").at("a.pak")).size());
}

TEST(PublishChunks, RefusesATopLevelChunksFolderInTheBuild) {
  TempDir temp;
  const fs::path src = fs::path(temp.Path()) / "build";
  // Spelled with a capital on purpose: the name is reserved whatever its case, as the two would be
  // one folder where case is ignored.
  testsupport::WriteFileBytes(src / "Chunks" / "ab" / "x", "x");
  EXPECT_THROW(tools::publish::ScanSource(src), tools::publish::RefusedInput);
  // Removes the offending folder, so the second scan is judged by the nested "chunks" alone.
  fs::remove_all(src);
  testsupport::WriteFileBytes(src / "Content" / "chunks" / "x", "x");
  EXPECT_NO_THROW(tools::publish::ScanSource(src)) << "only the top level is the store's";
}
