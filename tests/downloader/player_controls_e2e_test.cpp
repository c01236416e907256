// The player's controls end to end: VelmoranDownloader in terminal mode against
// nginx on 127.0.0.1 — the speed limit, a pause by a stop of the terminal job
// (no connection is held while stopped; a continue finishes, a kill leaves a
// partial file the next start resumes), and the disk-space check on a small
// tmpfs before and during the download.
//
// Has a main() of its own: as root, a private mount namespace for the tmpfs
// (made before any thread exists); without one the disk cases are skipped.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/downloader/DownloaderProgramTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

#ifndef VELMORAN_DOWNLOADER_PROGRAM
#error "VELMORAN_DOWNLOADER_PROGRAM must name the program under test"
#endif

namespace {

namespace fs = std::filesystem;
using dltest::ManifestFile;

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The process's state letter from /proc (R, S, T...).
char ProcessState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

int OpenSockets(int pid) {
  int sockets = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (target.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

class PlayerControlsEndToEnd : public dltest::DownloaderProgramTest {
 protected:
  testsupport::ProgramResult RunDownloader(const std::string& root, const std::vector<std::string>& args = {},
                                           std::function<void(int)> whileRunning = nullptr) {
    testsupport::ProgramRequest request = Request(root, args);
    request.WhileRunning = std::move(whileRunning);
    return RunToEnd(request);
  }

  // nginx at 1 MB/s a connection: slow enough to act while a transfer runs.
  static testsupport::NginxServer::Options SlowServer() {
    testsupport::NginxServer::Options slow;
    slow.ServerConfig = "limit_rate 1m;";
    return slow;
  }
  // Serves a build of one pak, "Velmoran/big.pak", of `size` bytes; returns it.
  static ManifestFile ServeOnePak(testsupport::NginxServer& nginx, std::size_t size, unsigned seed) {
    const ManifestFile pak{"Velmoran/big.pak", dltest::Content(size, seed), ""};
    nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
    nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));
    return pak;
  }
};

// All transfers together keep to the limit. The bounds leave room for a loaded
// machine: the whole run may be slow, but never faster than the limit allows
// (at most 1.25 times the limit, i.e. at least 0.8 of the limited time).
TEST_F(PlayerControlsEndToEnd, SpeedLimitHoldsForAllTransfersTogether) {
  WriteStubs();
  testsupport::NginxServer nginx;
  const std::vector<ManifestFile> files = {{"Velmoran/a.pak", dltest::Content(3 << 20, 1), ""},
                                           {"Velmoran/b.pak", dltest::Content(3 << 20, 2), ""},
                                           {"Velmoran/c.pak", dltest::Content(2 << 20, 3), ""}};
  for (const auto& f : files) nginx.WriteFile("distribution/" + f.Path, f.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest(files));

  const std::int64_t limitKBps = 2048;
  const auto start = std::chrono::steady_clock::now();
  const testsupport::ProgramResult result = RunDownloader(nginx.URL(""), {"/limit=" + std::to_string(limitKBps)});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  for (const auto& f : files) EXPECT_TRUE(Installed(f.Path) == f.Bytes) << f.Path;
  const double bytes = 8 << 20;
  const double limitedSeconds = bytes / static_cast<double>(limitKBps * 1024);
  EXPECT_GE(seconds, 0.8 * limitedSeconds) << "8 MiB at " << limitKBps << " KB/s took " << seconds << " s";
}

// Ctrl-Z (SIGTSTP) pauses the transfers before the process stops: stopped, it
// holds no connection. Then either fg (SIGCONT) finishes the update, or the
// player ends the stopped program and the next start resumes the partial file.
TEST_F(PlayerControlsEndToEnd, StopOfTheTerminalJobPausesAndTheDownloadResumes) {
  const struct {
    const char* name;
    int afterStop;  // SIGCONT or SIGKILL
  } cases[] = {{"continued", SIGCONT}, {"ended while stopped", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_.Path("download"));
    fs::remove_all(game_.Path("Velmoran"));
    WriteStubs();
    testsupport::NginxServer nginx(SlowServer());
    const ManifestFile pak = ServeOnePak(nginx, 6 << 20, 9);
    const std::string partial = Partial(pak.Path);

    enum { kRunning, kStopSent, kDone } phase = kRunning;
    int socketsWhileStopped = -1;
    std::uintmax_t sizeAtStop = 0;
    std::chrono::steady_clock::time_point stopSent;
    const testsupport::ProgramResult first = RunDownloader(nginx.URL(""), {}, [&](int pid) {
      if (phase == kRunning && SizeOf(partial) > 500000) {
        ::kill(pid, SIGTSTP);
        stopSent = std::chrono::steady_clock::now();
        phase = kStopSent;
      } else if (phase == kStopSent && ProcessState(pid) == 'T') {
        socketsWhileStopped = OpenSockets(pid);
        sizeAtStop = SizeOf(partial);
        ::kill(pid, c.afterStop);
        phase = kDone;
      } else if (phase == kStopSent && std::chrono::steady_clock::now() - stopSent > std::chrono::seconds(20)) {
        ::kill(pid, SIGKILL);  // never stopped: the case fails below
        phase = kDone;
      }
    });
    EXPECT_EQ(phase, kDone);
    EXPECT_EQ(socketsWhileStopped, 0) << "a paused download holds no connection";
    EXPECT_GT(sizeAtStop, 500000u);
    EXPECT_TRUE(dltest::Contains(Log(), "Paused by the player"));

    if (c.afterStop == SIGCONT) {
      EXPECT_EQ(first.ExitCode, 0) << first.Out << first.Err;
      EXPECT_TRUE(dltest::Contains(Log(), "Resumed by the player"));
    } else {
      EXPECT_GE(SizeOf(partial), sizeAtStop) << "the partial file stays";
      const testsupport::ProgramResult second = RunDownloader(nginx.URL(""));
      EXPECT_EQ(second.ExitCode, 0) << second.Out << second.Err;
      bool resumed = false;
      for (const std::string& line : nginx.WaitForAccessLog(4))
        if (line.find("GET /distribution/" + pak.Path + " ") != std::string::npos &&
            line.find("\" 206 ") != std::string::npos)
          resumed = true;
      EXPECT_TRUE(resumed) << "the next start asked for the rest only";
    }
    EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  }
}

// The `p` key on a terminal: the downloader runs on a pseudo-terminal as its
// input and output; one `p` holds the transfers (the partial file stops
// growing), the next lets them go on to the end.
TEST_F(PlayerControlsEndToEnd, PKeyOnATerminalPausesAndResumes) {
  WriteStubs();
  testsupport::NginxServer nginx(SlowServer());
  const ManifestFile pak = ServeOnePak(nginx, 5 << 20, 12);
  const std::string partial = Partial(pak.Path);

  const std::vector<std::string> env = {"VELMORAN_UI=terminal",
                                        "VELMORAN_DISTRIBUTION_ROOT=" + nginx.URL(""),
                                        "LOCALAPPDATA=" + appData_.Path(),
                                        "XDG_CONFIG_HOME=" + appData_.Path("config"),
                                        "PATH=/usr/bin:/bin",
                                        "TERM=dumb"};
  std::vector<char*> envp;
  std::vector<std::string> envCopy = env;
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELMORAN_DOWNLOADER_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  const std::string folder = game_.Path();

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  std::string out;
  // Reads what the program writes until `until` holds or the time runs out.
  auto readUntil = [&](const std::function<bool()>& until, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < end) {
      pollfd in{terminal, POLLIN, 0};
      if (::poll(&in, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return until();
  };
  const auto never = [] { return false; };

  EXPECT_TRUE(readUntil([&] { return SizeOf(partial) > 500000; }, std::chrono::seconds(30)));
  ASSERT_EQ(::write(terminal, "p", 1), 1);
  EXPECT_TRUE(readUntil([&] { return out.find("Paused.") != std::string::npos; }, std::chrono::seconds(10))) << out;
  readUntil(never, std::chrono::milliseconds(300));  // a piece on its way may still land
  const std::uintmax_t held = SizeOf(partial);
  readUntil(never, std::chrono::milliseconds(1500));
  EXPECT_EQ(SizeOf(partial), held) << "the file grew while paused";
  ASSERT_EQ(::write(terminal, "p", 1), 1);
  readUntil([&] { return out.find("Done") != std::string::npos; }, std::chrono::seconds(60));
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    readUntil(never, std::chrono::milliseconds(50));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_TRUE(Installed(pak.Path) == pak.Bytes);
  EXPECT_TRUE(dltest::Contains(Log(), "Paused by the player"));
  EXPECT_TRUE(dltest::Contains(Log(), "Resumed by the player"));
}

using testsupport::SmallDisk;

TEST_F(PlayerControlsEndToEnd, TooLittleDiskSpaceStartsNothing) {
  if (!SmallDisk::Possible()) GTEST_SKIP() << "needs root and a mount namespace of its own (tmpfs)";
  SmallDisk disk(game_.Path(), "16m");
  WriteStubs();
  testsupport::NginxServer nginx;
  const ManifestFile pak{"Velmoran/big.pak", dltest::Content(6 << 20, 4), ""};
  nginx.WriteFile("distribution/" + pak.Path, pak.Bytes);
  nginx.WriteFile("distribution/public.xml", dltest::Manifest({pak}));

  const testsupport::ProgramResult result = RunDownloader(nginx.URL(""));
  EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
  const std::string last = dltest::Lines(result.Out).back();
  // 6 MiB and the margin of 32 MiB; the stubs take a few blocks of the 16 MiB.
  EXPECT_EQ(last.rfind("Not enough disk space: 38 MB needed, 15 MB free on " + game_.Path(), 0), 0u) << last;
  for (const std::string& line : nginx.AccessLog())
    EXPECT_EQ(line.find(pak.Path), std::string::npos) << "no transfer starts: " << line;
  EXPECT_FALSE(fs::exists(Partial(pak.Path)));
  EXPECT_EQ(testsupport::ReadFileBytes(game_.Path("started.txt")), "");
}

// Room enough at the check, then something else fills the disk: the run ends
// on the room the update needs and the system's words, with no digest restart.
TEST_F(PlayerControlsEndToEnd, DiskThatFillsDuringTheDownloadEndsWithTheRoomNeeded) {
  if (!SmallDisk::Possible()) GTEST_SKIP() << "needs root and a mount namespace of its own (tmpfs)";
  SmallDisk disk(game_.Path(), "48m");
  WriteStubs();
  testsupport::NginxServer nginx(SlowServer());
  const ManifestFile pak = ServeOnePak(nginx, 10 << 20, 6);

  bool filled = false;
  const testsupport::ProgramResult result = RunDownloader(nginx.URL(""), {}, [&](int) {
    if (filled || SizeOf(Partial(pak.Path)) < 200000) return;
    std::FILE* filler = std::fopen(game_.Path("filler.bin").c_str(), "wb");
    const std::string block(64 * 1024, 'f');
    while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    if (filler) std::fclose(filler);
    filled = true;
  });
  ASSERT_TRUE(filled);
  EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
  const std::string out = result.Out;
  const auto at = out.find("Not enough disk space: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("There is not enough space on the disk", at), std::string::npos) << out;
  EXPECT_EQ(out.find("Please restart the installer"), std::string::npos) << "not a digest error: " << out;
  EXPECT_EQ(testsupport::ReadFileBytes(game_.Path("started.txt")), "");
}

}  // namespace

int main(int argc, char** argv) {
  SmallDisk::EnterPrivateMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
