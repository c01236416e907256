// Peak memory of the two programs against servers that never stop sending:
// a reply body without length that never ends, "100 Continue" replies without
// end, blank lines without end in place of a status line. Each program must
// stay under 64 MiB of resident memory however long such a server keeps it
// busy; the launcher tries again every 2 s, so its run is cut off after a few
// attempts (the memory freed between attempts is part of what is measured:
// what one attempt leaves behind must not add up over the next ones).
//
// The programs run for real in terminal mode in a temporary game folder, every
// per-user folder pointing into a temporary one, against the fault server on
// 127.0.0.1; the peak is the kernel's count for the ended process (wait4).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FaultServer.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

constexpr long kLimitKiB = 64 * 1024;

struct Ended {
  long PeakKiB = 0;
  bool CutOff = false;  // still running at the end of its time
};

// Runs the program in `folder` with the environment changes (an empty value
// removes the variable), stops it after `limit`, and reports its peak memory.
Ended RunMeasured(const std::string& program, const std::string& folder,
                  const std::map<std::string, std::string>& changes, std::chrono::seconds limit) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value.empty())
      env.erase(name);
    else
      env[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  const std::string output = folder + "/../output.txt";

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  Ended ended;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ended.CutOff = true;
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ended.PeakKiB = usage.ru_maxrss;
  return ended;
}

struct Case {
  const char* Name;
  const char* Program;
  testsupport::Reply (*Make)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

testsupport::Reply EndlessBodyWithoutLength() {
  return testsupport::Reply().Send(testsupport::HttpHead(200, "OK")).SendForever(std::string(65536, 'x'));
}
testsupport::Reply EndlessInterimReplies() { return testsupport::Reply().SendForever("HTTP/1.1 100 Continue\r\n\r\n"); }
testsupport::Reply EndlessBlankLines() {
  std::string blank;
  for (int i = 0; i < 4096; ++i) blank += "\r\n";
  return testsupport::Reply().SendForever(blank);
}

const Case kCases[] = {
    {"LauncherEndlessBody", "VelmoranLauncher", EndlessBodyWithoutLength},
    {"LauncherEndlessInterim", "VelmoranLauncher", EndlessInterimReplies},
    {"LauncherEndlessBlankLines", "VelmoranLauncher", EndlessBlankLines},
    {"DownloaderEndlessBody", "VelmoranDownloader", EndlessBodyWithoutLength},
    {"DownloaderEndlessInterim", "VelmoranDownloader", EndlessInterimReplies},
    {"DownloaderEndlessBlankLines", "VelmoranDownloader", EndlessBlankLines},
};

class MemoryBound : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryBound, PeakStaysUnder64MiB) {
  const Case& c = GetParam();
  testsupport::FaultServer server;
  server.SetDefault(c.Make());
  testsupport::TempDir home;
  home.Write("game/.keep", "");
  const std::string root = server.URL("");
  const std::string program = std::string(VELMORAN_PROGRAM_DIR) + "/" + c.Program;
  // Enough for the launcher's rating request and several manifest attempts;
  // the downloader ends on its own after its one manifest fetch.
  const Ended ended = RunMeasured(program, home.Path("game"),
                                  {{"VELMORAN_UI", "terminal"},
                                   {"VELMORAN_ANSWER", "yes"},
                                   {"VELMORAN_DISTRIBUTION_ROOT", root},
                                   {"VELMORAN_VENDOR_ROOT", root},
                                   {"VELMORAN_MANIFEST_KEYS", ""},
                                   {"LOCALAPPDATA", home.Path("localappdata")},
                                   {"XDG_CONFIG_HOME", home.Path("config")},
                                   {"XDG_DATA_HOME", home.Path("data")},
                                   {"HOME", home.Path()},
                                   {"DISPLAY", ""},
                                   {"WAYLAND_DISPLAY", ""}},
                                  std::chrono::seconds(14));
  EXPECT_GT(server.Requests().size(), 0u);
  EXPECT_LT(ended.PeakKiB, kLimitKiB) << c.Program << " peaked at " << ended.PeakKiB / 1024 << " MiB after "
                                      << server.Requests().size() << " requests";
}

INSTANTIATE_TEST_SUITE_P(Servers, MemoryBound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

}  // namespace
