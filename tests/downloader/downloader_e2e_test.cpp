// VelmoranDownloader end to end: the real program in terminal mode, in a
// temporary game folder, against nginx or the fault server on 127.0.0.1. The
// launcher and the game are stub scripts in the game folder that note that they
// were started. Each run is bounded in time.
#include <gtest/gtest.h>

#include <set>

#include <optional>

#include <map>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#ifndef VELMORAN_DOWNLOADER_PROGRAM
#error "VELMORAN_DOWNLOADER_PROGRAM must name the program under test"
#endif

namespace {

using dltest::ManifestFile;

const std::string kInvalidData = "Invalid data from server";
// This message spans two lines, so the tests look for it in the raw output; Lines would split it.
const std::string kDigestError =
    "There was problem to download the file.\nPlease restart the installer and if the problem continues, contact "
    "the Velmoran support.";

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The fixture of the cases below. A test fills a server and perhaps the game folder, calls
// RunDownloader, then compares the program's output, the installed files, the log, the server's
// record of requests and the names the stubs wrote. The stubs are written before each test, so a
// test that expects a start needs no preparation of its own.
class DownloaderEndToEnd : public dltest::DownloaderProgramTest {
 protected:
  void SetUp() override { WriteStubs(); }

  std::map<std::string, std::optional<std::string>> extraEnv_;  // on top of Request's

  testsupport::ProgramResult RunDownloader(const std::string& root, const std::vector<std::string>& args = {},
                                           std::function<bool()> interruptWhen = nullptr) {
    testsupport::ProgramRequest request = Request(root, args);
    request.InterruptWhen = std::move(interruptWhen);
    // Applied after Request has filled in its own variables, so an entry here wins over one of the
    // same name, and nullopt removes the variable. Tests must set extraEnv_ before the call.
    for (const auto& [name, value] : extraEnv_) request.Env[name] = value;
    return RunToEnd(request);
  }

  // The stubs started so far, waiting (bounded) for `expected` of them: they are
  // started detached and may still be on their way when the downloader has ended.
  std::vector<std::string> Started(std::size_t expected) {
    std::vector<std::string> lines;
    // At most 100 looks 50 ms apart, about 5 s. When the time is up the lines found so far are
    // returned, so the caller's comparison fails and shows them.
    for (int i = 0; i < 100; ++i) {
      lines = dltest::Lines(testsupport::ReadFileBytes(game_.Path("started.txt")));
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  // Nothing was started (given a moment for a detached stub to show up).
  bool NothingStarted() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testsupport::ReadFileBytes(game_.Path("started.txt")).empty();
  }

  // A build of one pak that the game folder already holds, beside the partial
  // file of an earlier run.
  void ServeABuildAlreadyInstalled(testsupport::NginxServer& nginx) const {
    // Only the manifest goes onto the server, not the pak. A run that wrongly tried to fetch the
    // pak would find nothing there and could not end well.
    const ManifestFile pak{"Velmoran/game.pak", dltest::Content(5000, 6), ""};
    nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));
    game_.Write(pak.Path, pak.Bytes);
    // Whether this file is still there after the run tells a run that cleaned up the download
    // folder from one that left it alone.
    game_.Write("download/leftover.bin.download", "old");
  }

  static const std::string& Launcher() {
    // The name goes through ExecutableName just as in WriteStubs, because the stub writes that
    // name into started.txt and the tests compare it letter for letter.
    static const std::string name = platform::ExecutableName("VelmoranLauncher.exe");
    return name;
  }
  static const std::string& Game() {
    static const std::string name = platform::ExecutableName("go.exe");
    return name;
  }
};

// The whole road from an almost empty game folder: output, installed files, launcher, log and
// requests are checked in that order. The files run from 48 MiB down to a single byte, at
// different folder depths, with one at the top of the game folder.
TEST_F(DownloaderEndToEnd, FreshDownloadOfSeveralFilesInstallsThemAndOpensTheLauncher) {
  testsupport::NginxServer nginx;
  const std::vector<ManifestFile> files{
      {"Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak", dltest::Content(48 << 20, 1), ""},
      {"Velmoran/Config/DefaultGame.ini", "[/Script/EngineSettings]\r\nProjectVersion=1.1\r\n", ""},
      {"Velmoran/Content/Movies/intro.bin", dltest::Content(300000, 2), ""},
      {"readme.txt", "x", ""},
  };
  for (const ManifestFile& f : files) nginx.WriteFile("distribution/" + f.Path, f.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest(files));
  // An old copy of the pak of another size is replaced.
  game_.Write(files[0].Path, "old pak");

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::vector<std::string> out = dltest::Lines(r.Out);
  // With three lines or more, the two opening lines and the closing "Done" are separate entries.
  ASSERT_GE(out.size(), 3u) << r.Out;
  EXPECT_EQ(out[0], "Downloading versions");
  EXPECT_EQ(out[1], "Downloading data ...");
  EXPECT_EQ(out.back(), "Done");
  // How many progress lines appear depends on speed, so they are matched by their beginning only;
  // a line of another kind fails the test.
  for (const std::string& line : out)
    EXPECT_TRUE(line == "Downloading versions" || line == "Downloading data ..." || line == "Done" ||
                line == "Download completed. Verifying and installing." || line.rfind("Downloaded ", 0) == 0)
        << line;

  for (const ManifestFile& f : files) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file contents;
    // the path is enough to find the file.
    EXPECT_TRUE(Installed(f.Path) == f.Bytes) << f.Path;
    EXPECT_FALSE(platform::FileExists(Partial(f.Path))) << f.Path;
  }
  EXPECT_EQ(Started(1), std::vector<std::string>{Launcher()});

  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Started");
  // The launcher runs in the same terminal; the downloader waits for it.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "Done");
  EXPECT_EQ(log[log.size() - 2], "Run ended (exit code 0)");
  EXPECT_EQ(log.back(), "The launcher ended with exit code 0");
  EXPECT_TRUE(dltest::Contains(log, "Downloading versions"));
  EXPECT_TRUE(dltest::Contains(log, "Downloading data ..."));

  // One manifest fetch, then each file once, from its first byte.
  const std::vector<std::string> access = nginx.WaitForAccessLog(1 + files.size());
  // Four files and the manifest make five requests. The exact count also fails when a file was
  // fetched twice.
  EXPECT_EQ(access.size(), 1 + files.size());
  for (const std::string& line : access) EXPECT_NE(line.find("\" 200 "), std::string::npos) << line;
  // nginx logs an absent value as "-". Here that stands where a resumed request shows its "bytes="
  // range, so each file was asked for from its beginning.
  for (const std::string& line : access) EXPECT_NE(line.find("\"-\""), std::string::npos) << line;
}

// The partial file is a true beginning of the pak, so the appended rest must give a file with the
// right digest. The small file has no partial and is fetched whole beside it.
TEST_F(DownloaderEndToEnd, PartialDownloadIsResumedFromItsEnd) {
  testsupport::NginxServer nginx;
  const ManifestFile pak{"Velmoran/big.pak", dltest::Content(6 << 20, 3), ""};
  const ManifestFile ini{"Velmoran/small.ini", "a=1\r\n", ""};
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/" + ini.Path, ini.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak, ini}));
  const std::size_t have = 2500000;
  game_.Write("download/" + pak.Path + ".download", pak.Bytes.substr(0, have));

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out).back(), "Done");
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  EXPECT_EQ(Installed(ini.Path), ini.Bytes);
  EXPECT_EQ(Started(1), std::vector<std::string>{Launcher()});

  // Lines of other files are skipped below, so without this flag a log that lacks the pak's
  // request would pass unnoticed.
  bool resumed = false;
  for (const std::string& line : nginx.WaitForAccessLog(3)) {
    if (line.find("GET /distribution/" + pak.Path + " ") == std::string::npos) continue;
    // The pak has 6291456 bytes and 2500000 are on disk, so the line must hold a 206 with 3791456
    // bytes sent for the range "bytes=2500000-". A full download would show 200 and the whole size
    // instead.
    EXPECT_NE(line.find("\" 206 " + std::to_string(pak.Bytes.size() - have) + " \"bytes=" + std::to_string(have) +
                        "-\""),
              std::string::npos)
        << line;
    resumed = true;
  }
  EXPECT_TRUE(resumed);
}

// Ctrl-C mid-download: a line says how far it got, the partial file stays, and
// the next start resumes it from its end.
TEST_F(DownloaderEndToEnd, CtrlCKeepsThePartialDownloadForTheNextStart) {
  testsupport::NginxServer::Options slow;
  // At 512 KiB a second the 6 MiB pak takes about 12 s, while the 600000 bytes that trigger the
  // interrupt are there after little more than one. That leaves ample room for the signal to
  // arrive in mid-download.
  slow.ServerConfig = "limit_rate 512k;";
  testsupport::NginxServer nginx(slow);
  const ManifestFile pak{"Velmoran/big.pak", dltest::Content(6 << 20, 5), ""};
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));
  const std::string partial = Partial(pak.Path);
  auto partialSize = [&]() -> std::uintmax_t {
    // The error_code form makes a file that does not exist yet count as 0 instead of throwing,
    // which matters because the size is polled from the start of the run.
    std::error_code ec;
    const auto size = std::filesystem::file_size(partial, ec);
    return ec ? 0 : size;
  };

  const testsupport::ProgramResult stopped = RunDownloader(nginx.URL(""), {}, [&] { return partialSize() > 600000; });
  // 130 is the usual shell code for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(stopped.ExitCode, 130) << stopped.Out << stopped.Err;
  const std::string last = dltest::Lines(stopped.Out).back();
  EXPECT_EQ(last.rfind("Stopped by Ctrl-C: downloaded ", 0), 0u) << last;
  // The amount already downloaded depends on timing, so the text is checked only before and after
  // it. The total is fixed: 6 << 20 bytes are shown as 6M.
  EXPECT_NE(last.find("M of 6M, 0 of 1 files installed. The next start resumes the partial downloads."),
            std::string::npos)
      << last;
  // The closing line goes to the log as well as to the terminal, and the log then adds one more
  // line with the exit code.
  EXPECT_TRUE(dltest::Contains(Log(), last));
  EXPECT_EQ(Log().back(), "Run ended: stopped by Ctrl-C (exit code 130)");
  const std::uintmax_t kept = partialSize();
  EXPECT_GT(kept, 600000u) << "the partial download is kept";
  EXPECT_TRUE(NothingStarted());

  // Same server and same game folder, but no interrupt this time, so this run finds the partial
  // file the first one kept.
  const testsupport::ProgramResult resumed = RunDownloader(nginx.URL(""));
  EXPECT_EQ(resumed.ExitCode, 0) << resumed.Out << resumed.Err;
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  bool fromItsEnd = false;
  // Four requests are expected: the manifest and the pak in each of the two runs. The first run
  // began without a partial file, so a 206 for the pak belongs to the second.
  for (const std::string& line : nginx.WaitForAccessLog(4))
    if (line.find("GET /distribution/" + pak.Path + " ") != std::string::npos &&
        line.find("\" 206 ") != std::string::npos)
      fromItsEnd = true;
  EXPECT_TRUE(fromItsEnd) << "the second run asked for the rest only";
}

// A connection lost inside one run, unlike the tests that resume the partial file of an earlier
// run. The server's two replies for data.bin are the cut transfer and the remainder, and the
// installed file must be the two joined.
TEST_F(DownloaderEndToEnd, TransferCutOffIsRetriedFromWhereItStopped) {
  testsupport::FaultServer server;
  const ManifestFile data{"data.bin", dltest::Content(300000, 4), ""};
  const std::size_t cut = 120000;
  server.EnqueueFor("/distribution/public.xml", testsupport::Reply::Http(200, "OK", dltest::Manifest({data})));
  // The header promises 300000 bytes but the connection closes after 120000, so the client can
  // tell that the file is incomplete.
  server.EnqueueFor("/distribution/data.bin",
                    testsupport::Reply()
                        .Send(
                            testsupport::HttpHead(200, "OK", {"Content-Length: " + std::to_string(data.Bytes.size())}))
                        .Send(data.Bytes.substr(0, cut))
                        .Close());
  const std::string rest = data.Bytes.substr(cut);
  // The reply for the retry carries "bytes 120000-299999/300000": the last position counts from
  // zero and is therefore one below the size.
  server.EnqueueFor("/distribution/data.bin", testsupport::Reply::Http(206, "Partial Content", rest,
                                                                       {"Content-Range: bytes " + std::to_string(cut) +
                                                                        "-" + std::to_string(data.Bytes.size() - 1) +
                                                                        "/" + std::to_string(data.Bytes.size())}));

  const testsupport::ProgramResult r = RunDownloader(server.URL(""));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out).back(), "Done");
  EXPECT_TRUE(Installed(data.Path) == data.Bytes);
  EXPECT_EQ(Started(1), std::vector<std::string>{Launcher()});

  std::vector<std::string> fileRequests;
  for (const testsupport::RecordedRequest& req : server.Requests())
    if (req.Raw.rfind("GET /distribution/data.bin ", 0) == 0) fileRequests.push_back(req.Raw);
  // An ASSERT, because both entries are read by index below.
  ASSERT_EQ(fileRequests.size(), 2u);
  EXPECT_EQ(fileRequests[0].find("Range:"), std::string::npos) << fileRequests[0];
  // The line end directly after the dash pins an open range, from byte 120000 to the end of the
  // file.
  EXPECT_NE(fileRequests[1].find("Range: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos)
      << fileRequests[1];
}

// With one transfer at a time the files that wait still count in the totals,
// as files at 0 bytes, and one kept connection carries every file.
TEST_F(DownloaderEndToEnd, WaitingFilesCountInTheTotalsAndShareTheConnection) {
  testsupport::FaultServer server;
  std::vector<ManifestFile> files;
  // Three files of 3 MiB make the total of 9M looked for below, and a different seed for each
  // keeps their contents apart.
  for (int i = 0; i < 3; ++i) files.push_back({"f" + std::to_string(i) + ".bin", dltest::Content(3 << 20, 20 + i), ""});
  server.EnqueueFor("/distribution/public.xml", testsupport::Reply::Http(200, "OK", dltest::Manifest(files)));
  const std::string& first = files[0].Bytes;
  // After its first 1 MiB this reply pauses for 2.5 s. That gives the program time to print
  // progress while the other two files are still waiting.
  server.EnqueueFor("/distribution/f0.bin",
                    testsupport::Reply()
                        .Send(testsupport::HttpHead(200, "OK", {"Content-Length: " + std::to_string(first.size())}))
                        .Send(first.substr(0, 1 << 20))
                        .Sleep(2500)
                        .Send(first.substr(1 << 20)));
  for (int i = 1; i < 3; ++i)
    server.EnqueueFor("/distribution/f" + std::to_string(i) + ".bin",
                      testsupport::Reply::Http(200, "OK", files[i].Bytes));
  // With more than one transfer at a time the other files would not wait, and the case would prove
  // nothing.
  extraEnv_["VELMORAN_MAX_TRANSFERS"] = "1";

  const testsupport::ProgramResult r = RunDownloader(server.URL(""));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  for (const ManifestFile& f : files) EXPECT_TRUE(Installed(f.Path) == f.Bytes) << f.Path;
  bool sawTotal = false;
  // If waiting files were left out, the total during the first transfer would be 3M. One progress
  // line with 9M is enough, since the number of such lines varies.
  for (const std::string& line : dltest::Lines(r.Out))
    sawTotal = sawTotal || (line.rfind("Downloaded ", 0) == 0 && line.find(" of 9M.") != std::string::npos);
  EXPECT_TRUE(sawTotal) << "the two waiting files are in the total:\n" << r.Out;
  std::set<int> connections;
  // The manifest's request is left out by the "/f" in the path; only the three files have to share
  // a connection.
  for (const testsupport::RecordedRequest& req : server.Requests())
    if (req.Raw.rfind("GET /distribution/f", 0) == 0) connections.insert(req.Connection);
  EXPECT_EQ(connections.size(), 1u) << "one kept connection for the three files";
}

// The manifest describes the good bytes while the server sends damaged ones, so the download
// itself succeeds and the check afterwards has to refuse the file.
TEST_F(DownloaderEndToEnd, CorruptFileShowsTheErrorOpensTheLauncherAndEnds) {
  testsupport::NginxServer nginx;
  const std::string good = dltest::Content(200000, 5);
  std::string served = good;
  // Flipping bits is certain to change the byte and keeps the length, so the size cannot give the
  // damage away; only the digest can.
  served[1000] ^= 0x55;  // the server holds a damaged copy
  nginx.WriteFile("distribution/game.pak", served);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({{"game.pak", good, ""}}));

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find(kDigestError), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Done"), std::string::npos) << r.Out;
  EXPECT_FALSE(platform::FileExists(game_.Path("game.pak")));
  // The refused download is gone as well, so a later run cannot resume from damaged bytes.
  EXPECT_FALSE(platform::FileExists(Partial("game.pak")));
  EXPECT_EQ(Started(1), std::vector<std::string>{Launcher()});
  const std::vector<std::string> log = Log();
  // Only the end of the message is searched for, as it opens with text this test does not fix.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find(" doesnt match. Restarting the install process") != std::string::npos;
  }));
}

// Here the server's copy is good and the damage lies in the partial file on disk. Resuming appends
// correct bytes to a wrong beginning, so the finished file fails its digest check and must not be
// installed.
TEST_F(DownloaderEndToEnd, CorruptResumedDownloadOpensTheLauncherAndEndsOnTheError) {
  testsupport::NginxServer nginx;
  const std::string good = dltest::Content(3 << 20, 9);
  nginx.WriteFile("distribution/game.pak", good);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({{"game.pak", good, ""}}));
  std::string partial = good.substr(0, 1 << 20);
  partial[10] ^= 0x01;  // the earlier run left a damaged beginning
  game_.Write("download/game.pak.download", partial);

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find(kDigestError), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Done"), std::string::npos) << r.Out;
  EXPECT_FALSE(platform::FileExists(game_.Path("game.pak")));
  EXPECT_EQ(Started(1), std::vector<std::string>{Launcher()});
  const std::vector<std::string> access = nginx.WaitForAccessLog(2);
  // The first request is the manifest, the second the pak. The range "bytes=1048576-" proves that
  // the run did resume; a fresh download would have hidden the damaged beginning.
  EXPECT_NE(access[1].find("\"bytes=" + std::to_string(1 << 20) + "-\""), std::string::npos) << access[1];
}

TEST_F(DownloaderEndToEnd, ManifestWithoutPackagesIsFetchedFiveTimesThenShown) {
  testsupport::NginxServer nginx;
  // Well-formed XML that lacks the packages element, so the fetch works and the failure lies in
  // the content alone.
  nginx.WriteFile("distribution/public.xml",
                  "<?xml version=\"1.0\"?><distribution><servers><s address=\"http://127.0.0.1:1/\"/></servers>"
                  "</distribution>");

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::vector<std::string> out = dltest::Lines(r.Out);
  // The program prints this line once for each attempt, while the error appears a single time,
  // after the last one.
  EXPECT_EQ(Count(out, "Downloading versions"), 5) << r.Out;
  EXPECT_EQ(Count(out, kInvalidData), 1) << r.Out;
  EXPECT_EQ(out.back(), kInvalidData);

  const std::vector<std::string> access = nginx.WaitForAccessLog(5);
  ASSERT_EQ(access.size(), 5u);
  // Every retry asks for the same address.
  auto target = [](const std::string& line) { return line.substr(line.find('"')); };
  for (const std::string& line : access) {
    EXPECT_NE(line.find("GET /distribution/public.xml?rnd="), std::string::npos) << line;
    // The part compared starts at the first quote, which drops the time stamp before it. What
    // remains includes the request with its rnd value, so the value has to stay the same over the
    // retries.
    EXPECT_EQ(target(line), target(access[0]));
  }
  EXPECT_TRUE(NothingStarted());
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  // The log holds the error as shown to the user, followed by the line that closes the run.
  EXPECT_EQ(log[log.size() - 2], kInvalidData);
  EXPECT_EQ(log.back(), std::string("Run ended on the error: ") + kInvalidData + " (exit code 1)");
}

// With the pak in place and matching the manifest, the run goes straight to the game instead of
// the launcher.
TEST_F(DownloaderEndToEnd, NothingToFetchStartsTheGame) {
  testsupport::NginxServer nginx;
  ServeABuildAlreadyInstalled(nginx);

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The output is compared as a whole, so a progress line or a "Done" would fail the test.
  EXPECT_EQ(dltest::Lines(r.Out), (std::vector<std::string>{"Downloading versions", "Downloading data ..."}));
  EXPECT_EQ(Started(1), std::vector<std::string>{Game()});
  // The old partial file goes together with its folder, although it belongs to no file of the
  // manifest.
  EXPECT_FALSE(platform::DirectoryExists(game_.Path("download")));
  // One request, the manifest; the pak was checked on disk.
  EXPECT_EQ(nginx.WaitForAccessLog(1).size(), 1u);
}

// The same starting point as the case before, with /debug: the run says what it would do, starts
// neither stub and leaves the old partial file where it is.
TEST_F(DownloaderEndToEnd, NothingToFetchUnderDebugOnlyReports) {
  testsupport::NginxServer nginx;
  ServeABuildAlreadyInstalled(nginx);

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""), {"/debug"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(dltest::Lines(r.Out), (std::vector<std::string>{"Downloading versions", "Downloading data ...",
                                                            "Files were downloaded. Should start game"}));
  EXPECT_TRUE(NothingStarted());
  EXPECT_TRUE(platform::FileExists(game_.Path("download/leftover.bin.download")));
}

TEST_F(DownloaderEndToEnd, NoServerIsAnErrorWithData) {
  // A port nothing listens on: the fetch fails without an error of its own and
  // leaves no manifest to read.
  const testsupport::ProgramResult r = RunDownloader("http://127.0.0.1:1");
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  // "Downloading versions" stands here once, so a refused connection is not tried five times as a
  // manifest without packages is. The message names the address and the reason.
  EXPECT_EQ(dltest::Lines(r.Out),
            (std::vector<std::string>{"Downloading versions", "Downloading data ...",
                                      "Error with data. Cannot connect to 127.0.0.1:1: Connection refused"}));
  EXPECT_TRUE(NothingStarted());
}

}  // namespace

// Two downloaders on one game folder (a double click): the second waits for
// the first one's update, then its own check finds nothing left to do. Both
// end well and the files are whole.
TEST_F(DownloaderEndToEnd, ASecondDownloaderWaitsForTheFirstAndFindsNothingLeft) {
  testsupport::NginxServer nginx;
  const ManifestFile pak{"Velmoran/game.pak", dltest::Content(2 << 20, 7), ""};
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));

  // The first one slowed down (1 MiB a second), so the second starts while it runs.
  testsupport::ProgramResult first;
  // The thread writes into first, so first may be read only after the join. Both runs go through
  // RunToEnd and share one game folder, which is what makes them compete.
  std::thread firstRun([&] { first = RunToEnd(Request(nginx.URL(""), {"/limit=1024"})); });
  // The partial file shows that the first run is already downloading; starting the second before
  // that could let it go first. The wait gives up after about 10 s.
  for (int i = 0; i < 1000 && !platform::FileExists(Partial(pak.Path)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const testsupport::ProgramResult second = RunToEnd(Request(nginx.URL("")));
  firstRun.join();

  EXPECT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  EXPECT_EQ(dltest::Lines(first.Out).back(), "Done") << first.Out;
  EXPECT_EQ(second.ExitCode, 0) << second.Out << second.Err;
  // The complete output of the second run: it waits, then checks, and fetches nothing, so it
  // prints no progress and no "Done".
  EXPECT_EQ(dltest::Lines(second.Out), (std::vector<std::string>{"Waiting for the other update of this game to finish",
                                                                 "Downloading versions", "Downloading data ..."}));
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  // The file was fetched once: the second program found it in place.
  EXPECT_EQ(nginx.WaitForAccessLog(3).size(), 3u);
}

// A folder of the game swapped for a link to somewhere else before the run:
// nothing is written through it, the run ends on an error naming the link,
// never on "Done", and nothing is started.
TEST_F(DownloaderEndToEnd, ALinkBelowTheGameFolderEndsTheRunOnAnErrorNamingIt) {
  testsupport::NginxServer nginx;
  // One file lies below the link and one beside it, so the run has work that the link does not
  // touch and must still end on the error.
  const std::vector<ManifestFile> files{{"Velmoran/game.pak", dltest::Content(5000, 8), ""},
                                        {"readme.txt", "hello", ""}};
  for (const ManifestFile& f : files) nginx.WriteFile("distribution/" + f.Path, f.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest(files));
  testsupport::TempDir outside;
  // The same name as the file to install: if the link were followed, the download would replace
  // this content.
  outside.Write("game.pak", "outside");
  std::filesystem::create_directory_symlink(outside.Path(), game_.Path("Velmoran"));

  const testsupport::ProgramResult r = RunDownloader(nginx.URL(""));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::vector<std::string> out = dltest::Lines(r.Out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), "Done"), 0) << r.Out;
  // The closing quote directly after the path makes sure that the link itself is named and not a
  // file below it.
  EXPECT_NE(out.back().find(game_.Path("Velmoran") + "\""), std::string::npos) << r.Out;
  EXPECT_NE(out.back().find("link"), std::string::npos) << r.Out;
  EXPECT_EQ(outside.Read("game.pak"), "outside");
  // Counts the entries of the outside folder. Exactly one means that nothing was added beside
  // game.pak, such as a folder or a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.Path()), std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(NothingStarted());
}
