// VelmoranDownloader end to end with trusted keys (VELMORAN_MANIFEST_KEYS): the
// real program in terminal mode against the fault server, which records every
// request. A signed build installs, signed by either of two trusted keys; a
// refused manifest (a changed byte, another key, no signature, expired, older
// than one installed before) deletes, fetches and starts nothing, and the red
// text after "Error with data" names the check that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/engine/SignedManifest.h"
#include "tests/support/FaultServer.h"
#include "tests/support/TempDir.h"

#ifndef VELMORAN_DOWNLOADER_PROGRAM
#error "VELMORAN_DOWNLOADER_PROGRAM must name the program under test"
#endif

namespace {

using dltest::ManifestFile;
using testsupport::Reply;

// Written without a query, because Paths cuts the query off before the comparison.
const char kManifestTarget[] = "/distribution/public.xml";
const char kSignatureTarget[] = "/distribution/public.xml.sig";
// 28 bytes long. The readme.txt of a Build has 8 + seed bytes, so a seed of 20 would give both the
// same size; the seeds used here stay below that.
const std::string kStale = "a stale copy of another size";

// Run passes the public halves of studio and rotated to the program as trusted; stranger is left
// out, so its signatures must be refused.
struct Keys {
  signtest::StudioKey studio, rotated, stranger;
};
const Keys& TheKeys() {
  // Made once, on first use. Signing and Run must see the same keys, and the install test also
  // tells the signers apart by their addresses.
  static const Keys keys;
  return keys;
}

Reply Ok(const std::string& body) { return Reply::Http(200, "OK", body); }

// Version `version` of a build of two files; readme.txt has another size in the
// game folder, so a parsed manifest would delete it.
struct Build {
  // The seed changes the size as well as the content of both files: seed 1 gives 70001 and 9
  // bytes, seed 8 gives 70008 and 16. Two builds with different seeds therefore share no file.
  explicit Build(std::uint64_t version, const std::string& expires = "", unsigned seed = 1)
      : files{{"Velmoran/data.bin", dltest::Content(70000 + seed, seed), ""},
              {"readme.txt", "read me " + std::string(seed, '*'), ""}},
        manifest(signtest::Stamped(dltest::Manifest(files), version, expires)) {}
  // Must stay declared before manifest: members are initialised in declaration order, and the
  // manifest text is made from this list.
  std::vector<ManifestFile> files;
  std::string manifest;

  // Queues one reply for each target. The signature comes from the caller and has to be made over
  // this build's manifest member, byte for byte, to be accepted.
  void Serve(testsupport::FaultServer& server, const Reply& signature) const {
    server.EnqueueFor(kManifestTarget, Ok(manifest));
    server.EnqueueFor(kSignatureTarget, signature);
    for (const ManifestFile& f : files) server.EnqueueFor("/distribution/" + f.Path, Ok(f.Bytes));
  }
};

// Each run is a separate process in the same game folder, so the tests judge it from outside: exit
// code, printed lines, log, files and the requests the server recorded. What one run leaves behind
// is there for the next run of the same test.
class DownloaderSigned : public dltest::DownloaderProgramTest {
 protected:
  void SetUp() override {
    WriteStubs();
    // This stale copy is the witness: an install must replace it, and a refusal must leave it
    // untouched.
    game_.Write("readme.txt", kStale);
  }

  testsupport::ProgramResult Run(const std::string& root) {
    testsupport::ProgramRequest request = Request(root);
    request.Env["VELMORAN_MANIFEST_KEYS"] = TheKeys().studio.PublicHex() + ";" + TheKeys().rotated.PublicHex();
    request.Limit = std::chrono::seconds(60);
    return RunToEnd(request);
  }

  // Request paths without their query, in order.
  static std::vector<std::string> Paths(testsupport::FaultServer& server) {
    std::vector<std::string> out;
    for (const testsupport::RecordedRequest& r : server.Requests()) {
      // The target lies between the first two spaces of the request. In "GET
      // /distribution/public.xml?rnd=1 HTTP/1.1" they are at 3 and 34, which gives 30 characters
      // from position 4.
      const auto first = r.Raw.find(' ');
      const std::string target = r.Raw.substr(first + 1, r.Raw.find(' ', first + 1) - first - 1);
      // Cuts at the question mark, here after 24 characters. Without one, find returns npos and
      // substr keeps the whole target.
      out.push_back(target.substr(0, target.find('?')));
    }
    return out;
  }

  std::string Started() {
    // Reading at once could miss a stub that was started but has not written yet, and a test
    // expecting none would pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // detached stubs may still be on their way
    return testsupport::ReadFileBytes(game_.Path("started.txt"));
  }
};

TEST_F(DownloaderSigned, ABuildSignedByEitherTrustedKeyInstalls) {
  // Both rounds use one game folder, so the second is an update over the first. Its version is 2
  // because a lower one than was installed before would be refused, and its other seed makes both
  // files differ from those already there.
  for (const signtest::StudioKey* signer : {&TheKeys().studio, &TheKeys().rotated}) {
    SCOPED_TRACE(signer == &TheKeys().studio ? "the studio's key" : "the rotated key");
    // A new server for each round, so Paths lists the requests of this round alone.
    testsupport::FaultServer server;
    const Build build(signer == &TheKeys().studio ? 1 : 2, "", signer == &TheKeys().studio ? 1 : 2);
    build.Serve(server, Ok(signer->Signature(build.manifest)));

    const testsupport::ProgramResult r = Run(server.URL(""));
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    for (const ManifestFile& f : build.files)
      EXPECT_TRUE(testsupport::ReadFileBytes(game_.Path(f.Path)) == f.Bytes) << f.Path;
    const std::vector<std::string> paths = Paths(server);
    // Guards the two indexed reads below. The manifest and its signature must be the first
    // requests; the order of the file downloads after them is left open.
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], kManifestTarget);
    EXPECT_EQ(paths[1], kSignatureTarget);
    EXPECT_TRUE(dltest::Contains(Log(), "Manifest signature checked: key " + signer->PublicHex().substr(0, 16) +
                                            ", version " + (signer == &TheKeys().studio ? "1" : "2") + ", no expiry"));
  }
}

// One way to spoil an otherwise good build. The parts are functions, so keys, files and signatures
// are made when the test runs and not when the table is registered.
struct RefusalCase {
  // Makes a failing test print the case's name in place of the raw bytes of the struct.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::function<Build()> build;
  // The bytes sent can differ from build.manifest, which is what the signature is made over;
  // one_byte_changed relies on that.
  std::function<std::string(const Build&)> served;  // the manifest bytes the server sends
  std::function<Reply(const Build&)> signature;
  const char* reason;  // the verdict, after "Error with data. "
};

class DownloaderRefusal : public DownloaderSigned, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DownloaderRefusal, NothingIsDeletedFetchedOrStarted) {
  const RefusalCase& c = GetParam();
  testsupport::FaultServer server;
  const Build build = c.build();
  // No replies are queued for the build's files, and the exact list of paths below fails on any
  // request beyond these two.
  server.EnqueueFor(kManifestTarget, Ok(c.served(build)));
  server.EnqueueFor(kSignatureTarget, c.signature(build));

  const testsupport::ProgramResult r = Run(server.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::string error = std::string("Error with data. ") + c.reason;
  // Compared as a whole, so a further line, such as one about a download, fails the test too.
  EXPECT_EQ(dltest::Lines(r.Out), (std::vector<std::string>{"Downloading versions", error})) << r.Out;
  EXPECT_EQ(Paths(server), (std::vector<std::string>{kManifestTarget, kSignatureTarget}));
  EXPECT_EQ(testsupport::ReadFileBytes(game_.Path("readme.txt")), kStale);
  EXPECT_FALSE(platform::FileExists(game_.Path("Velmoran/data.bin")));
  EXPECT_EQ(Started(), "");
  EXPECT_TRUE(dltest::Contains(Log(), c.reason));
  const std::vector<std::string> log = Log();
  // Without two lines, size() - 2 would wrap round to a huge unsigned index.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], error) << "the error, then the line saying how the run ended";
  EXPECT_EQ(log.back(), "Run ended on the error: " + error + " (exit code 1)");
}

// Signs the build's own manifest even when other bytes are served.
const auto kSigned = [](const Build& b) { return Ok(TheKeys().studio.Signature(b.manifest)); };
const auto kAsIs = [](const Build& b) { return b.manifest; };

// The last argument turns each case's name into part of the test's name. GoogleTest accepts only
// letters, digits and underscores there, which is why the names are written with underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderRefusal,
    ::testing::Values(RefusalCase{"one_byte_changed", [] { return Build(3); },
                                  [](const Build& b) { return signtest::OneByteChanged(b.manifest); }, kSigned,
                                  "Manifest refused: the signature matches no trusted key"},
                      RefusalCase{"another_key", [] { return Build(3); }, kAsIs,
                                  [](const Build& b) { return Ok(TheKeys().stranger.Signature(b.manifest)); },
                                  "Manifest refused: the signature matches no trusted key"},
                      RefusalCase{"missing_signature", [] { return Build(3); }, kAsIs,
                                  [](const Build&) { return Reply::Http(404, "Not Found", "not here"); },
                                  "Manifest refused: its signature is missing"},
                      RefusalCase{"expired", [] { return Build(3, "2021-06-01T12:00:00Z"); }, kAsIs, kSigned,
                                  "Manifest refused: version 3 expired at 2021-06-01T12:00:00Z"},
                      // A signed debug.xml served in place of public.xml.
                      RefusalCase{"signed_as_debug", [] { return Build(3); }, kAsIs,
                                  [](const Build& b) {
                                    // The key is trusted and the bytes are the ones served; the
                                    // signed name alone is wrong, so no other check can be the
                                    // cause of the refusal.
                                    return Ok(TheKeys().studio.Signature(b.manifest, "debug.xml"));
                                  },
                                  "Manifest refused: it is signed as debug.xml, not as the public.xml asked for"},
                      RefusalCase{"old_form_signature", [] { return Build(3); }, kAsIs,
                                  [](const Build& b) { return Ok(TheKeys().studio.OldFormSignature(b.manifest)); },
                                  "Manifest refused: its signature is of the old form, which names no manifest; "
                                  "publish it again with the current velmoran-publish"}),
    [](const auto& info) { return std::string(info.param.name); });

// No manifest came, whether no reply came at all or the server answered with
// an error page: no signature is asked for, and the error says why.
TEST_F(DownloaderSigned, NoManifestIsAnErrorWithDataWithoutAskingForASignature) {
  struct Case {
    const char* name;
    Reply reply;
    const char* reason;
  };
  for (const Case& c : {Case{"no reply", Reply().Close(), ""},
                        Case{"404", Reply::Http(404, "Not Found", "<html>gone</html>"), "HTTP 404 Not Found from "}}) {
    testsupport::FaultServer server;
    server.EnqueueFor(kManifestTarget, c.reply);
    const testsupport::ProgramResult r = Run(server.URL(""));
    EXPECT_EQ(r.ExitCode, 1) << c.name << r.Out << r.Err;
    const std::vector<std::string> lines = dltest::Lines(r.Out);
    ASSERT_EQ(lines.size(), 2u) << c.name << r.Out;
    EXPECT_EQ(lines[0], "Downloading versions") << c.name;
    EXPECT_EQ(lines[1].rfind("Error with data", 0), 0u) << c.name << ": " << lines[1];
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << c.name << ": " << lines[1];
    // Exactly one request: neither the signature nor a file was asked for.
    EXPECT_EQ(Paths(server), std::vector<std::string>{kManifestTarget}) << c.name;
    EXPECT_EQ(testsupport::ReadFileBytes(game_.Path("readme.txt")), kStale) << c.name;
  }
}

TEST_F(DownloaderSigned, AnOlderVersionThanOneInstalledIsRefused) {
  // Version and seed both differ from the older build below, so the comparison of the files at the
  // end would show a rollback.
  const Build newer(8, "", 8);
  {
    testsupport::FaultServer server;
    newer.Serve(server, Ok(TheKeys().studio.Signature(newer.manifest)));
    // The rest makes sense only after a successful install: version 8 has to be accepted before 7
    // can count as older. The second run is a new process, so the accepted version must have been
    // kept between runs.
    ASSERT_EQ(Run(server.URL("")).ExitCode, 0);
  }
  // The old build, validly signed at its time, served again (a replay).
  const Build older(7, "", 7);
  testsupport::FaultServer server;
  // Serve queues the old files as well, so the refusal cannot come from a download that had
  // nothing to fetch.
  older.Serve(server, Ok(TheKeys().studio.Signature(older.manifest)));
  const testsupport::ProgramResult r = Run(server.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out).back(),
            "Error with data. Manifest refused: version 7 is older than version 8 accepted before");
  EXPECT_EQ(Paths(server), (std::vector<std::string>{kManifestTarget, kSignatureTarget}));
  for (const ManifestFile& f : newer.files)
    EXPECT_TRUE(testsupport::ReadFileBytes(game_.Path(f.Path)) == f.Bytes) << f.Path;
}

}  // namespace
