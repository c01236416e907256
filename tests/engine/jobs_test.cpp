// Download jobs end to end: a real server, real files, a temporary game folder,
// and the update session driven as the downloader program drives it (SessionDriver).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/Paths.h"
#include "engine/SessionState.h"
#include "engine/Shutdown.h"
#include "engine/UpdateCheck.h"
#include "jobs_fixture.h"
#include "platform/FileSystem.h"
#include "tests/engine/SessionDriver.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using testsupport::FaultServer;
using testsupport::HttpHead;
using testsupport::NginxServer;
using testsupport::Reply;

// With no jobs Run still returns true, so NothingToDo is what tells this outcome from a finished
// update. No message may reach the window, not even a done message.
TEST_F(Jobs, AnEmptyListStartsNothing) {
  engine::TDownloadList empty;
  SessionDriver window(empty, doubles.app);
  EXPECT_TRUE(window.Run(std::chrono::milliseconds(10)));
  EXPECT_TRUE(window.NothingToDo);
  EXPECT_TRUE(window.Messages.empty());
}

// The four entries differ in what one run has to cope with: a target written with backslashes, a
// body of 5 MB plus 123 bytes, a one-byte file whose two paths differ, and a file listed without a
// digest.
TEST_F(Jobs, FreshInstallOfSeveralFilesAtOnce) {
  const std::vector<Entry> entries = {
      {"small.pak", "small.pak", Bytes(1000, 1)},
      {"Velmoran\\Content\\Paks\\big.pak", "Velmoran/Content/Paks/big.pak", Bytes(5 * 1024 * 1024 + 123, 2)},
      {"empty-ish.txt", "x/one.bin", "1"},
      {"cfg/settings.ini", "cfg/settings.ini", Bytes(70000, 3), /*withSha1=*/false},
  };
  Publish(entries);
  // The loop below pairs job i with entry i, so a differing count has to end the test here, before
  // anything is indexed.
  ASSERT_EQ(list->Jobs.size(), entries.size());

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();
  EXPECT_FALSE(window.NothingToDo);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& job = *list->Jobs[i];
    EXPECT_EQ(ReadFileBytes(job.FileName), entries[i].content) << job.FileName;
    EXPECT_FALSE(fs::exists(job.TempFile)) << "moved into place: " << job.TempFile;
    EXPECT_EQ(job.Downloaded, job.Size);
    EXPECT_EQ(job.ErrorText, "");
    EXPECT_FALSE(job.Resumed);
    // Counting by job index catches a job that reports twice or under another job's index, which
    // the files on disk would not show.
    EXPECT_EQ(window.Count(engine::MSG_JOB_DONE, job.Index), 1);
    EXPECT_EQ(window.Count(engine::MSG_STREAM_COMPLETE, job.Index), 1);
    EXPECT_TRUE(log.Contains("Starting download of " + job.TempFile)) << log.Dump();
    EXPECT_TRUE(log.Contains("Renaming  " + job.TempFile + " to " + job.FileName)) << log.Dump();
    EXPECT_TRUE(log.Contains("File " + job.FileName + " exists"));
  }
  EXPECT_EQ(Read("Velmoran/Content/Paks/big.pak"), entries[1].content);
  // Entry 3 was listed without a SHA1. Its job has nothing to compare the download with, so it
  // logs that and installs the file as it came.
  EXPECT_TRUE(
      log.Contains("File SHA1 of " + list->Jobs[3]->TempFile + " " + list->Jobs[3]->FileName + " cant be obtained"));
  // In each access log line the status follows the quoted request, and the Range header comes last
  // in its own quotes. A quoted dash means that the request had none. The call waits for the lines
  // because the server may log a request only after the client has the whole body.
  for (const std::string& line : nginx.WaitForAccessLog(entries.size())) {
    EXPECT_NE(line.find("\" 200 "), std::string::npos) << line;
    EXPECT_NE(line.find("\"-\""), std::string::npos) << "no Range on a fresh download: " << line;
  }
  EXPECT_EQ(doubles.app.TerminateCount(), 0);
}

TEST_F(Jobs, PartialDownloadsAreResumedAndOversizedOnesStartAfresh) {
  const std::string content = Bytes(300000, 4);
  Publish({{"a.pak", "a.pak", content}, {"b.pak", "b.pak", content + "b"}});
  auto& resumed = *list->Jobs[0];
  auto& oversized = *list->Jobs[1];
  // Both partial files go in after Publish, which names the jobs' temp files, and before Start,
  // which judges them by size. 123456 of 300000 bytes can be continued. 300002 bytes for a listed
  // size of 300001 cannot be the start of that file, so this job begins at 0.
  WriteFileBytes(resumed.TempFile, content.substr(0, 123456));
  WriteFileBytes(oversized.TempFile, content + "bb");

  SessionDriver window(*list, doubles.app);
  window.Start();
  // These values are set by the time Start returns and change once data arrives, which is why the
  // test calls Start and Pump separately instead of Run.
  EXPECT_TRUE(resumed.Resumed);
  EXPECT_EQ(resumed.Downloaded, 123456);
  EXPECT_FALSE(oversized.Resumed);
  EXPECT_EQ(oversized.Downloaded, 0);
  ASSERT_TRUE(window.Pump([&] { return window.AllInstalled(); }, std::chrono::seconds(60))) << log.Dump();

  EXPECT_EQ(Read("a.pak"), content);
  EXPECT_EQ(Read("b.pak"), content + "b");
  std::vector<std::string> lines = nginx.WaitForAccessLog(2);
  // The two transfers run at once and may be logged in either order. Sorting from the first quote
  // on compares the request text and skips the varying start of the line, so a.pak comes first.
  std::sort(lines.begin(), lines.end(),
            [](const std::string& x, const std::string& y) { return x.substr(x.find('"')) < y.substr(y.find('"')); });
  // The server sends only the rest: 300000 - 123456 = 176544 bytes, with status 206 for a part of
  // the file.
  EXPECT_NE(lines[0].find("\"GET /distribution/a.pak HTTP/1.1\" 206 176544 \"bytes=123456-\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"GET /distribution/b.pak HTTP/1.1\" 200 300001 \"-\""), std::string::npos) << lines[1];
}

TEST_F(Jobs, ATargetAlreadyInPlaceEndsTheJobWithoutATransfer) {
  const std::string content = Bytes(4096, 5);
  Publish({{"ok.pak", "ok.pak", content}, {"wrong.pak", "wrong.pak", content}});
  // Publish has already run the check while both targets were absent, so each has a job. Had
  // ok.pak been written before that, the check would have found it current and listed no job for
  // it.
  WriteFileBytes(game.Abs("ok.pak"), content);            // appeared since the check
  WriteFileBytes(game.Abs("wrong.pak"), Bytes(4096, 6));  // right size, other content
  auto& ok = *list->Jobs[0];
  auto& wrong = *list->Jobs[1];

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();

  EXPECT_EQ(window.Count(engine::MSG_JOB_DONE, ok.Index), 1);
  // The wParam of a message is the job's index. For the file found in place the done message is
  // the only one allowed: any stream message would mean that a transfer had begun.
  for (const auto& m : window.Messages) {
    if (m.wParam == ok.Index) {
      EXPECT_EQ(m.Msg, engine::MSG_JOB_DONE);
      EXPECT_EQ(m.lParam, 0);
    }
  }
  EXPECT_EQ(ok.Downloader, nullptr);
  EXPECT_TRUE(log.Contains("File size " + ok.TempFile + " already exists."));
  EXPECT_TRUE(log.Contains("File size " + ok.TempFile + " 4096 match."));
  EXPECT_TRUE(log.Contains("File SHA1 of " + ok.TempFile + " " + ok.FileName + " match. Installing."));
  EXPECT_TRUE(log.Contains(ok.TempFile + " SHA1: " + ok.SHA1));
  EXPECT_TRUE(log.Contains(ok.FileName + " SHA1: " + Sha1Upper(content)));

  // The wrong copy has the listed 4096 bytes, so only its digest gives it away. It is not deleted
  // up front; the finished download replaces it.
  EXPECT_TRUE(log.Contains("File SHA1 of " + wrong.TempFile + " " + wrong.FileName +
                           " is wrong. It stays until its download replaces it."));
  EXPECT_EQ(Read("wrong.pak"), content);
  // One line for two jobs: wrong.pak was requested, and ok.pak caused no request at all.
  const auto lines = nginx.WaitForAccessLog(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/distribution/wrong.pak"), std::string::npos) << lines[0];
}

TEST_F(Jobs, ACompletePartialDownloadIsInstalledByStartWithoutASecondTransfer) {
  const std::string content = Bytes(20000, 7);
  Publish({{"done.pak", "done.pak", content}});
  auto& job = *list->Jobs[0];
  // The temp file already holds all 20000 bytes, as after a run that ended between the transfer
  // and the install. Nothing is left to fetch, so Start itself checks the digest and moves the
  // file into place.
  WriteFileBytes(job.TempFile, content);

  SessionDriver window(*list, doubles.app);
  window.Start();
  // Sent, not posted: the window has handled it before downloadData returned.
  ASSERT_EQ(window.Messages.size(), 1u);
  EXPECT_EQ(window.Messages[0].Msg, engine::MSG_JOB_DONE);
  EXPECT_EQ(window.Messages[0].wParam, 0);
  EXPECT_EQ(window.Messages[0].lParam, 0);
  EXPECT_TRUE(job.Installed);
  EXPECT_EQ(job.Downloader, nullptr);
  EXPECT_EQ(Read("done.pak"), content);
  EXPECT_FALSE(fs::exists(job.TempFile));

  // The condition is never true, so the pump runs its full 300 ms. A second done message or a late
  // transfer would show up in that time and fail the two checks below.
  window.Pump([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(window.Messages.size(), 1u);
  EXPECT_TRUE(nginx.AccessLog().empty());
}

TEST_F(Jobs, ACorruptBodyDeletesThePartialAndRestartsFromTheLauncher) {
  const std::string content = Bytes(50000, 8);
  Publish({{"c.pak", "c.pak", content}});
  // This replaces the body that Publish put on the server, while the manifest keeps the digest of
  // the first one. The size still fits, so the transfer completes and only the digest check can
  // refuse it.
  nginx.WriteFile("distribution/c.pak", Bytes(50000, 9));  // same size, other bytes
  auto& job = *list->Jobs[0];

  SessionDriver window(*list, doubles.app);
  EXPECT_FALSE(window.Run());
  EXPECT_TRUE(LauncherRestarted());
  EXPECT_FALSE(job.Installed);
  EXPECT_EQ(job.ErrorText, kDigestError);
  // The refused partial has the full listed size. If it stayed, a later run would find a complete
  // download there instead of starting from the first byte.
  EXPECT_FALSE(fs::exists(job.TempFile));
  EXPECT_FALSE(Exists("c.pak"));
  EXPECT_TRUE(window.Restarts.empty()) << "a fresh download is not started again";
  EXPECT_TRUE(log.Contains("File SHA1 of " + job.TempFile + " " + job.FileName +
                           " doesnt match. Restarting the install process"))
      << log.Dump();
  EXPECT_TRUE(log.Contains(job.TempFile + " SHA1: " + job.SHA1));
  // This log line names the target, but the digest in it is that of the bytes received. The line
  // checked before it carries the digest the job expects.
  EXPECT_TRUE(log.Contains(job.FileName + " SHA1: " + Sha1Upper(Bytes(50000, 9))));
}

// Several servers: the one server that sent a body failing its digest is out
// of the rotation for the run; the other stays usable.
TEST_F(Jobs, ABodyFailingItsDigestTakesTheServerThatSentItOutOfTheRotation) {
  const std::string content = Bytes(50000, 10);
  NginxServer damaged;
  damaged.WriteFile("distribution/c.pak", Bytes(50000, 11));
  nginx.WriteFile("distribution/c.pak", content);
  std::string xml = ManifestFor({{"c.pak", "c.pak", content}});
  // The position in the server list becomes the index in the health record: the damaged server is
  // 0 and the good one is 1.
  xml.insert(xml.find("<packages>"), "<servers><server address=\"" + damaged.URL("/distribution/") +
                                         "\"/><server address=\"" + nginx.URL("/distribution/") + "\"/></servers>");
  list = Proceed(xml);
  ASSERT_EQ(list->ErrorText, "");
  // The health record belongs to the process session and not to the job list, so it can be read
  // only once Proceed has taken the servers from the manifest. The local pointer keeps it alive
  // for the checks after the run.
  const std::shared_ptr<engine::ServerHealth> health = engine::ProcessSession().Health;
  ASSERT_NE(health, nullptr);

  SessionDriver window(*list, doubles.app);
  EXPECT_FALSE(window.Run());
  EXPECT_EQ(list->Jobs[0]->ErrorText, kDigestError);
  EXPECT_EQ(health->StateOf(0), engine::ServerHealth::State::Out);
  EXPECT_EQ(health->StateOf(1), engine::ServerHealth::State::Usable);
  EXPECT_TRUE(nginx.AccessLog().empty()) << "the first server sent the whole file";
  // The session outlives this test. Without the reset, a later test in the same process would
  // start with server 0 already out of the rotation.
  engine::ProcessSession().Health.reset();
}

TEST_F(Jobs, InstallerProgramsRunOnlyWhenTheirDigestWasChecked) {
  const std::string program = Bytes(3000, 10);
  // The two programs differ in the digest, not in being installers: the mixed case of
  // Install-Tool.EXE still makes it one, as the log line checked at the end shows.
  Publish({{"VelmoranInstall.exe", "setup/VelmoranInstall.exe", program},
           {"tools/Install-Tool.EXE", "tools/Install-Tool.EXE", program + "x", /*withSha1=*/false}});
  auto& verified = *list->Jobs[0];
  auto& unverified = *list->Jobs[1];

  SessionDriver window(*list, doubles.app);
  // Starting the checked installer ends the application, and by default the driver would stop
  // there, perhaps before the second job is through. The flag has to be set before Start.
  window.StopWhenAppEnds = false;  // see both jobs through
  window.Start();
  window.Pump([&] { return unverified.Installed && doubles.app.TerminateCount() > 0; }, std::chrono::seconds(30));

  // The checked one is started from the download folder and takes over.
  const std::string started = game.Abs("download/setup/VelmoranInstall.exe");
  // Exactly one call: a second would mean that the installer without a digest had been started
  // too. The started path lies under download/setup, so the folder comes from the second path of
  // the entry.
  ASSERT_EQ(doubles.shell.Calls().size(), 1u) << log.Dump();
  EXPECT_EQ(doubles.shell.Calls()[0].File, started);
  EXPECT_EQ(doubles.shell.Calls()[0].Verb, platform::ShellVerb::Open);
  EXPECT_EQ(ReadFileBytes(started), program);
#ifndef _WIN32  // no execute bits on Windows
  // A downloaded file has no execute permission of its own, so the job must add it before the
  // program can be started.
  EXPECT_NE(fs::status(started).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
  EXPECT_TRUE(engine::InstallerStarted);
  // The installer runs from the download folder and is not moved to its target, so its job does
  // not count as installed.
  EXPECT_FALSE(verified.Installed);
  EXPECT_GE(doubles.app.TerminateCount(), 1);
  EXPECT_TRUE(log.Contains("Starting updater " + started));

  // The one without a digest is only a file.
  EXPECT_TRUE(unverified.Installed);
  EXPECT_EQ(ReadFileBytes(unverified.FileName), program + "x");
  EXPECT_TRUE(
      log.Contains("Installer " + unverified.TempFile +
                   " was not verified by a SHA1 from the server. Installing it as a plain file, not starting it"))
      << log.Dump();
}

TEST_F(Jobs, AnInstallerIsKnownByItsFileNameAlone) {
  const std::string content = Bytes(2000, 21);
  // Each path contains both "install" and ".exe", so a plain search of the whole path would take
  // all three for installers. In the first the two are spread over folder and file name, in the
  // second they belong to a folder, and in the third the name goes on with .bak.
  Publish({{"reinstall/docs/notes.exercise.txt", "reinstall/docs/notes.exercise.txt", content},
           {"install.exe/readme.txt", "install.exe/readme.txt", content + "1"},
           {"tools/uninstall.exe.bak", "tools/uninstall.exe.bak", content + "2"}});
  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();
  EXPECT_TRUE(doubles.shell.Calls().empty()) << "nothing started";
  EXPECT_FALSE(engine::InstallerStarted);
  EXPECT_EQ(Read("reinstall/docs/notes.exercise.txt"), content);
}

TEST_F(Jobs, ACompleteInstallerFoundAtStartTakesOverWithoutDone) {
  const std::string program = Bytes(3000, 22);
  Publish({{"VelmoranInstall.exe", "VelmoranInstall.exe", program}, {"other.pak", "other.pak", Bytes(500, 23)}});
  WriteFileBytes(list->Jobs[0]->TempFile, program);  // a run ended before its install step

  SessionDriver window(*list, doubles.app);
  window.Start();
  // No Pump is needed: Start finds the complete file, checks it and starts the installer before it
  // returns.
  EXPECT_TRUE(engine::InstallerStarted);
  ASSERT_EQ(doubles.shell.Calls().size(), 1u);
  EXPECT_EQ(doubles.shell.Calls()[0].File, game.Abs("download/VelmoranInstall.exe"));
  EXPECT_EQ(window.Count(engine::MSG_JOB_DONE), 0) << "no job reported done, so no \"Done\" and no launcher";
  EXPECT_EQ(list->Jobs[1]->Downloader, nullptr) << "nothing more is started once the installer runs";
  EXPECT_GE(doubles.app.TerminateCount(), 1);
}

TEST_F(JobsFaultServer, AFileThatKeepsArrivingWrongEndsTheHandOversAfterTwo) {
  const std::string content = Bytes(5000, 24);
  Setup(content);
  std::string wrong = content;
  // One flipped bit keeps the length at 5000, so each transfer ends normally and fails only on its
  // digest.
  wrong[10] ^= 1;
  server.SetDefault(Reply::Http(200, "OK", wrong));
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The doubles add up their calls. Without clearing them, the restart seen in run 2 would still
    // be there in run 3, where none may happen.
    doubles.app.Clear();
    doubles.shell.Clear();
    // Each run gets a new list, as a restarted program would, so the count of wrong copies has to
    // live outside the list and its jobs. The driver of the previous run refers to the old list
    // and is gone by now, since it ended with its pass of the loop.
    list = Proceed(ManifestFor({{"f.pak", "f.pak", content}}));
    SessionDriver window(*list, doubles.app);
    auto& job = *list->Jobs[0];
    window.Start();
    window.Pump([&] { return job.GaveUp; }, 20s);
    if (run < 3) {
      EXPECT_TRUE(LauncherRestarted()) << "hand-over " << run;
      EXPECT_EQ(job.ErrorText, kDigestError);
    } else {
      EXPECT_FALSE(LauncherRestarted()) << "the third wrong copy ends the update here";
      EXPECT_TRUE(job.GaveUp);
      EXPECT_NE(job.ErrorText.find("did not match the manifest in 3 downloads in a row"), std::string::npos)
          << job.ErrorText;
    }
  }
}

TEST_F(Jobs, TheDownloadersOwnFileIsRenamedOverTheRunningProgram) {
  const std::string name = engine::DownloaderProgramFile();
  const std::string content = Bytes(10000, 11);
  // The old program is there before the check and differs in size from the listed 10000 bytes, so
  // the check gives it a job.
  WriteFileBytes(game.Abs(name), "the running downloader");
  Publish({{name, name, content}});
  auto& job = *list->Jobs[0];

  {
    // The inner block ends the driver before the list it refers to is replaced further down.
    SessionDriver window(*list, doubles.app);
    window.Start();
    ASSERT_TRUE(window.Pump([] { return engine::DownloaderUpdated; }, std::chrono::seconds(30)));
    EXPECT_TRUE(job.Installed) << log.Dump();
    EXPECT_EQ(job.ErrorText, "");
    EXPECT_EQ(Read(name), content) << "one rename put the verified program in place";
    EXPECT_FALSE(Exists("download/" + name + ".download"));
#ifndef _WIN32
    EXPECT_TRUE(platform::IsExecutable(game.Abs(name)));
#endif
  }

  // The next check finds it current through the record: nothing to fetch.
  engine::DownloaderUpdated = false;
  list = Proceed(ManifestFor({{name, name, content}}));
  EXPECT_TRUE(list->Jobs.empty());
}

TEST_F(Jobs, ADownloaderLeftInTheDownloadFolderIsPutInPlaceByTheLaunchersCheck) {
  // A downloader that could not swap itself leaves its verified successor here.
  const std::string name = engine::DownloaderProgramFile();
  const std::string content = Bytes(10000, 12);
  WriteFileBytes(game.Abs(name), "old downloader");
  WriteFileBytes(game.Abs("download/" + name + ".download"), content);
  WriteFileBytes(game.Abs(name + ".old"), "moved aside by an earlier swap");
  // The same check acts differently by program, and this makes it act as the launcher. Nothing was
  // published on the server and no driver runs, so the new content can only come from the file
  // left in the download folder.
  engine::IsDownloaderProcess = false;
  list = Proceed(ManifestFor({{name, name, content}}));
  EXPECT_TRUE(list->Jobs.empty());
  EXPECT_EQ(Read(name), content);
  EXPECT_FALSE(Exists("download/" + name + ".download"));
  EXPECT_FALSE(Exists(name + ".old")) << "the launcher clears what a swap left aside";
}

TEST_F(JobsFaultServer, ATransferCutOffPartWayIsResumedASecondLater) {
  const std::string content = Bytes(200000, 12);
  Setup(content);
  const std::size_t cut = 81920;
  // The head promises 200000 bytes, but the connection closes after 81920. The job must take that
  // as an interrupted transfer and not as the end of the file.
  server.Enqueue(Reply()
                     .Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(content.size())}))
                     .Send(content.substr(0, cut))
                     .Close());
  // The second reply fits only a request that goes on at byte 81920: its range reads
  // 81920-199999/200000, the last position being the size less one.
  server.Enqueue(Reply::Http(206, "Partial Content", content.substr(cut),
                             {"Content-Range: bytes " + std::to_string(cut) + "-" + std::to_string(content.size() - 1) +
                              "/" + std::to_string(content.size())}));

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();
  EXPECT_EQ(Read("f.pak"), content);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Raw.find("Range:"), std::string::npos);
  EXPECT_NE(requests[1].Raw.find("Range: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos)
      << requests[1].Raw;
  EXPECT_NE(requests[0].Connection, requests[1].Connection) << "a fresh connection for the retry";
  // The interruption stays inside the job: the window hears of one finished job, not of one for
  // each attempt.
  EXPECT_EQ(window.Count(engine::MSG_JOB_DONE), 1);
}

TEST_F(JobsFaultServer, AServerThatIgnoresTheRangeRestartsTheFileFromItsFirstByte) {
  const std::string content = Bytes(60000, 13);
  Setup(content);
  auto& job = *list->Jobs[0];
  WriteFileBytes(job.TempFile, content.substr(0, 10000));
  // Status 200 means that the body starts at byte 0, whatever range was asked for. Appended to the
  // 10000 bytes on disk it would give a file of 70000 bytes instead of 60000.
  server.Enqueue(Reply::Http(200, "OK", content));  // whole body despite the Range

  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();
  EXPECT_EQ(Read("f.pak"), content) << "the old part is replaced, not appended to";
  EXPECT_FALSE(LauncherRestarted());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Raw.find("Range: bytes=10000-\r\n"), std::string::npos) << requests[0].Raw;
}

TEST_F(JobsFaultServer, ShutdownDoesNotWaitForATransferInProgress) {
  const std::string content = Bytes(1000000, 14);
  Setup(content);
  server.Enqueue(Reply()
                     .Send(HttpHead(200, "OK", {"Content-Length: " + std::to_string(content.size())}))
                     .Send(content.substr(0, 300000))
                     .Stall());
  SessionDriver window(*list, doubles.app);
  window.Start();
  // A progress message proves that the worker is in the middle of the body. Shutting down earlier
  // might only test a job that had not yet connected.
  window.Pump([&] { return window.Count(engine::MSG_STREAM_PROGRESS) > 0; }, std::chrono::seconds(10));
  ASSERT_GT(window.Count(engine::MSG_STREAM_PROGRESS), 0);

  engine::RequestShutdown();
  const auto before = std::chrono::steady_clock::now();
  // Destroying the list ends its jobs while the server is silent, with 700000 bytes still owed.
  // Waiting for the transfer would go past the two seconds allowed here.
  list.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace

namespace {

using namespace enginetest;

// True once every job is installed or over for this run.
bool AllSettled(const engine::TDownloadList& list) {
  for (const auto& job : list.Jobs) {
    // A job that gave up counts as settled too. Waiting for all jobs to be installed would run
    // into the time limit in a test where some are refused on purpose. An empty list is settled at
    // once.
    if (!job->Installed && !job->GaveUp) return false;
  }
  return true;
}

// Without a digest nothing vouches for a download: a program (one the programs
// start by name, or one the manifest marks "exec") is then never installed, so
// it can never be started; a plain file still is.
TEST_F(Jobs, AProgramWithoutADigestIsNeverInstalled) {
  const std::string go = platform::ExecutableName("go.exe");
  const std::string body = Bytes(2000, 30);
  // Each body is the common 2000 bytes followed by its own name, so the listed sizes must be 2002,
  // 2004 and 2008. They have to be exact: a wrong size could fail the job before the missing
  // digest matters.
  for (const char* name : {"go", "tool", "data.pak"}) nginx.WriteFile(std::string("distribution/") + name, body + name);
  engine::DistributionURL = nginx.URL("/distribution/");
  const std::string size = std::to_string(body.size() + 2);
  // No part carries a sha1. The first file is a program by its name, the second only by its exec
  // mark, and the third is plain data.
  list = Proceed("<m><packages><file file=\"" + go + "\" size=\"" + size +
                 "\"><p file=\"go\"/></file>"
                 "<file file=\"bin/tool\" size=\"" +
                 std::to_string(body.size() + 4) +
                 "\" exec=\"1\"><p file=\"tool\"/></file>"
                 "<file file=\"data.pak\" size=\"" +
                 std::to_string(body.size() + 8) + "\"><p file=\"data.pak\"/></file></packages></m>");
  ASSERT_EQ(list->Jobs.size(), 3u);

  SessionDriver window(*list, doubles.app);
  window.Start();
  ASSERT_TRUE(window.Pump([&] { return AllSettled(*list); }, std::chrono::seconds(30))) << log.Dump();

  for (int i : {0, 1}) {
    const auto& job = *list->Jobs[static_cast<std::size_t>(i)];
    EXPECT_FALSE(job.Installed) << job.FileName;
    EXPECT_TRUE(job.GaveUp) << job.FileName;
    EXPECT_NE(job.ErrorText.find("a program is never installed unverified"), std::string::npos) << job.ErrorText;
    // Being refused is not enough: the program must not be at its target either, where something
    // could start it by name.
    EXPECT_FALSE(fs::exists(job.FileName)) << job.FileName;
  }
  EXPECT_TRUE(list->Jobs[2]->Installed);
  EXPECT_EQ(Read("data.pak"), body + "data.pak");
  EXPECT_TRUE(doubles.shell.Calls().empty()) << "nothing started";
}

// A renamed folder: its files' content is on disk already under the old path,
// as the record shows. It is copied and checked, not fetched again; the old
// files (and their folder) go once the update is through.
TEST_F(Jobs, ContentInstalledUnderAnotherPathIsCopiedNotDownloaded) {
  const std::string a = Bytes(30000, 40);
  const std::string b = Bytes(20000, 41);
  const std::string c = Bytes(10000, 42);
  WriteFileBytes(game.Abs("old/a.pak"), a);
  WriteFileBytes(game.Abs("old/b.pak"), b);
  WriteFileBytes(game.Abs("old/sub/x.pak"), "x");
  // This first check finds all three files current and writes them to the record. The later check
  // needs those entries to know what content lies under the old paths.
  ASSERT_TRUE(Proceed(ManifestFor({{"old/a.pak", "old/a.pak", a},
                                   {"old/b.pak", "old/b.pak", b},
                                   {"old/sub/x.pak", "old/sub/x.pak", "x"}}))
                  ->Jobs.empty());
  // The size stays at 20000, so the old entry still looks like a match for new/b.pak by size and
  // recorded digest. Copying from it would bring in the wrong bytes, so b has to be downloaded.
  WriteFileBytes(game.Abs("old/b.pak"), Bytes(20000, 43));  // changed since: not a source

  Publish({{"new/a.pak", "new/a.pak", a}, {"new/b.pak", "new/b.pak", b}, {"new/c.pak", "new/c.pak", c}});
  ASSERT_EQ(list->Jobs.size(), 3u);
  SessionDriver window(*list, doubles.app);
  ASSERT_TRUE(window.Run()) << log.Dump();

  EXPECT_EQ(Read("new/a.pak"), a);
  EXPECT_EQ(Read("new/b.pak"), b);
  EXPECT_EQ(Read("new/c.pak"), c);
  EXPECT_EQ(list->Jobs[0]->Downloader, nullptr) << "no transfer for the copied file";
  EXPECT_TRUE(log.Contains("Copied " + platform::ToNativePath("old/a.pak") + " to " + list->Jobs[0]->TempFile +
                           " instead of downloading it (the same content)"))
      << log.Dump();
  std::vector<std::string> fetched;
  // Two requests are expected, for b and c. The loop below makes sure that neither of them is for
  // a, which was copied.
  for (const std::string& line : nginx.WaitForAccessLog(2)) fetched.push_back(line);
  ASSERT_EQ(fetched.size(), 2u);
  for (const std::string& line : fetched) EXPECT_EQ(line.find("/distribution/new/a.pak"), std::string::npos) << line;

  // Two of the three old files go: old/a.pak and old/sub/x.pak. The removal comes after the run
  // because the job for new/a.pak copies from the old file.
  EXPECT_EQ(engine::RemoveFilesNoLongerListed(), 2);
  EXPECT_FALSE(Exists("old/a.pak"));
  EXPECT_FALSE(Exists("old/sub")) << "a folder emptied by the removal goes with its files";
  EXPECT_EQ(Read("old/b.pak"), Bytes(20000, 43)) << "changed since it was installed: kept";
  EXPECT_FALSE(Exists("download/new")) << "no empty folder is left in the download folder";
}

}  // namespace
