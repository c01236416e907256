// The chunked transfer against a real server (nginx serving what the publisher
// made) and a misbehaving one: the file it builds, what it reuses from the
// player's copy, what it fetches (counted by the server), a partial file
// resumed by chunk, and chunks that arrive wrong, cut or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>

#include "engine/ChunkedTransfer.h"
#include "engine/EngineState.h"
#include "engine/Paths.h"
#include "engine/ServerHealth.h"
#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "engine/TransferPool.h"
#include "platform/Text.h"
#include "sha/ChunkList.h"
#include "sha/SHA.h"
#include "sha/SHA256.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingWindow.h"
#include "tools/publish/Publish.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Body bytes nginx sent, summed over its access log (field 5 of each line).
std::uint64_t BytesSent(const std::vector<std::string>& log) {
  std::uint64_t total = 0;
  for (const std::string& line : log) {
    const std::size_t requestEnd = line.find('"', line.find('"') + 1);
    std::istringstream in(line.substr(requestEnd + 1));
    int status = 0;
    std::uint64_t bytes = 0;
    in >> status >> bytes;
    total += bytes;
  }
  return total;
}

class ChunkedTransfers : public ::testing::Test {
 protected:
  GameFolder game;
  EngineDoubles doubles;
  testsupport::RecordingWindow window;
  TempDir build;

  void SetUp() override {
    engine::SetChunkRetryDelaysForTesting(5ms, 20ms);
    fs::create_directories(game.Abs("download"));
  }
  void TearDown() override {
    engine::SetChunkRetryDelaysForTesting(0ms, 0ms);
    engine::PauseTransfers(false);
    engine::SetSpeedLimit(0);
    engine::ResetShutdownForTesting();
  }

  // Dispatches until the file being built has reached `bytes` (by its progress messages).
  bool WaitForProgress(std::uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : window.seen)
        if (m.Msg == engine::MSG_STREAM_PROGRESS && static_cast<std::uint64_t>(m.lParam) * 1024 >= bytes) return true;
      if (platform::WaitForPostedMessage(100ms)) platform::DispatchOnePostedMessage();
    }
    return false;
  }

  // Publishes one file "a.pak" into root (a distribution folder) and returns its chunk list.
  sha::ChunkList Publish(const std::string& root, const std::string& bytes) {
    WriteFileBytes(fs::path(build.Path()) / "a.pak", bytes);
    tools::publish::Options options;
    options.source = build.Path();
    options.dist = root;
    const auto result = tools::publish::Publish(options, {});
    const std::string listSha = result.files.at(0).chunks;
    std::string why;
    auto list = sha::ReadChunkList(ReadFileBytes(fs::path(root) / "distribution" / sha::ChunkStorePath(listSha)),
                                   listSha, why);
    if (!list) throw std::runtime_error(why);
    return *list;
  }

  engine::ChunkedTransferParams Params(const std::string& base, const sha::ChunkList& target) {
    engine::ChunkedTransferParams p;
    p.ChunkBaseURL = base;
    p.NotifyId = 7;
    p.NotifyWindow = window.Handle();
    p.SaveAs = game.Abs("download/a.pak.download");
    p.Target = target;
    p.CurrentFile = game.Abs("a.pak");
    return p;
  }

  // Runs the transfer to its done message.
  std::unique_ptr<engine::TChunkedTransfer> Run(engine::ChunkedTransferParams params) {
    auto transfer = engine::StartChunkedTransfer(std::move(params));
    EXPECT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, 60s));
    return transfer;
  }

  std::string Staged() { return ReadFileBytes(game.Abs("download/a.pak.download")); }
};

// Each case: the player's copy, the new file; what may cross the wire.
TEST_F(ChunkedTransfers, BuildsTheNewFileFromThePlayersCopyAndTheMissingChunks) {
  const std::string v1 = Bytes(6 * kMiB, 1);
  std::string oneByte = v1;
  oneByte[3 * kMiB + 5] ^= 1;
  const std::string inserted = v1.substr(0, 1000) + Bytes(100, 2) + v1.substr(1000);
  std::string damaged = v1;
  damaged[2 * kMiB] ^= 1;
  struct Case {
    const char* name;
    std::string current;  // "" = none on the disk
    std::string next;
    bool recordedList;  // the installed version's list is given instead of cutting the copy
    std::uint64_t mostFetched;
  };
  const Case cases[] = {
      {"a fresh install", "", v1, false, v1.size()},
      {"one byte changed", v1, oneByte, false, 2 * kMiB},
      {"100 bytes inserted near the start", v1, inserted, false, 3 * kMiB},
      {"the copy is damaged in one place (a repair)", damaged, v1, false, 2 * kMiB},
      {"a recorded list, and the copy damaged where it says otherwise", damaged, oneByte, true, 3 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::NginxServer nginx;
    const sha::ChunkList before = Publish(nginx.Root(), v1);
    const sha::ChunkList target = Publish(nginx.Root(), c.next);
    fs::remove(game.Abs("a.pak"));
    fs::remove(game.Abs("download/a.pak.download"));
    if (!c.current.empty()) WriteFileBytes(game.Abs("a.pak"), c.current);
    window.seen.clear();

    engine::ChunkedTransferParams params = Params(nginx.URL("/distribution/"), target);
    if (c.recordedList) params.CurrentChunks = before;
    const auto t = Run(params);
    ASSERT_EQ(t->ErrorText, "");
    EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 0);
    EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->wParam, 7);
    EXPECT_TRUE(Staged() == c.next) << "the built file is the new one";
    EXPECT_EQ(t->FileSHA256, sha::Sha256Hex(c.next));
    EXPECT_EQ(platform::LowerCaseAscii(t->FileSHA1), sha::SHA1Hex(c.next));
    EXPECT_EQ(t->BytesFetched + t->BytesReused, c.next.size());
    EXPECT_LE(t->BytesFetched, c.mostFetched);
    EXPECT_EQ(window.Count(engine::MSG_STREAM_COMPLETE), 1);
    EXPECT_EQ(window.seen.back().Msg, engine::MSG_JOB_DONE) << "the done message is the last";
    // What the server sent is what the transfer says it fetched, one request a chunk.
    const auto log = nginx.WaitForAccessLog(static_cast<std::size_t>(t->ChunksFetched));
    EXPECT_EQ(log.size(), static_cast<std::size_t>(t->ChunksFetched));
    EXPECT_EQ(BytesSent(log), t->BytesFetched);
  }
}

// The player's copy is cut block by block, its chunks hashed on several
// threads: the same chunks as the publisher's one pass.
TEST_F(ChunkedTransfers, CuttingThePlayersCopyGivesThePublishersChunks) {
  const std::string bytes = Bytes(3 * kMiB + 17, 8);
  WriteFileBytes(game.Abs("a.pak"), bytes);
  std::size_t at = 0;
  const auto once = sha::CutAndHash([&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, bytes.size() - at);
    std::copy(bytes.data() + at, bytes.data() + at + n, buffer);
    at += n;
    return n;
  });
  for (const std::size_t block : {std::size_t{100 * 1024}, std::size_t{1}, engine::kCutBlock}) {
    const auto cut = engine::CutLocalFile(game.Abs("a.pak"), {}, block);
    ASSERT_EQ(cut.size(), once.size()) << block;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].offset, once[i].offset) << block << " " << i;
      EXPECT_EQ(cut[i].sha256, once[i].sha256) << block << " " << i;
    }
  }
  EXPECT_TRUE(engine::CutLocalFile(game.Abs("missing.pak"), {}).empty());
}

// A partial file of an earlier run (killed, cut, a full disk) keeps its
// verified chunks: only the rest is fetched.
TEST_F(ChunkedTransfers, APartialFileKeepsItsVerifiedChunks) {
  testsupport::NginxServer nginx;
  const std::string next = Bytes(5 * kMiB, 3);
  const sha::ChunkList target = Publish(nginx.Root(), next);
  // Cut off in the middle of a chunk, the last bytes torn.
  std::string partial = next.substr(0, 3 * kMiB);
  partial.back() ^= 1;
  WriteFileBytes(game.Abs("download/a.pak.download"), partial);
  std::uint64_t whole = 0;  // bytes of the chunks that lie within the partial file, its last one torn
  for (const auto& chunk : target.chunks)
    if (chunk.offset + chunk.size < partial.size()) whole = chunk.offset + chunk.size;

  const auto t = Run(Params(nginx.URL("/distribution/"), target));
  ASSERT_EQ(t->ErrorText, "");
  EXPECT_TRUE(Staged() == next);
  EXPECT_EQ(t->FileSHA256, sha::Sha256Hex(next));
  EXPECT_EQ(t->BytesKept, whole);
  EXPECT_EQ(t->BytesFetched, next.size() - whole);
  EXPECT_EQ(BytesSent(nginx.WaitForAccessLog(static_cast<std::size_t>(t->ChunksFetched))), next.size() - whole);

  // A partial file longer than the new file is no start: built afresh.
  WriteFileBytes(game.Abs("download/a.pak.download"), next + "more");
  window.seen.clear();
  const auto again = Run(Params(nginx.URL("/distribution/"), target));
  ASSERT_EQ(again->ErrorText, "");
  EXPECT_TRUE(Staged() == next);
  EXPECT_EQ(again->BytesKept, 0u);
}

// Faults of the server: each chunk is written only once it verified; a wrong,
// cut or overlong chunk is fetched again and counted; a chunk that is gone ends
// the transfer with the reason.
TEST_F(ChunkedTransfers, ChunksThatArriveWrongAreFetchedAgainAndAMissingOneEndsIt) {
  TempDir root;
  const std::string next = Bytes(3 * kMiB, 4);
  const sha::ChunkList target = Publish(root.Path(), next);
  ASSERT_GE(target.chunks.size(), 4u);
  const auto pathOf = [&](std::size_t i) { return "/distribution/" + sha::ChunkStorePath(target.chunks[i].sha256); };
  const auto bytesOf = [&](std::size_t i) { return next.substr(target.chunks[i].offset, target.chunks[i].size); };

  testsupport::FaultServer server;
  server.Serve((fs::path(root.Path())).string());
  std::string wrong = bytesOf(0);
  wrong[10] ^= 1;
  server.EnqueueFor(pathOf(0), testsupport::Reply::Http(200, "OK", wrong));
  server.EnqueueFor(pathOf(1),
                    testsupport::Reply()
                        .Send(
                            testsupport::HttpHead(200, "OK", {"Content-Length: " + std::to_string(bytesOf(1).size())}))
                        .Send(bytesOf(1).substr(0, 1000))
                        .Close());
  server.EnqueueFor(pathOf(2), testsupport::Reply::Http(200, "OK", bytesOf(2) + "trailing"));
  server.EnqueueFor(pathOf(3), testsupport::Reply::Http(503, "Busy", ""));
  const auto t = Run(Params(server.URL("/distribution/"), target));
  ASSERT_EQ(t->ErrorText, "");
  EXPECT_TRUE(Staged() == next);
  EXPECT_EQ(t->FileSHA256, sha::Sha256Hex(next));
  EXPECT_EQ(t->WrongChunks, 2) << "the altered and the overlong chunk";
  EXPECT_EQ(server.Requests().size(), target.chunks.size() + 4);

  // Gone for good: three answers "not found", then the reason, and no digest.
  fs::remove(game.Abs("download/a.pak.download"));
  for (int i = 0; i < 3; ++i) server.EnqueueFor(pathOf(2), testsupport::Reply::Http(404, "Not Found", ""));
  window.seen.clear();
  const auto gone = Run(Params(server.URL("/distribution/"), target));
  EXPECT_EQ(gone->ErrorText, "Cannot download " + server.URL(pathOf(2)) + ": HTTP 404 Not Found (3 attempts)");
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 1);
  EXPECT_EQ(gone->FileSHA1, "");
  EXPECT_EQ(gone->FileSHA256, "");
  EXPECT_EQ(window.Count(engine::MSG_STREAM_COMPLETE), 0);
  // What was verified stays for the next run.
  EXPECT_EQ(ReadFileBytes(game.Abs("download/a.pak.download")), next.substr(0, target.chunks[2].offset));
}

// A link planted where the file is built is refused and named; what it points
// at is never written.
TEST_F(ChunkedTransfers, ALinkAtTheFileBeingBuiltIsRefused) {
  testsupport::NginxServer nginx;
  const std::string next = Bytes(2 * kMiB, 6);
  const sha::ChunkList target = Publish(nginx.Root(), next);
  TempDir elsewhere;
  const fs::path victim = fs::path(elsewhere.Path()) / "victim";
  WriteFileBytes(victim, next.substr(0, 100 * 1024));  // even its verified start is no reason to write there
  fs::create_symlink(victim, game.Abs("download/a.pak.download"));
  const auto t = Run(Params(nginx.URL("/distribution/"), target));
  EXPECT_NE(t->ErrorText.find("a.pak.download"), std::string::npos) << t->ErrorText;
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 1);
  EXPECT_EQ(ReadFileBytes(victim), next.substr(0, 100 * 1024));
  EXPECT_TRUE(fs::is_symlink(game.Abs("download/a.pak.download")));
  EXPECT_NE(engine::RefusedLinkError(), "") << "the run would end with this error";
  engine::ClearRefusedLinkError();
}

// The player's hold on transfers: a pause drops the request and makes none
// until it ends, the speed limit holds the chunks back, a shutdown stops the
// build at the next chunk (what was verified stays on the disk).
TEST_F(ChunkedTransfers, PauseSpeedLimitAndShutdownAreHonoured) {
  TempDir root;
  const std::string next = Bytes(3 * kMiB, 5);
  const sha::ChunkList target = Publish(root.Path(), next);
  testsupport::FaultServer server;
  server.Serve(root.Path());
  engine::SetSpeedLimit(2 * kMiB);  // about a second and a half for the file

  auto transfer = engine::StartChunkedTransfer(Params(server.URL("/distribution/"), target));
  ASSERT_TRUE(WaitForProgress(kMiB / 2));
  engine::PauseTransfers(true);
  ASSERT_TRUE(engine::WaitUntilNoRequestRuns(5s));
  const std::size_t asked = server.Requests().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Requests().size(), asked) << "no request while paused";
  EXPECT_EQ(window.Count(engine::MSG_JOB_DONE), 0);
  engine::PauseTransfers(false);
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, 30s));
  EXPECT_EQ(transfer->ErrorText, "");
  EXPECT_TRUE(Staged() == next);

  fs::remove(game.Abs("download/a.pak.download"));
  window.seen.clear();
  auto stopped = engine::StartChunkedTransfer(Params(server.URL("/distribution/"), target));
  ASSERT_TRUE(WaitForProgress(kMiB / 2));
  engine::RequestShutdown();
  ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, 10s));
  EXPECT_EQ(stopped->ErrorText, "Stopped");
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 1);
  const std::string kept = Staged();
  EXPECT_LT(kept.size(), next.size());
  EXPECT_TRUE(kept == next.substr(0, kept.size())) << "only verified chunks are on the disk";
}

// Several servers: the list and each chunk are asked of the server the
// session's health chooses; a dead server is left for the next, a wrong chunk
// takes its sender out for the run and is fetched from another, and a chunk
// no server can give ends the transfer with each server's reason.
namespace several {

// Nothing listens on port 1 of the loopback address: every connect is refused.
constexpr const char* kRefusedBase = "http://127.0.0.1:1/distribution/";

engine::ServerHealthRules QuickRules() {
  engine::ServerHealthRules rules;
  rules.FirstSitOut = 40ms;
  rules.LongestSitOut = 200ms;
  return rules;
}

std::shared_ptr<engine::ServerHealth> HealthOf(const std::vector<std::string>& bases) {
  return std::make_shared<engine::ServerHealth>(bases, std::vector<int>{}, nullptr, QuickRules());
}

// A failed server sits out far longer than any run of the test takes, so that
// it still sits out when the test looks, however slowly the test runs.
std::shared_ptr<engine::ServerHealth> HealthWithLongSitOuts(const std::vector<std::string>& bases) {
  engine::ServerHealthRules rules;
  rules.FirstSitOut = std::chrono::minutes(10);
  rules.LongestSitOut = std::chrono::minutes(10);
  return std::make_shared<engine::ServerHealth>(bases, std::vector<int>{}, nullptr, rules);
}

}  // namespace several

TEST_F(ChunkedTransfers, SeveralServersLeaveADeadOrWrongServerForTheGoodOne) {
  const std::string next = Bytes(2 * kMiB, 6);
  struct Case {
    const char* name;
    bool wrongFirst;  // the first server answers, but sends chunk 0 altered; else it is dead
    bool byList;      // the list is fetched too (by its signed digest)
  };
  const std::vector<Case> cases = {{"dead, good; list and chunks", false, true}, {"wrong chunk, good", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::NginxServer nginx;
    const sha::ChunkList target = Publish(nginx.Root(), next);
    ASSERT_GE(target.chunks.size(), 2u);
    testsupport::FaultServer first;
    first.Serve(nginx.Root());
    std::string wrong = next.substr(target.chunks[0].offset, target.chunks[0].size);
    wrong[3] ^= 1;
    first.EnqueueFor("/distribution/" + sha::ChunkStorePath(target.chunks[0].sha256),
                     testsupport::Reply::Http(200, "OK", wrong));
    const std::string firstBase = c.wrongFirst ? first.URL("/distribution/") : several::kRefusedBase;
    const auto health = several::HealthWithLongSitOuts({firstBase, nginx.URL("/distribution/")});

    engine::ChunkedTransferParams params = Params(firstBase, target);
    params.Health = health;
    if (c.byList) {
      params.ListSHA256 = sha::Sha256Hex(sha::WriteChunkList(target));
      ASSERT_TRUE(fs::exists(fs::path(nginx.Root()) / "distribution" / sha::ChunkStorePath(params.ListSHA256)));
      params.Target = sha::ChunkList();
      params.Target.fileSize = target.fileSize;
      params.MaxListBytes = 1 << 20;
    }
    fs::remove(game.Abs("download/a.pak.download"));
    window.seen.clear();
    const auto t = Run(std::move(params));
    ASSERT_EQ(t->ErrorText, "");
    EXPECT_FALSE(t->WholeFile);
    EXPECT_TRUE(Staged() == next);
    EXPECT_EQ(t->FileSHA256, sha::Sha256Hex(next));
    EXPECT_EQ(t->WrongChunks, c.wrongFirst ? 1 : 0);
    EXPECT_EQ(health->StateOf(1), engine::ServerHealth::State::Usable);
    if (c.wrongFirst) {
      EXPECT_EQ(health->StateOf(0), engine::ServerHealth::State::Out) << "a wrong chunk: out for the run";
      EXPECT_EQ(first.Requests().size(), 1u) << "asked once, never again";
    } else {
      EXPECT_NE(health->StateOf(0), engine::ServerHealth::State::Usable);
    }
    // Every chunk (and the list) came from the good server, each once.
    const std::size_t fromGood = target.chunks.size() + (c.byList ? 1 : 0);
    const auto log = nginx.WaitForAccessLog(fromGood);
    EXPECT_EQ(log.size(), fromGood);
  }
}

TEST_F(ChunkedTransfers, AChunkEveryServerFailsEndsItNamingEachServer) {
  TempDir root;
  const std::string next = Bytes(1 * kMiB, 8);
  const sha::ChunkList target = Publish(root.Path(), next);
  const std::string object = sha::ChunkStorePath(target.chunks[0].sha256);
  testsupport::FaultServer busy, wrong;
  busy.SetDefault(testsupport::Reply::Http(503, "Service Unavailable", "busy"));
  wrong.SetDefault(testsupport::Reply::Http(200, "OK", std::string(target.chunks[0].size, 'x')));
  const auto health = several::HealthOf(
      {several::kRefusedBase, busy.URL("/distribution/"), wrong.URL("/distribution/")});
  engine::ChunkedTransferParams params = Params(several::kRefusedBase, target);
  params.Health = health;
  const auto t = Run(std::move(params));
  const std::vector<std::string> expected = {"Cannot download " + object + ": 127.0.0.1:1: Cannot connect: ",
                                             " attempts); 127.0.0.1:",
                                             ": HTTP 503 Service Unavailable (3 attempts); 127.0.0.1:",
                                             ": The chunk's bytes do not match its SHA-256 (1 attempt)"};
  std::size_t at = 0;
  for (const std::string& piece : expected) {
    const std::size_t found = t->ErrorText.find(piece, at);
    EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" in " << t->ErrorText;
    if (found != std::string::npos) at = found + piece.size();
  }
  EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 1);
  EXPECT_EQ(t->FileSHA256, "");
  EXPECT_EQ(t->WrongChunks, 1);
  EXPECT_EQ(busy.Requests().size(), 3u) << "the bounds hold per server";
  EXPECT_EQ(wrong.Requests().size(), 1u) << "a wrong chunk: out for the run";
  EXPECT_EQ(health->StateOf(2), engine::ServerHealth::State::Out);
}

}  // namespace
