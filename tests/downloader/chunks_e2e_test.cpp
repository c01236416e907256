// VelmoranDownloader end to end with chunk lists: a build published by the
// publisher (chunk store and "chunks" attributes) served by nginx. A patch of
// a pak the player has costs the chunks that changed (counted in nginx's log),
// /verify repairs a damaged pak by its damaged chunk, a partial file of an
// earlier run keeps its verified chunks, and a new file comes whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/FaultServer.h"
#include "tests/support/FileBytes.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPak = "Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak";
constexpr std::size_t kPakSize = 4 << 20;  // cut into chunks of 128 KiB on average (512 KiB at most)

class ChunksEndToEnd : public dltest::DownloaderProgramTest {
 protected:
  void SetUp() override { WriteStubs(); }

  // Publishes the build (the pak and a small file) and serves it as the current one.
  void Publish(const std::string& pak) {
    const fs::path dist = PublishInto(pak, "dist");
    fs::copy(dist / "distribution", fs::path(nginx_.Root()) / "distribution",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // Publishes the build into the work folder's `name` (its distribution folder returned).
  fs::path PublishInto(const std::string& pak, const std::string& name) {
    const fs::path src = fs::path(work_.Path()) / "build";
    const fs::path dist = fs::path(work_.Path()) / name;
    fs::remove_all(src);
    testsupport::WriteFileBytes(src / kPak, pak);
    testsupport::WriteFileBytes(src / "Velmoran/Config/DefaultGame.ini", "[Game]\n");
    testsupport::ProgramRequest publish;
    publish.Argv = {VELMORAN_PUBLISH_PROGRAM, src.string(), dist.string()};
    publish.Folder = work_.Path();
    publish.Limit = std::chrono::seconds(60);
    EXPECT_EQ(RunToEnd(publish).ExitCode, 0);
    return dist;
  }

  // The downloader's run with the requests it made below distribution/ (the
  // manifest aside) and the body bytes nginx sent for them.
  struct Outcome {
    testsupport::ProgramResult Result;
    std::vector<std::string> Fetched;
    std::uint64_t BytesSent = 0;
  };
  Outcome Run(const std::vector<std::string>& args = {}) {
    const std::size_t before = nginx_.AccessLog().size();
    Outcome outcome{RunToEnd(Request(nginx_.URL(""), args)), {}, 0};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nginx writes its log line after the reply
    const std::vector<std::string> log = nginx_.AccessLog();
    for (std::size_t i = before; i < log.size(); ++i) {
      // <connection> <number> "GET /distribution/<path> HTTP/1.1" <status> <bytes> "<range>"
      const std::size_t get = log[i].find("GET /distribution/");
      if (get == std::string::npos || log[i].find("public.xml") != std::string::npos) continue;
      const std::size_t start = get + 18;
      outcome.Fetched.push_back(log[i].substr(start, log[i].find(' ', start) - start));
      std::istringstream rest(log[i].substr(log[i].find('"', start) + 1));
      int status = 0;
      std::uint64_t bytes = 0;
      rest >> status >> bytes;
      outcome.BytesSent += bytes;
    }
    return outcome;
  }

  static bool FetchedWhole(const Outcome& o) {
    return std::find(o.Fetched.begin(), o.Fetched.end(), kPak) != o.Fetched.end();
  }
  static std::string Bytes(const Outcome& o) { return std::to_string(o.BytesSent) + " bytes sent"; }

  testsupport::TempDir work_;
  testsupport::NginxServer nginx_;
};

// The first install fetches the pak whole (no version to take chunks from);
// each patch after it fetches its list and the few chunks that changed.
TEST_F(ChunksEndToEnd, APatchOfAPakThePlayerHasSendsOnlyTheChangedChunks) {
  std::string pak = dltest::Content(kPakSize, 7);
  Publish(pak);
  const Outcome install = Run();
  ASSERT_EQ(install.Result.ExitCode, 0) << install.Result.Out << install.Result.Err;
  EXPECT_TRUE(FetchedWhole(install)) << "a new file comes whole: one request";
  EXPECT_LE(install.BytesSent, kPakSize + 4096);

  struct Change {
    const char* what;
    void (*apply)(std::string&);
  };
  const Change changes[] = {
      {"one byte changed", [](std::string& p) { p[kPakSize / 2] = static_cast<char>(~p[kPakSize / 2]); }},
      {"100 bytes inserted near the start", [](std::string& p) { p.insert(1000, std::string(100, 'x')); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(pak);
    Publish(pak);
    const Outcome patch = Run();
    ASSERT_EQ(patch.Result.ExitCode, 0) << patch.Result.Out << patch.Result.Err;
    EXPECT_TRUE(Installed(kPak) == pak);
    EXPECT_FALSE(FetchedWhole(patch));
    EXPECT_LE(patch.BytesSent, 2u << 20) << Bytes(patch) << ": a chunk or two of at most 512 KiB, and the list";
    EXPECT_GE(patch.Fetched.size(), 2u) << "the list and at least one chunk";
  }
}

// The progress counts the bytes to download, not the file's size, and says
// what came from the player's files (under a speed limit, so the window's
// once-a-second progress has figures to show).
TEST_F(ChunksEndToEnd, TheProgressCountsTheBytesToDownloadAndTheReusedOnes) {
  std::string pak = dltest::Content(kPakSize, 13);
  Publish(pak);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  for (std::size_t at : {std::size_t{100000}, kPakSize / 2, kPakSize - 100000}) pak[at] = static_cast<char>(~pak[at]);
  Publish(pak);

  const testsupport::ProgramResult patch = RunToEnd(Request(nginx_.URL(""), {"/limit=150"}));
  ASSERT_EQ(patch.ExitCode, 0) << patch.Out << patch.Err;
  EXPECT_TRUE(Installed(kPak) == pak);
  EXPECT_NE(patch.Out.find(" Reused 3 MB from your installed files."), std::string::npos) << patch.Out;
  EXPECT_EQ(patch.Out.find(" of 4M."), std::string::npos) << "the whole file is not the total\n" << patch.Out;
}

// /verify finds the pak damaged and repairs it by the chunk the damage is in.
TEST_F(ChunksEndToEnd, VerifyRepairsADamagedPakByItsDamagedChunk) {
  const std::string pak = dltest::Content(kPakSize, 8);
  Publish(pak);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  std::string damaged = pak;
  damaged[3 << 20] = static_cast<char>(~damaged[3 << 20]);
  game_.Write(kPak, damaged);

  const Outcome repair = Run({"/verify"});
  ASSERT_EQ(repair.Result.ExitCode, 0) << repair.Result.Out << repair.Result.Err;
  EXPECT_TRUE(Installed(kPak) == pak);
  EXPECT_FALSE(FetchedWhole(repair));
  EXPECT_LE(repair.BytesSent, 1u << 20) << Bytes(repair);
}

// A run that ended half way (killed, Ctrl-C, a full disk) leaves the verified
// start of the new file in download/; the next run keeps it and fetches only
// what is missing after it.
TEST_F(ChunksEndToEnd, APartialFileOfAnEarlierRunKeepsItsVerifiedChunks) {
  std::string pak = dltest::Content(kPakSize, 9);
  Publish(pak);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  // The new build differs all through (nothing to take from the installed
  // file); the earlier run got its first half.
  pak = dltest::Content(kPakSize, 10);
  Publish(pak);
  testsupport::WriteFileBytes(Partial(kPak), pak.substr(0, kPakSize / 2));

  const Outcome resumed = Run();
  ASSERT_EQ(resumed.Result.ExitCode, 0) << resumed.Result.Out << resumed.Result.Err;
  EXPECT_TRUE(Installed(kPak) == pak);
  EXPECT_FALSE(FetchedWhole(resumed));
  EXPECT_LE(resumed.BytesSent, kPakSize / 2 + (1u << 20)) << Bytes(resumed);
  EXPECT_GE(resumed.BytesSent, kPakSize / 2 - (1u << 20)) << Bytes(resumed);
}

// A patch killed half way (SIGKILL once its partial file holds 1.5 MiB) and
// run again costs no more than the patch run once, plus a chunk or two.
TEST_F(ChunksEndToEnd, APatchKilledHalfWayAndRunAgainFetchesTheRestOnly) {
  Publish(dltest::Content(kPakSize, 14));
  ASSERT_EQ(Run().Result.ExitCode, 0);
  const std::string pak = dltest::Content(kPakSize, 15);  // nothing in common with the installed file
  Publish(pak);

  testsupport::ProgramRequest killed = Request(nginx_.URL(""), {"/limit=1000"});
  const std::string partial = Partial(kPak);
  killed.WhileRunning = [&](int pid) {
    std::error_code error;
    if (fs::file_size(partial, error) >= (3u << 19) && !error) ::kill(pid, SIGKILL);
  };
  const testsupport::ProgramResult first = testsupport::RunProgram(killed);
  ASSERT_EQ(first.Signal, SIGKILL) << first.Out << first.Err;
  const std::uint64_t kept = fs::file_size(partial);
  EXPECT_LT(kept, kPakSize);

  const Outcome rest = Run();
  ASSERT_EQ(rest.Result.ExitCode, 0) << rest.Result.Out << rest.Result.Err;
  EXPECT_TRUE(Installed(kPak) == pak);
  EXPECT_FALSE(FetchedWhole(rest));
  // What the kill left is not fetched again: the rest, the list, and at most
  // one chunk (512 KiB) that was on the way.
  EXPECT_LE(rest.BytesSent, kPakSize - kept + (1u << 20)) << Bytes(rest) << " after " << kept << " kept";
}

// A list the server cannot give, or one that is not the list the manifest
// names: the file comes whole, as without chunks (a wrong list is never used).
TEST_F(ChunksEndToEnd, AChunkListThatCannotBeUsedFallsBackToTheWholeFile) {
  std::string pak = dltest::Content(kPakSize, 11);
  Publish(pak);
  ASSERT_EQ(Run().Result.ExitCode, 0);
  const fs::path store = fs::path(nginx_.Root()) / "distribution" / "chunks";
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "another list in its place");
    pak[10] = static_cast<char>(~pak[10]);
    Publish(pak);
    const std::string manifest = testsupport::ReadFileBytes(fs::path(nginx_.Root()) / "distribution/public.xml");
    const std::size_t at = manifest.find("chunks=\"") + 8;
    const fs::path list = store / manifest.substr(at, 2) / manifest.substr(at, 64);
    if (missing) {
      fs::remove_all(store);
    } else {
      std::string other = testsupport::ReadFileBytes(list);
      other.back() = other.back() == '0' ? '1' : '0';
      testsupport::WriteFileBytes(list, other);
    }

    const Outcome patch = Run();
    ASSERT_EQ(patch.Result.ExitCode, 0) << patch.Result.Out << patch.Result.Err;
    EXPECT_TRUE(Installed(kPak) == pak);
    EXPECT_TRUE(FetchedWhole(patch));
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("cannot be used") != std::string::npos; }));
  }
}

// Stored objects of a published distribution (chunks and lists), by their
// path below it ("chunks/ab/<sha256>") -> their bytes.
std::map<std::string, std::string> StoredObjects(const fs::path& dist) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dist / "distribution" / "chunks"))
    if (entry.is_regular_file())
      out[fs::relative(entry.path(), dist / "distribution").generic_string()] = testsupport::ReadFileBytes(
          entry.path());
  return out;
}

// A chunk that arrives with other bytes is never written: it is asked for
// again and the file is right.
TEST_F(ChunksEndToEnd, AWrongChunkFromTheServerIsFetchedAgain) {
  std::string pak = dltest::Content(kPakSize, 12);
  const std::map<std::string, std::string> before = StoredObjects(PublishInto(pak, "v1"));
  game_.Write(kPak, pak);  // the player's version
  pak[kPakSize / 3] = static_cast<char>(~pak[kPakSize / 3]);
  const fs::path v2 = PublishInto(pak, "v2");

  testsupport::FaultServer server;
  server.SetDefault(testsupport::Reply::Http(404, "Not Found", "none"));
  for (const char* path : {"/distribution/public.xml", "/distribution/Velmoran/Config/DefaultGame.ini"})
    server.EnqueueFor(path, testsupport::Reply::Http(200, "OK",
                                                     testsupport::ReadFileBytes(v2 / (std::string(path).substr(1)))));
  const std::string manifest = testsupport::ReadFileBytes(v2 / "distribution" / "public.xml");
  const std::size_t attribute = manifest.find("chunks=\"") + 8;
  const std::string list = "chunks/" + manifest.substr(attribute, 2) + "/" + manifest.substr(attribute, 64);
  int wrongChunks = 0;
  for (const auto& [path, bytes] : StoredObjects(v2)) {
    if (before.count(path) == 0 && path != list) {  // a chunk of the patch
      std::string wrong = bytes;
      wrong[0] = static_cast<char>(~wrong[0]);
      server.EnqueueFor("/distribution/" + path, testsupport::Reply::Http(200, "OK", wrong));
      ++wrongChunks;
    }
    server.EnqueueFor("/distribution/" + path, testsupport::Reply::Http(200, "OK", bytes));
  }
  ASSERT_GE(wrongChunks, 1);

  const testsupport::ProgramResult result = RunToEnd(Request(server.URL("")));
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  EXPECT_TRUE(Installed(kPak) == pak);
  int chunkRequests = 0;
  for (const testsupport::RecordedRequest& r : server.Requests())
    if (r.Raw.find("GET /distribution/chunks/") == 0 && r.Raw.find(list) == std::string::npos) ++chunkRequests;
  EXPECT_EQ(chunkRequests, 2 * wrongChunks) << "each changed chunk asked for twice, nothing else";
  const std::vector<std::string> log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("The chunk's bytes do not match its SHA-256") != std::string::npos;
  }));
}

}  // namespace
