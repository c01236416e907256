// The Linux shell (xdg-open, pkexec, detached spawn of a script); Windows uses
// ShellExecute.
#ifndef _WIN32

#include "platform/Shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using platform::ShellVerb;
using testsupport::ReadFileBytes;
using testsupport::ScopedCurrentDirectory;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using Args = std::vector<std::string>;

// Checks first how a name and a verb become an argument list, then starts real scripts through the
// shell object. Bare names resolve against the current folder, so tests that use them switch to a
// temporary one first. Execute does not wait for the program: a script writes its output and then
// creates a second file ending in .done, which WaitForFile polls for before it reads.
TEST(ShellCommandLine, WhatIsStarted) {
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  // Asked of the platform and not taken from dir, because the two spellings can differ when the
  // temporary folder is reached through a symbolic link.
  const std::string here = platform::CurrentDirectory();
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv root("VELMORAN_DISTRIBUTION_ROOT", "http://127.0.0.1:9");
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

  EXPECT_EQ(platform::ShellCommandLine("http://www.velmoran.com/install", ShellVerb::Open, true),
            (Args{"xdg-open", "http://www.velmoran.com/install"}));
  // The scheme is recognised in any case, and the address is passed on unchanged.
  EXPECT_EQ(platform::ShellCommandLine("HTTPS://x", ShellVerb::Open, false), (Args{"xdg-open", "HTTPS://x"}));
  EXPECT_EQ(platform::ShellCommandLine("go", ShellVerb::Open, false), (Args{here + "/go"}));
  EXPECT_EQ(platform::ShellCommandLine("/opt/game/go", ShellVerb::Open, true), (Args{"/opt/game/go"}));
  // Shell characters have no meaning here: the text stays one argument, a file name in the current
  // folder.
  EXPECT_EQ(platform::ShellCommandLine("; rm -rf x", ShellVerb::Open, true), (Args{here + "/; rm -rf x"}));
  EXPECT_EQ(platform::ShellCommandLine("VelmoranDownloader", ShellVerb::RunAs, true),
            (Args{here + "/VelmoranDownloader"}));

  // With false as the last argument RunAs goes through pkexec, which resets the environment and
  // working folder; env puts both back before it runs the program.
  const Args elevated = platform::ShellCommandLine("VelmoranDownloader", ShellVerb::RunAs, false);
  ASSERT_GE(elevated.size(), 4u);
  EXPECT_EQ(elevated[0], "pkexec");
  EXPECT_EQ(elevated[1], "/usr/bin/env");
  EXPECT_EQ(elevated[2], "--chdir=" + here);
  EXPECT_EQ(elevated.back(), here + "/VelmoranDownloader");
  // Drops pkexec, env and --chdir in front and the program at the end, which leaves the variables
  // handed on. The size check above keeps this range valid.
  const Args passed(elevated.begin() + 3, elevated.end() - 1);
  EXPECT_NE(std::find(passed.begin(), passed.end(), "DISPLAY=:7"), passed.end());
  EXPECT_NE(std::find(passed.begin(), passed.end(), "VELMORAN_DISTRIBUTION_ROOT=http://127.0.0.1:9"), passed.end());
  // env takes its first operand without '=' as the program to run, so an entry lacking one would
  // be started instead.
  for (const std::string& p : passed) EXPECT_NE(p.find('='), std::string::npos) << p;

  // env would read a path containing '=' as an assignment, so such a program is given to pkexec
  // directly.
  EXPECT_EQ(platform::ShellCommandLine("/a=b/VelmoranDownloader", ShellVerb::RunAs, false),
            (Args{"pkexec", "/a=b/VelmoranDownloader"}));
  EXPECT_EQ(platform::ShellCommandLine("", ShellVerb::Open, true), Args{});
}

// Waits (bounded) for a file a started program writes.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    // Waiting for the output file itself could catch it half written; the marker is created after
    // it is complete.
    if (std::filesystem::exists(path + ".done")) return ReadFileBytes(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(timed out)";
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(PosixShell, StartsAProgramDetachedInTheCurrentFolder) {
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  // Prints the working folder, whether the script leads its own session (field 6 of its stat entry
  // equals its process id), where standard input points, and the argument count.
  WriteScript(dir, "go",
              "out=\"$(pwd)/out\"\n"
              "{ echo \"$(pwd)\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo session-leader;"
              "  readlink /proc/$$/fd/0; echo \"$#\"; } > \"$out\"\n"
              "touch \"$out.done\"\n");
  ASSERT_TRUE(platform::TheShell().Execute("go", ShellVerb::Open));
  EXPECT_EQ(WaitForFile(dir / "out"), platform::CurrentDirectory() + "\nsession-leader\n/dev/null\n0\n");
}

TEST(PosixShell, NothingToStartIsAFailureAndNoCommand) {
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  dir.Write("notes.txt", "not a program");
  EXPECT_FALSE(platform::TheShell().Execute("missing", ShellVerb::Open));
  EXPECT_FALSE(platform::TheShell().Execute("notes.txt", ShellVerb::Open));
  EXPECT_FALSE(platform::TheShell().Execute("x; touch pwned", ShellVerb::Open));
  EXPECT_FALSE(platform::TheShell().Execute("$(touch pwned)", ShellVerb::RunAs));
  EXPECT_FALSE(platform::TheShell().Execute("", ShellVerb::Open));
  // Gives a command started by mistake time to create the file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(PosixShell, WebAddressesGoToXdgOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  // Takes the place of the real xdg-open and prints a bar after each argument, so an address split
  // at its blank would show two bars.
  WriteScript(dir, "bin/xdg-open",
              "printf '%s|' \"$@\" > \"" + dir / "out" + "\"\ntouch \"" + dir / "out.done" + "\"\n");
  const char* path = std::getenv("PATH");
  // The old PATH stays behind the new folder because the script still needs to find touch.
  ScopedEnv env("PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(platform::TheShell().Execute("http://127.0.0.1/a b?c=1&d=$(x)", ShellVerb::Open));
  EXPECT_EQ(WaitForFile(dir / "out"), "http://127.0.0.1/a b?c=1&d=$(x)|");
}

TEST(PosixShell, RunAsInAWritableFolderStartsDirectly) {
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  WriteScript(dir, "VelmoranDownloader", "echo started > out\ntouch out.done\n");
  // In a folder that is not writable RunAs would turn to pkexec, so this is settled before
  // starting.
  ASSERT_EQ(::access(".", W_OK), 0);
  ASSERT_TRUE(platform::TheShell().Execute("VelmoranDownloader", ShellVerb::RunAs));
  EXPECT_EQ(WaitForFile(dir / "out"), "started\n");
}

}  // namespace

#endif  // _WIN32
