// The update session: the check on its own thread (progress, pause, stop, the
// parse error on the caller's thread), the replies of single fetches as the
// windows get them, the typed manifest and the plan.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FetchReply.h"
#include "engine/InstalledState.h"
#include "engine/StreamDigest.h"
#include "engine/TransferControl.h"
#include "engine/ParsedManifest.h"
#include "engine/SessionState.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdatePlan.h"
#include "engine/UpdateSession.h"
#include "engine/Xml.h"
#include "platform/FileSystem.h"
#include "platform/WindowMessages.h"
#include "sha/SHA.h"
#include "tests/engine/EngineFixtures.h"

namespace {

using namespace enginetest;

// Three files of the build, a few MiB together, on disk as listed.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"Velmoran/Content/Paks/a.pak", Bytes(3 << 20, 1)},
    {"Velmoran/Content/Paks/b.pak", Bytes(1 << 20, 2)},
    {"readme.txt", "hello"},
};

std::string Manifest() {
  std::string xml = "<manifest><packages>";
  for (const auto& [path, content] : kFiles) {
    xml += "<file file=\"" + path + "\" size=\"" + std::to_string(content.size()) + "\"><part file=\"" + path +
           "\" sha1=\"" + sha::SHA1Hex(content) + "\"/></file>";
  }
  return xml + "</packages></manifest>";
}

// A window that only counts the session's done messages.
class CheckWindow {
 public:
  CheckWindow() {
    handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) {
      if (m.Msg == engine::MSG_TRANSFER_DONE && m.wParam == engine::kCheckDoneId) ++done;
    });
  }
  ~CheckWindow() { platform::UnregisterWindow(handle_); }
  platform::WindowHandle Handle() const { return handle_; }
  // Dispatches until the check has ended (bounded).
  bool WaitForDone(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
      if (platform::WaitForPostedMessage(std::chrono::milliseconds(50))) platform::DispatchOnePostedMessage();
    }
    return done > 0;
  }
  int done = 0;

 private:
  platform::WindowHandle handle_ = 0;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, content] : kFiles) WriteFileBytes(game.Abs(path), content);
    engine::SetVerifyAll(true);  // every file is read, as "/verify" does
  }
  void TearDown() override {
    engine::PauseTransfers(false);
    engine::SetVerifyAll(false);
  }
  static std::int64_t BuildSize() {
    std::int64_t size = 0;
    for (const auto& file : kFiles) size += static_cast<std::int64_t>(file.second.size());
    return size;
  }
  bool Recorded(const std::string& path) {
    engine::InstalledState record;
    record.Load(game.Abs(engine::kInstalledRecordFile));
    return record.Find(platform::ToNativePath(path)) != nullptr;
  }

  GameFolder game;
  EngineDoubles doubles;
  CheckWindow window;
};

// The check reads on its own thread: the caller is free at once, and stays free
// while the player has paused (the reads wait); after the pause the check ends
// with every byte counted.
TEST_F(Session, TheCheckReadsOffTheCallersThreadHoldsWhilePausedAndCountsEveryByte) {
  engine::UpdateSession session(window.Handle());
  engine::PauseTransfers(true);
  session.StartCheck(Manifest());
  EXPECT_TRUE(session.Checking());
  window.WaitForDone(std::chrono::milliseconds(300));
  EXPECT_EQ(window.done, 0) << "the reads hold while paused";
  EXPECT_EQ(session.Progress().BytesHashed.load(), 0);

  engine::PauseTransfers(false);
  ASSERT_TRUE(window.WaitForDone());
  std::unique_ptr<engine::TDownloadList> list = session.FinishCheck();
  EXPECT_FALSE(session.Checking());
  EXPECT_EQ(list->ErrorText, "");
  EXPECT_TRUE(list->Jobs.empty()) << "every file is as listed";
  EXPECT_EQ(session.Progress().BytesToHash.load(), BuildSize());
  EXPECT_EQ(session.Progress().BytesHashed.load(), BuildSize());
  EXPECT_EQ(engine::CheckProgressText(session.Progress()), "Checking the game's files: 4 of 4 MiB");
  EXPECT_EQ(session.Manifest(), Manifest());
  EXPECT_TRUE(Recorded(kFiles[0].first));
}

// Closing the window while the check reads: the session's end stops the reads
// at their next block and waits for the thread; nothing half-read is recorded,
// and a session that finishes a stopped check gets ReadStopped.
TEST_F(Session, AStoppedCheckEndsPromptlyAndRecordsNothing) {
  {
    auto session = std::make_unique<engine::UpdateSession>(window.Handle());
    engine::PauseTransfers(true);  // the reads are under way and cannot end by themselves
    session->StartCheck(Manifest());
    session.reset();  // returns: the paused reads noticed the stop
  }
  engine::PauseTransfers(false);
  EXPECT_FALSE(Recorded(kFiles[0].first));
  EXPECT_FALSE(Recorded(kFiles[2].first));

  engine::CheckThread check;
  engine::PauseTransfers(true);
  check.Start(Manifest(), engine::ProcessSession(), window.Handle(), engine::MSG_TRANSFER_DONE);
  check.Stop();
  EXPECT_THROW(check.Finish(), engine::ReadStopped);
}

// A manifest the XML reader refuses raises on the caller's thread, as before;
// no check starts.
TEST_F(Session, ADamagedManifestRaisesInStartCheck) {
  engine::UpdateSession session(window.Handle());
  for (const std::string& bytes : {std::string(), std::string("<manifest><packages>"), std::string("garbage")}) {
    EXPECT_ANY_THROW(session.StartCheck(bytes)) << bytes;
    EXPECT_FALSE(session.Checking()) << bytes;
  }
}

// The reply of a signature fetch, as both programs read it.
TEST(FetchReplies, TheSignatureReplyIsReadOnceForBothPrograms) {
  struct Row {
    const char* Name;
    bool GaveUp;
    std::int32_t Status;
    bool Connected;
    engine::SignatureReply::Kind Kind;
    bool HasSignature;
  };
  using Kind = engine::SignatureReply::Kind;
  // clang-format off
  const Row rows[] = {
      {"a refused connection",          true,  0,   false, Kind::Failed,   false},
      {"no reply on a connection",      false, 0,   true,  Kind::NoAnswer, false},
      {"the signature",                 false, 200, true,  Kind::Arrived,  true},
      {"404 counted as the failure",    true,  404, true,  Kind::Arrived,  false},
      {"a 500 answer",                  false, 500, true,  Kind::Arrived,  false},
      {"200 whose body was cut",        true,  200, true,  Kind::Failed,   false},
  };
  // clang-format on
  for (const Row& row : rows) {
    engine::FetchReply reply;
    reply.GaveUp = row.GaveUp;
    reply.ErrorText = row.GaveUp ? "the worker's reason" : "";
    reply.Status = row.Status;
    reply.Connected = row.Connected;
    reply.Body = "SIGNATURE";
    reply.FailureReason = "the connection's reason";
    const engine::SignatureReply read = engine::ReadSignatureReply(reply);
    EXPECT_EQ(read.What, row.Kind) << row.Name;
    EXPECT_EQ(read.Signature.has_value(), row.HasSignature) << row.Name;
    if (row.HasSignature) {
      EXPECT_EQ(*read.Signature, "SIGNATURE") << row.Name;
    }
    if (row.Kind == Kind::Failed) {
      EXPECT_EQ(read.Reason, "the worker's reason") << row.Name;
    }
    if (row.Kind == Kind::NoAnswer) {
      EXPECT_EQ(read.Reason, "the connection's reason") << row.Name;
    }
  }
}

// A finished worker read into a reply: the body only when it did not give up.
TEST(FetchReplies, AWorkerIsReadIntoAReply) {
  engine::TDownloader worker("http://127.0.0.1:1/x", 0, engine::MSG_TRANSFER_DONE, 0, "", -1);
  EXPECT_FALSE(engine::ReadReply(worker, 0).Connected);
  worker.Connection = std::make_unique<http::THTTPConnection>();
  const std::string body = "<manifest/>";
  worker.Connection->Document.Write(body.data(), body.size());
  worker.Connection->Document.SetPosition(0);
  worker.ReplyStatus = 200;
  worker.DocumentSHA256 = "abc";
  const engine::FetchReply ok = engine::ReadReply(worker, 0);
  EXPECT_TRUE(ok.Connected);
  EXPECT_FALSE(ok.GaveUp);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, body);
  EXPECT_EQ(ok.BodySHA256, "abc");
  worker.ErrorText = "cut";
  const engine::FetchReply failed = engine::ReadReply(worker, 1);
  EXPECT_TRUE(failed.GaveUp);
  EXPECT_EQ(failed.ErrorText, "cut");
  EXPECT_EQ(failed.Body, "") << "a failed fetch's body is never handed on";
}

}  // namespace

namespace {

using namespace enginetest;

// The typed manifest keeps what the checks read, in the manifest's order,
// from one walk of the tree.
TEST(ParsedManifest, OneWalkKeepsServersFilesAndPartsInOrder) {
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(
      "<manifest><servers><server address=\"http://b/\"/><server address=\"http://a/\"/></servers><packages>"
      "<file file=\"x.pak\" size=\"10\" exec=\"1\" future=\"ignored\">"
      "<part file=\"x.1\" size=\"4\" sha1=\"AA\" chunks=\"c0ffee\"/><part file=\"x.2\" saveAs=\"y.pak\" sha256=\"bb\"/>"
      "</file><note/><file file=\"z.txt\" size=\"0\"/></packages></manifest>");
  const engine::ParsedManifest m = engine::ParsedManifest::Read(*doc);
  doc.reset();  // the typed manifest stands alone
  ASSERT_TRUE(m.HasPackages);
  EXPECT_EQ(m.Servers, (std::vector<std::string>{"http://b/", "http://a/"}));
  ASSERT_EQ(m.Files().size(), 2u) << "only file elements are files";
  const engine::ManifestFile& x = m.Files()[0];
  EXPECT_EQ(m.Text(x.File), "x.pak");
  EXPECT_EQ(m.Text(x.Size), "10");
  EXPECT_TRUE(x.Executable);
  ASSERT_EQ(x.PartCount, 2u);
  EXPECT_EQ(m.Text(m.PartOf(x, 0).File), "x.1");
  EXPECT_EQ(m.Text(m.PartOf(x, 0).SHA1), "AA");
  EXPECT_EQ(m.Text(m.PartOf(x, 0).Chunks), "c0ffee");
  EXPECT_EQ(m.Text(m.PartOf(x, 1).SaveAs), "y.pak");
  EXPECT_EQ(m.Text(m.PartOf(x, 1).SHA256), "bb");
  EXPECT_EQ(m.Text(m.PartOf(x, 1).Size), "");
  EXPECT_FALSE(m.Files()[1].Executable);
  EXPECT_EQ(m.Files()[1].PartCount, 0u);

  doc = engine::CreateXmlDocument();
  doc->LoadFromBytes("<manifest><servers/></manifest>");
  EXPECT_FALSE(engine::ParsedManifest::Read(*doc).HasPackages);
}

// The plan names every listed file once: current, outdated or missing, with
// the bytes still to fetch, and counts the recorded files the build dropped.
TEST(UpdatePlan, EveryListedFileIsCurrentOutdatedOrMissing) {
  GameFolder game;
  EngineDoubles doubles;
  const std::string same = Bytes(3000, 1), old = Bytes(2000, 2), fresh = Bytes(2000, 3), gone = Bytes(500, 4);
  const auto entry = [](const std::string& path, const std::string& content) {
    return "<file file=\"" + path + "\" size=\"" + std::to_string(content.size()) + "\"><part file=\"" + path +
           "\" sha1=\"" + sha::SHA1Hex(content) + "\"/></file>";
  };
  const auto check = [](const std::string& packages) {
    auto doc = engine::CreateXmlDocument();
    doc->LoadFromBytes("<manifest><packages>" + packages + "</packages></manifest>");
    return engine::CheckManifest(engine::ParsedManifest::Read(*doc), nullptr, engine::ProcessSession());
  };
  WriteFileBytes(game.Abs("same.pak"), same);
  WriteFileBytes(game.Abs("changed.pak"), old);
  WriteFileBytes(game.Abs("dropped.pak"), gone);
  ASSERT_TRUE(check(entry("same.pak", same) + entry("dropped.pak", gone)).Jobs->Jobs.empty());  // recorded

  const engine::CheckResult result = check(entry("same.pak", same) + entry("changed.pak", fresh) +
                                           entry("new.pak", fresh));
  EXPECT_EQ(result.Plan.Current, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(result.Plan.Outdated, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(result.Plan.Missing, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(result.Plan.BytesToFetch, 4000);
  EXPECT_EQ(result.Plan.ToRemove, 1u) << "dropped.pak, recorded and no longer listed";
  EXPECT_EQ(result.Jobs->Jobs.size(), 2u);
  EXPECT_EQ(ReadFileBytes(game.Abs("dropped.pak")), gone) << "removed only after the update";
}

}  // namespace

namespace {

using namespace enginetest;

// Two sessions in one process: each keeps its server, its check's findings
// and its jobs' window; the process's own state is left as it was.
TEST_F(Session, TwoSessionsDoNotSeeEachOther) {
  CheckWindow other;
  const std::string processURL = engine::DistributionURL;
  const auto manifest = [](const std::string& server, const std::string& file) {
    return "<manifest><servers><server address=\"" + server + "\"/></servers><packages><file file=\"" + file +
           "\" size=\"3\"><part file=\"" + file + "\" sha1=\"" + sha::SHA1Hex("abc") +
           "\"/></file></packages></manifest>";
  };
  engine::UpdateSession first(window.Handle());
  engine::UpdateSession second(other.Handle());
  first.StartCheck(manifest("http://127.0.0.1:1/first/", "one.pak"));
  ASSERT_TRUE(window.WaitForDone());
  second.StartCheck(manifest("http://127.0.0.1:1/second/", "two.pak"));
  ASSERT_TRUE(other.WaitForDone());
  const std::unique_ptr<engine::TDownloadList> a = first.FinishCheck();
  const std::unique_ptr<engine::TDownloadList> b = second.FinishCheck();

  ASSERT_EQ(a->Jobs.size(), 1u);
  ASSERT_EQ(b->Jobs.size(), 1u);
  EXPECT_EQ(a->Jobs[0]->URL, "http://127.0.0.1:1/first/one.pak");
  EXPECT_EQ(b->Jobs[0]->URL, "http://127.0.0.1:1/second/two.pak");
  EXPECT_EQ(first.State().DistributionURL, "http://127.0.0.1:1/first/");
  EXPECT_EQ(second.State().DistributionURL, "http://127.0.0.1:1/second/");
  EXPECT_EQ(engine::DistributionURL, processURL) << "the process's own server is untouched";
  EXPECT_EQ(first.State().Check.Missing, 1);
  EXPECT_EQ(second.State().Check.Missing, 1);
  EXPECT_EQ(a->Jobs[0]->Session, &first.State());
  EXPECT_EQ(b->Jobs[0]->Session, &second.State());
  EXPECT_EQ(first.State().NotifyWindow, window.Handle());
  EXPECT_EQ(second.State().NotifyWindow, other.Handle());
}

}  // namespace
