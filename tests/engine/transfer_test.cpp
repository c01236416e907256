// The transfers of a job list: a bounded pool of threads that keep their
// connections, the digest taken while the bytes arrive, attempts that end with
// a reason, replies that must never reach a game file, and a quick shutdown.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "engine/TransferPool.h"
#include "jobs_fixture.h"
#include "sha/SHA256.h"
#include "tests/engine/SessionDriver.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using testsupport::HttpHead;
using testsupport::Reply;

// Each test aims engine::DistributionURL at a local fault server with scripted replies, builds a
// job list from a manifest with Proceed, and hands that list to a SessionDriver. The driver starts
// the jobs and pumps their messages until a condition holds or a time-out passes. The tests then
// compare the job flags, the files on disk, the log and the requests the server received. Retry
// delays, the transfer cap and the thread starter are settings of the engine, not of a test
// object, so the fixture resets them after each test. Tests that count threads or connections
// first retire the idle threads left by earlier ones.
std::string Upper(std::string text) {
  // std::toupper is defined only for values an unsigned char can hold (and EOF), so the cast keeps
  // a negative char out of it.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The last position in the header is inclusive, hence total - 1: first 70000 of total 300000 gives
// "bytes 70000-299999/300000".
std::string ContentRange(std::size_t first, std::size_t total) {
  return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" +
         std::to_string(total);
}

// The rest of content from first on, as a server that honours the range sends it.
Reply RangeReply(const std::string& content, std::size_t first) {
  // The total comes from the whole content, not from the part sent, so header and body agree: the
  // body holds total minus first bytes.
  return Reply::Http(206, "Partial Content", content.substr(first), {ContentRange(first, content.size())});
}

class Transfers : public JobsFaultServer {
 protected:
  // Starts the list and handles messages until every job has given up or is
  // installed. True when all are installed.
  bool RunToTheEnd(SessionDriver& window) {
    window.Start();
    // The result of Pump is dropped on purpose: a job that gave up and a run out of time both end
    // in false from AllInstalled. Callers that need to tell them apart check GaveUp themselves.
    window.Pump(
        [&] {
          for (const auto& job : list->Jobs) {
            if (!job->Installed && !job->GaveUp) return false;
          }
          return true;
        },
        20s);
    return window.AllInstalled();
  }

  // Short delays keep the tests that use up every attempt quick; they wait between attempts in
  // real time.
  void SetUp() override { engine::SetRetryDelaysForTesting(10ms, 40ms); }
  // Runs even when an ASSERT has left the test early, so a cap or a failing thread starter set by
  // one test does not leak into the next.
  void TearDown() override {
    JobsFaultServer::TearDown();
    engine::SetRetryDelaysForTesting(0ms, 0ms);
    engine::SetMaxTransfersForTesting(0);
    engine::SetThreadStarterForTesting({});
  }

  // One manifest entry per content, "f<i>.pak", served by the fault server.
  void SetupMany(const std::vector<std::string>& contents) {
    engine::DistributionURL = server.URL("/distribution/");
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".pak";
      entries.push_back({name, name, contents[i]});
      // Replies are queued per path because several threads may ask at once. With one shared
      // queue, a file could get the content meant for another, depending on which request came
      // first.
      server.EnqueueFor("/distribution/" + name, Reply::Http(200, "OK", contents[i]));
    }
    list = Proceed(ManifestFor(entries));
    // ASSERT needs a function returning void, and a failure here ends only this helper, not the
    // test that called it.
    ASSERT_EQ(list->Jobs.size(), contents.size());
  }
};

TEST_F(Transfers, MoreJobsThanTransfersAllEndInstalledOverFewKeptConnections) {
  engine::RetireIdleThreadsForTesting();  // threads of earlier tests hold connections elsewhere
  engine::SetMaxTransfersForTesting(2);
  std::vector<std::string> contents;
  // Sizes run from 1000 to 11967 bytes and each content has its own seed, so bytes that land in
  // the wrong file show up in the comparison.
  for (int i = 0; i < 12; ++i) contents.push_back(Bytes(1000 + 997 * i, 100 + i));
  SetupMany(contents);

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(list->Jobs[i]->FileName), contents[i]) << i;
    EXPECT_EQ(window.Count(engine::MSG_JOB_DONE, static_cast<std::int64_t>(i)), 1) << i;
  }
  const auto requests = server.Requests();
  // One request per file also means that no transfer was retried, which keeps the connection count
  // below meaningful.
  ASSERT_EQ(requests.size(), contents.size());
  std::set<int> connections;
  for (const auto& r : requests) connections.insert(r.Connection);
  EXPECT_LE(connections.size(), 2u) << "at most two transfers at once, each on the connection of its thread";
  EXPECT_LE(engine::TransferThreadCount(), 2);
}

// A list longer than the start window: only JobsAhead() jobs are started at
// first, each settled job starts the next in the list's order, and a job that
// gives up leaves the rest unstarted.
TEST_F(Transfers, JobsStartInOrderAsFarAheadAsTheWindowAndNoFurtherOnceOneGivesUp) {
  engine::RetireIdleThreadsForTesting();
  // With a single transfer at a time, the order in which the server sees requests is the order in
  // which the jobs were started.
  engine::SetMaxTransfersForTesting(1);
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) contents.push_back(Bytes(500 + 37 * i, 10 + i));
  const auto started = [&] {
    std::size_t n = 0;
    // The condition covers both tests joined by ||, so a job counts once whether it has a
    // downloader, is installed, or both.
    for (const auto& job : list->Jobs) n += job->Downloader || job->Installed ? 1 : 0;
    return n;
  };
  {
    SCOPED_TRACE("every job in the end");
    SetupMany(contents);
    SessionDriver window(*list, doubles.app);
    const std::size_t ahead = window.Session().Jobs().JobsAhead();
    // The test needs jobs beyond the window; were the window 40 or more, nothing would be left
    // unstarted and the checks below would prove nothing.
    ASSERT_LT(ahead, contents.size());
    window.Start();
    EXPECT_EQ(started(), ahead);
    // Indexes start at zero, so the job at index ahead is the first one past the window.
    EXPECT_EQ(list->Jobs[ahead]->Downloader, nullptr);
    ASSERT_TRUE(window.Pump([&] { return window.AllInstalled(); }, 20s)) << log.Dump();
    EXPECT_TRUE(window.StartErrors.empty());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(ReadFileBytes(list->Jobs[i]->FileName), contents[i]) << i;
      const std::string target = "GET /distribution/f" + std::to_string(i) + ".pak ";
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // space at the end of target closes the path.
      EXPECT_EQ(requests[i].Raw.rfind(target, 0), 0u) << "one transfer at a time, in the list's order: " << i;
    }
  }
  {
    SCOPED_TRACE("the first gives up");
    testsupport::FaultServer missing;
    engine::DistributionURL = missing.URL("/distribution/");
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = "g" + std::to_string(i) + ".pak";
      entries.push_back({name, name, contents[i] + "g"});  // not the content of an installed file
    }
    list = Proceed(ManifestFor(entries));
    missing.SetDefault(Reply::Http(404, "Not Found", "gone"));
    SessionDriver window(*list, doubles.app);
    const std::size_t ahead = window.Session().Jobs().JobsAhead();
    window.Start();
    ASSERT_TRUE(window.Pump([&] { return list->Jobs[0]->GaveUp; }, 20s)) << log.Dump();
    EXPECT_EQ(started(), ahead) << "the job that gave up started no other";
    // Jobs without a downloader are settled here without a transfer: the last one is logged as not
    // started and its outcome is Failed.
    window.Session().Jobs().StopWaiting(*list);
    EXPECT_TRUE(log.Contains("Not started: " + list->Jobs.back()->TempFile)) << log.Dump();
    EXPECT_EQ(window.Session().Jobs().OutcomeOf(contents.size() - 1), engine::JobRun::Outcome::Failed);
    // StopWaiting leaves the jobs that already run to finish, so their messages are pumped until
    // none is running, before the server and the driver leave scope.
    window.Pump([&] { return window.Session().Jobs().Running() == 0; }, 20s);
    EXPECT_EQ(window.Session().Jobs().Running(), 0u);
    for (std::size_t i = ahead; i < contents.size(); ++i) EXPECT_EQ(list->Jobs[i]->Downloader, nullptr) << i;
  }
}

TEST_F(Transfers, AThreadThatCannotBeMadeFailsItsJobAndNothingAborts) {
  engine::RetireIdleThreadsForTesting();
  // The starter reports failure by returning a text and never calls the function it was given, so
  // no thread exists to run a transfer.
  engine::SetThreadStarterForTesting(
      [](std::size_t, std::function<void()>) { return std::string("Resource temporarily unavailable"); });
  SetupMany({Bytes(500, 1), Bytes(600, 2), Bytes(700, 3)});

  SessionDriver window(*list, doubles.app);
  EXPECT_FALSE(RunToTheEnd(window));
  for (const auto& job : list->Jobs) {
    EXPECT_FALSE(job->Installed);
    EXPECT_TRUE(job->GaveUp);
    EXPECT_NE(job->ErrorText.find("Cannot start a download thread: Resource temporarily unavailable"),
              std::string::npos)
        << job->ErrorText;
    // A job that fails before any transfer still posts its done message exactly once, so a wait on
    // that message ends for failures too.
    EXPECT_EQ(window.Count(engine::MSG_JOB_DONE, job->Index), 1);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(engine::TransferThreadCount(), 0);
}

// Fresh and resumed transfers: the digest of the worker is the file's, and a
// resumed file whose old part is damaged still fails its check.
TEST_F(Transfers, TheDigestTakenWhileTheBytesArriveIsTheFilesDigest) {
  const std::string content = Bytes(300000, 7);
  struct Case {
    const char* name;
    std::string partial;  // on disk before the run
    bool matches;
  };
  std::string damaged = content.substr(0, 70000);
  // XOR with a non-zero value is sure to change the byte, while the length stays 70000. The resume
  // therefore starts at the same offset as in the case before, and only the digest can tell the
  // two apart.
  damaged[123] ^= 0x55;
  const Case cases[] = {
      {"fresh", "", true},
      {"resumed", content.substr(0, 70000), true},
      {"resumed, old part damaged", damaged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer fresh;
    engine::DistributionURL = fresh.URL("/distribution/");
    fs::remove(game.Abs("f.pak"));  // installed by the case before
    list = Proceed(ManifestFor({{"f.pak", "f.pak", content}}));
    ASSERT_EQ(list->Jobs.size(), 1u);
    auto& job = *list->Jobs[0];
    if (!c.partial.empty()) WriteFileBytes(job.TempFile, c.partial);
    // The damaged case also gets the true rest of the file, so the one wrong byte lies in the part
    // that was on disk before the run.
    fresh.Enqueue(c.partial.empty() ? Reply::Http(200, "OK", content) : RangeReply(content, c.partial.size()));

    SessionDriver window(*list, doubles.app);
    window.Start();
    // Waits for the done message and not for Installed, because the damaged case ends without an
    // installation.
    window.Pump([&] { return window.Count(engine::MSG_JOB_DONE) > 0; }, 20s);
    ASSERT_NE(job.Downloader, nullptr);
    EXPECT_EQ(job.Installed, c.matches) << log.Dump();
    if (c.matches) {
      EXPECT_EQ(job.Downloader->FileSHA1, Sha1Upper(content));
      EXPECT_EQ(ReadFileBytes(job.FileName), content);
    } else {
      EXPECT_TRUE(LauncherRestarted());
      // The expected digest is that of the damaged 70000 bytes followed by the good rest. It can
      // match only if the old part on disk was hashed as well as the bytes that arrived.
      EXPECT_TRUE(log.Contains(job.FileName + " SHA1: " + Sha1Upper(c.partial + content.substr(70000)))) << log.Dump();
    }
    // What the doubles recorded is wiped, so that a launcher restart in one case is not taken for
    // one in the next.
    doubles.app.Clear();
    doubles.shell.Clear();
  }
}

TEST_F(Transfers, ShutdownWithManyRunningTransfersEndsAtOnce) {
  engine::SetMaxTransfersForTesting(8);
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"s" + std::to_string(i), "s" + std::to_string(i), Bytes(1 << 20, i)});
  engine::DistributionURL = server.URL("/distribution/");
  // The head promises 1048576 bytes, but 1000 arrive and the connection then stays open and
  // silent. Each running transfer is thus stuck in the middle of its body when the shutdown comes.
  server.SetDefault(
      Reply().Send(HttpHead(200, "OK", {"Content-Length: 1048576"})).Send(std::string(1000, 'x')).Stall());
  list = Proceed(ManifestFor(entries));
  SessionDriver window(*list, doubles.app);
  window.Start();
  window.Pump([&] { return server.Requests().size() >= 8; }, 20s);
  ASSERT_EQ(server.Requests().size(), 8u) << "eight run, twelve wait";

  const auto start = std::chrono::steady_clock::now();
  engine::RequestShutdown();
  // Dropping the list destroys its jobs inside the measured time, so waiting for transfers at that
  // point counts against the limit too.
  list.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s) << "one shared grace, not one per transfer";
}

// How attempts end: for good after a few answers "not found" or many failures
// that bring nothing, and never while bytes keep coming.
TEST_F(Transfers, AttemptsEndWithTheirReasonOrGoOnWhileBytesArrive) {
  const std::string content = Bytes(10000, 5);
  {
    SCOPED_TRACE("not found");
    Setup(content);
    server.SetDefault(Reply::Http(404, "Not Found", "no such file"));
    SessionDriver window(*list, doubles.app);
    EXPECT_FALSE(RunToTheEnd(window));
    auto& job = *list->Jobs[0];
    EXPECT_TRUE(job.GaveUp);
    EXPECT_NE(job.ErrorText.find("There was problem to download the file.\r"), std::string::npos);
    EXPECT_NE(job.ErrorText.find("HTTP 404"), std::string::npos) << job.ErrorText;
    EXPECT_NE(job.ErrorText.find("(3 attempts)"), std::string::npos) << job.ErrorText;
    // An answer of 404 ends the job after three attempts, while the 503 of the next block is tried
    // eight times.
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_FALSE(LauncherRestarted()) << "no hand-over for a file the server does not have";
  }
  {
    SCOPED_TRACE("server error");
    testsupport::FaultServer failing;
    engine::DistributionURL = failing.URL("/distribution/");
    list = Proceed(ManifestFor({{"f.pak", "f.pak", content}}));
    failing.SetDefault(Reply::Http(503, "Service Unavailable", "busy"));
    SessionDriver window(*list, doubles.app);
    EXPECT_FALSE(RunToTheEnd(window));
    EXPECT_NE(list->Jobs[0]->ErrorText.find("HTTP 503 Service Unavailable"), std::string::npos)
        << list->Jobs[0]->ErrorText;
    EXPECT_EQ(failing.Requests().size(), 8u);
  }
  {
    SCOPED_TRACE("a thousand bytes an attempt");
    testsupport::FaultServer dripping;
    engine::DistributionURL = dripping.URL("/distribution/");
    list = Proceed(ManifestFor({{"g.pak", "g.pak", content}}));
    // Ten replies of 1000 bytes each, every head promising all that is left. For first = 3000 it
    // says "bytes 3000-9999/10000" with a length of 7000, then the connection closes after 1000,
    // so the next attempt must resume at 4000.
    for (std::size_t first = 0; first < content.size(); first += 1000) {
      const auto head = first == 0 ? HttpHead(200, "OK", {"Content-Length: 10000"})
                                   : HttpHead(206, "Partial Content",
                                              {ContentRange(first, content.size()),
                                               "Content-Length: " + std::to_string(content.size() - first)});
      dripping.Enqueue(Reply().Send(head).Send(content.substr(first, 1000)).Close());
    }
    SessionDriver window(*list, doubles.app);
    ASSERT_TRUE(window.Run(20s)) << log.Dump();
    EXPECT_EQ(ReadFileBytes(list->Jobs[0]->FileName), content);
    // Ten attempts exceed the eight that ended the job above, so an attempt that brings bytes must
    // not count towards that limit.
    EXPECT_EQ(dripping.Requests().size(), 10u) << "more attempts than the limit, each bringing bytes";
  }
}

// A resumed transfer answered with an error page appends nothing: the partial
// file is resumed once the server answers properly.
TEST_F(Transfers, AnErrorPageToARangeRequestNeverReachesThePartialFile) {
  const std::string content = Bytes(200000, 6);
  Setup(content);
  auto& job = *list->Jobs[0];
  WriteFileBytes(job.TempFile, content.substr(0, 100000));
  // Replies go out in the order queued: the first range request meets the error page, the retry
  // gets the real rest.
  server.Enqueue(Reply::Http(503, "Service Unavailable", "<html>come back later</html>"));
  server.Enqueue(RangeReply(content, 100000));

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run(20s)) << log.Dump();
  EXPECT_EQ(Read("f.pak"), content);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The retry still asks from 100000. Had the 28 bytes of the error page been appended, it would
  // ask from 100028.
  EXPECT_NE(requests[1].Raw.find("Range: bytes=100000-\r\n"), std::string::npos) << requests[1].Raw;
}

// Without a digest in the manifest the size is the last guard: a reply that
// does not fit the file is never installed in its place.
TEST_F(Transfers, RepliesThatDoNotFitTheFileAreNeverInstalled) {
  const std::string content = Bytes(200000, 8);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"a not-found page", Reply::Http(404, "Not Found", "<html>Not Found</html>\r\n")},
      {"a longer body", Reply::Http(200, "OK", Bytes(300000, 9))},
      {"an endless length",
       Reply().Send(HttpHead(200, "OK", {"Content-Length: 1000000000000000000"})).SendForever("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer lying;
    engine::DistributionURL = lying.URL("/distribution/");
    list = Proceed(ManifestFor({{"f.pak", "f.pak", content, /*withSha1=*/false}}));
    // Set as the default and not queued once, so every retry meets the same bad reply and the job
    // has to give up.
    lying.SetDefault(c.reply);
    SessionDriver window(*list, doubles.app);
    EXPECT_FALSE(RunToTheEnd(window));
    auto& job = *list->Jobs[0];
    EXPECT_FALSE(job.Installed);
    EXPECT_TRUE(job.GaveUp);
    EXPECT_FALSE(fs::exists(job.FileName));
    // Bytes kept from a bad reply must not exceed the 200000 of the file. The existence check
    // comes first because file_size throws for a missing file.
    EXPECT_LE(fs::exists(job.TempFile) ? fs::file_size(job.TempFile) : 0u, content.size());
    EXPECT_NE(job.ErrorText.find("There was problem to download the file.\r"), std::string::npos) << job.ErrorText;
  }
}

// Where the manifest gives a SHA-256 it is checked in the same pass as the
// SHA-1: a file that only SHA-1 vouches for is not installed.
TEST_F(Transfers, ASha256MismatchIsAWrongDigestEvenWhenTheSha1Matches) {
  const std::string content = Bytes(40000, 31);
  struct Case {
    const char* name;
    std::string sha256;
    bool installed;
  };
  const Case cases[] = {
      {"matching", sha::Sha256Hex(content), true},
      {"upper-case and matching", Upper(sha::Sha256Hex(content)), true},
      {"wrong", sha::Sha256Hex(content + "x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FaultServer fresh;
    engine::DistributionURL = fresh.URL("/distribution/");
    fresh.SetDefault(Reply::Http(200, "OK", content));
    // The case before may have installed the file; without the removal, the check that a mismatch
    // leaves no f.pak would find the old one.
    fs::remove(game.Abs("f.pak"));
    doubles.app.Clear();
    doubles.shell.Clear();
    // The SHA-1 is right in all three cases, so the outcome depends on the SHA-256 alone. The size
    // is written out by hand and must stay equal to the length of content.
    list = Proceed("<m><packages><file file=\"f.pak\" size=\"40000\"><part file=\"f.pak\" sha1=\"" +
                   Sha1Upper(content) + "\" sha256=\"" + c.sha256 + "\"/></file></packages></m>");
    ASSERT_EQ(list->Jobs.size(), 1u);
    SessionDriver window(*list, doubles.app);
    window.Start();
    window.Pump([&] { return window.Count(engine::MSG_JOB_DONE) > 0; }, 20s);
    EXPECT_EQ(list->Jobs[0]->Installed, c.installed) << log.Dump();
    EXPECT_EQ(fs::exists(game.Abs("f.pak")), c.installed);
    if (!c.installed) {
      // A wrong digest hands over to the launcher, unlike the 404 case above, where the job gives
      // up without a restart.
      EXPECT_TRUE(LauncherRestarted());
      EXPECT_TRUE(log.Contains("File SHA256 of " + list->Jobs[0]->TempFile + " " + list->Jobs[0]->FileName +
                               " doesnt match. Restarting the install process"));
    }
  }
}

}  // namespace
