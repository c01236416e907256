// The terminal's side of the platform on POSIX: Ctrl-C handed to a handler
// instead of ending the program, a program started attached and waited for,
// and listing video controllers on a machine without one.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/Environment.h"
#include "platform/Hardware.h"
#include "platform/Shell.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedCurrentDirectory;
using testsupport::TempDir;

template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Interrupts, SigintAndSigtermRunTheHandlerAndTheProgramGoesOn) {
  std::atomic<int> calls{0};
  platform::SetInterruptHandler([&calls] { ++calls; });
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  platform::SetInterruptHandler(nullptr);  // ignored from now on
  ASSERT_EQ(::raise(SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 2);
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(AttachedPrograms, TheirExitCodeAndAnInterruptHandedOn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds an asynchronous signal back until the thread it lands
  // on reaches one of its own checkpoints; a thread blocked in waitpid never
  // does, so the interrupt to hand on never arrives under it.
  GTEST_SKIP() << "signals are held back by ThreadSanitizer while waitpid blocks";
#endif
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  struct Case {
    const char* row;
    const char* body;
    bool interrupt;
    int exitCode;
  } cases[] = {
      {"its own exit code", "exit 7\n", false, 7},
      {"ended by a signal", "kill -TERM $$\n", false, 128 + SIGTERM},
      {"an interrupt of the waiting program reaches it", "trap 'exit 42' INT\nwhile :; do sleep 0.05; done\n", true,
       42},
  };
  for (const Case& c : cases) {
    const std::string program = Script(dir, "program", c.body);
    const platform::Shell::Started started = platform::TheShell().Start(program, platform::ShellVerb::RunAs, true);
    ASSERT_TRUE(started.Ok) << c.row << ": " << started.Error;
    ASSERT_NE(started.Process, 0) << c.row;
    std::thread interrupter;
    if (c.interrupt) {
      interrupter = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
      });
    }
    EXPECT_EQ(platform::TheShell().WaitForProgram(started.Process), c.exitCode) << c.row;
    if (interrupter.joinable()) interrupter.join();
  }
}

TEST(AttachedPrograms, AMissingProgramIsAFailureWithAReason) {
  TempDir dir;
  ScopedCurrentDirectory cwd(dir.Path());
  const platform::Shell::Started started = platform::TheShell().Start("NoSuchProgram", platform::ShellVerb::Open, true);
  EXPECT_FALSE(started.Ok);
  EXPECT_NE(started.Error.find("NoSuchProgram"), std::string::npos) << started.Error;
}

TEST(ElevationMissing, SaysWhatIsMissingAndWhatToDo) {
  const std::string text = platform::ElevationMissingText("/opt/games/Velmoran");
  for (const char* part : {"\"/opt/games/Velmoran\" is not writable", "pkexec", "apt install pkexec", "chown"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
}

// Where the PCI bus can be read, a machine without a display controller (a
// server, a container) lists none instead of failing.
TEST(VideoControllers, AReadableBusNeverFails) {
  if (!std::filesystem::exists("/sys/bus/pci/devices")) GTEST_SKIP() << "no PCI bus to read here";
  EXPECT_NO_THROW(platform::VideoControllerNames());
}

}  // namespace

#endif  // _WIN32
