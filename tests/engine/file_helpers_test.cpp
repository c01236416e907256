/*
 * Checks the engine's file helpers on real files in temporary folders: download paths, sizes,
 * SHA-1 with its log lines and failures, deletion and the start of the game. The fixture points
 * LOCALAPPDATA at a temporary folder, so a test can read back the log and compare whole messages.
 * Tests that use relative paths first make their folder the current directory. The game tests set
 * the command line and create the doubles before they call startGame, then look at what the
 * doubles recorded. The last two tests use no fixture and cover install outcomes and the default
 * application object.
 */
#include "engine/FileHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "engine/EngineState.h"
#include "engine/InstallOutcome.h"
#include "engine/Log.h"
#include "platform/FileSystem.h"
#include "sha/SHA.h"
#include "tests/engine/ProgramLogTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeApp.h"
#include "tests/support/doubles/FakeShell.h"

#ifdef _WIN32
// Last: its macros (WM_USER, DeleteFile...) would rename the names above.
#include <windows.h>
#endif

namespace {

using doubles::FakeApp;
using doubles::FakeShell;
using platform::ShellVerb;
using testsupport::ReadFileBytes;
using testsupport::ScopedCurrentDirectory;
using testsupport::ScopedEnv;
using testsupport::TempDir;

class FileHelpersTest : public enginetest::ProgramLogTest {
 protected:
  FileHelpersTest() : ProgramLogTest("VelmoranDownloader") {}

  // The log's messages without their stamps.
  std::vector<std::string> LogMessages() {
    const std::string bytes = ReadFileBytes(logs / "Velmoran/Saved/logs/VelmoranDownloader.log");
    std::vector<std::string> messages;
    // Relies on each line ending in "\r\n" and starting with a stamp of 22 characters. A first
    // line whose "\r\n" is at 30 gives the 8 characters from 22 on, and the next line starts at
    // 32.
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t end = bytes.find("\r\n", start);
      messages.push_back(bytes.substr(start + 22, end - start - 22));
      start = end + 2;
    }
    return messages;
  }

  // getFileSHA1 returns upper-case digits while sha::SHA1Hex and the log use lower case, so
  // expected values pass through here. The cast to unsigned char matters because toupper is
  // undefined for negative values.
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // Must stay above localAppData: members are initialised in the order of declaration, and the
  // variable takes its value from logs.Path().
  TempDir logs;
  ScopedEnv localAppData{"LOCALAPPDATA", logs.Path()};
  TempDir dir;
};

TEST_F(FileHelpersTest, DownloadFileStaysBelowTheDownloadFolder) {
  ScopedCurrentDirectory cwd(dir.Path());
  // Read after the change of directory, and not taken from dir.Path(), because the system may
  // spell the same folder differently, for example behind a symbolic link.
  const std::string here = platform::CurrentDirectory();
  struct Case {
    std::string name, path;
  } cases[] = {
      {"a.pak", here + "/download/a.pak.download"},
      {"Velmoran\\Content\\Paks\\a.pak", here + "/download/Velmoran/Content/Paks/a.pak.download"},
      {"Velmoran/Binaries/x.dll", here + "/download/Velmoran/Binaries/x.dll.download"},
      {".\\a\\.\\b.pak", here + "/download/a/b.pak.download"},
      {"a\\..\\b.pak", here + "/download/b.pak.download"},
  };
  // The table is written with "/" and converted here, so one set of rows serves every platform.
  // The names themselves may use either separator, and "." and ".." are resolved before
  // ".download" is added.
  for (const Case& c : cases) EXPECT_EQ(engine::getDownloadFile(c.name), platform::ToNativePath(c.path)) << c.name;
}

TEST_F(FileHelpersTest, GetFileSize) {
  dir.Write("a.pak", "12345");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(engine::GetFileSize(dir / "a.pak"), 5);
  // A pattern is accepted as well; a.pak is its only match here, hence 5.
  EXPECT_EQ(engine::GetFileSize(dir / "*.pak"), 5);
  // A folder counts as found with 0 bytes; -1 is the answer for a missing or empty name, so
  // callers must not take 0 for missing.
  EXPECT_EQ(engine::GetFileSize(dir / "folder"), 0);
  EXPECT_EQ(engine::GetFileSize(dir / "missing"), -1);
  EXPECT_EQ(engine::GetFileSize(""), -1);
}

TEST_F(FileHelpersTest, Sha1OfFilesOfTheSizesThatMatter) {
  std::mt19937 rng(3);
  // 55 bytes is the longest input whose SHA-1 padding still fits one 64-byte block (55 + 1 + 8 =
  // 64), and 64 needs a second one. 16383 to 16385 end just before, on and just after a power of
  // two, where reading in pieces is easily off by one.
  for (std::size_t size : {0u, 1u, 55u, 64u, 16383u, 16384u, 16385u, 32768u, 100000u}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string file = dir.Write("f" + std::to_string(size), bytes);
    EXPECT_EQ(engine::getFileSHA1(file), Upper(sha::SHA1Hex(bytes))) << size;
  }
  // An empty file has a real digest, unlike a missing one, which gives an empty string. This call
  // comes last, so its two lines are the last two in the log below.
  EXPECT_EQ(engine::getFileSHA1(dir / "f0"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(engine::HashingCount.load(), 0);

  const std::string file = dir / "f55";
  const std::string lower = sha::SHA1Hex(ReadFileBytes(file));
  const std::vector<std::string> log = LogMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Get SHA1 of " + dir / "f0");
  EXPECT_EQ(log.back(), "File " + dir / "f0" + " sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_NE(std::find(log.begin(), log.end(), "File " + file + " sha1 " + lower), log.end());
}

TEST_F(FileHelpersTest, Sha1OfNothingIsEmpty) {
  std::filesystem::create_directory(dir / "folder");
  for (const std::string& path : {dir / "missing", dir / "folder"}) {
    EXPECT_EQ(engine::getFileSHA1(path), "");
  }
  // Comparing the whole log also proves that nothing else was written, and that a folder is
  // reported just like a missing file.
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"Get SHA1 of " + dir / "missing", "File " + dir / "missing" + " doesnt exists",
                                      "Get SHA1 of " + dir / "folder", "File " + dir / "folder" + " doesnt exists"}));
  EXPECT_EQ(engine::HashingCount.load(), 0);
}

// A failed open leaves only the "Get SHA1 of" line, whereas a failed read also logs "SHA1
// Exception: " with the error's text. In both cases HashingCount must be back at 0 although the
// call ends by throwing.
TEST_F(FileHelpersTest, Sha1OfAFileThatCannotBeOpenedRaisesWithoutAnExceptionLine) {
#ifdef _WIN32
  // A file held open by another handle that shares nothing cannot be opened.
  const std::string path = dir.Write("locked", "x");
  HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_THROW(engine::getFileSHA1(path), std::exception);
  CloseHandle(holder);
#else
  // A socket is there, is no folder, and cannot be opened as a file.
  const std::string path = dir / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to be strictly shorter than the array, so that a zero from the initialisation of
  // address remains behind it as terminator.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder; without it the path would count as
  // missing and nothing would be thrown.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_THROW(engine::getFileSHA1(path), std::exception);
  ::close(fd);
#endif
  EXPECT_EQ(engine::HashingCount.load(), 0);
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"Get SHA1 of " + path});
}

TEST_F(FileHelpersTest, Sha1ReadFailureIsLoggedAndRaised) {
#ifdef _WIN32
  // Another handle holds an exclusive lock on the first bytes: the file opens,
  // reading it fails at offset 0.
  const std::string path = dir.Write("locked", std::string(100, 'x'));
  // Sharing both reading and writing lets getFileSHA1 open the file, so that only the lock can
  // make it fail, at the read.
  HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
  // Closes the handle, and with it the lock, on every way out, including the early returns of
  // GTEST_SKIP and FAIL.
  struct Release {
    HANDLE h;
    ~Release() { CloseHandle(h); }
  } release{holder};
  {
    // A second handle is needed for the probe, because the handle that owns the lock may still
    // read the range.
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    char byte = 0;
    DWORD n = 0;
    const BOOL read = ReadFile(probe, &byte, 1, &n, nullptr);
    CloseHandle(probe);
    if (read) GTEST_SKIP() << "this system does not refuse reads of a locked range (Wine)";
  }
#else
  // Reading this file fails at offset 0 with an I/O error.
  const std::string path = "/proc/self/mem";
#endif
  std::string message;
  try {
    engine::getFileSHA1(path);
    // FAIL records the failure and returns from the test, so the checks below run only after a
    // caught exception.
    FAIL() << "no error raised";
  } catch (const std::exception& e) {
    // The text differs between systems, so it is kept and the log is compared with the very same
    // words.
    message = e.what();
  }
  EXPECT_EQ(engine::HashingCount.load(), 0);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Get SHA1 of " + path, "SHA1 Exception: " + message}));
}

TEST_F(FileHelpersTest, DeleteAllFilesTakesTheWholeTreeSilently) {
  ScopedCurrentDirectory cwd(dir.Path());
  dir.Write("download/a/b.pak.download", "x");
  dir.Write("download/c.download", "x");
  dir.Write("keep.txt", "x");
  // The backslash at the end has to work on every platform, not just on Windows.
  engine::DeleteAllFiles("download\\");
  EXPECT_FALSE(std::filesystem::exists(dir / "download"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
  engine::DeleteAllFiles("download\\");  // nothing there: no complaint
  engine::DeleteAllFiles(dir / "keep.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / "keep.txt"));
}

TEST_F(FileHelpersTest, StartGameWithDebugOnlyShowsAMessage) {
  ScopedCurrentDirectory cwd(dir.Path());
  dir.Write("download/a.download", "x");
  char a0[] = "VelmoranLauncher";
  char a1[] = "/debug";
  // The arguments are writable arrays because argv holds char*, and the list ends in a null
  // pointer as it does for main.
  char* argv[] = {a0, a1, nullptr};
  engine::SetCommandLine(2, argv);
  FakeApp app;
  FakeShell shell;
  EXPECT_FALSE(engine::startGame()) << "the run goes on";
  EXPECT_EQ(app.Messages(), std::vector<std::string>{"Files were downloaded. Should start game"});
  EXPECT_FALSE(app.TerminateRequested());
  EXPECT_TRUE(shell.Calls().empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "download/a.download"));
}

TEST_F(FileHelpersTest, StartGameClearsDownloadsStartsTheGameAndEnds) {
  // None of these switches debug on: the argument must be exactly "/debug", so other case or a
  // trailing space still starts the game.
  for (const char* argument : {"", "/DEBUG", "/debug "}) {
    SCOPED_TRACE(argument);
    ScopedCurrentDirectory cwd(dir.Path());
    dir.Write("download/a/b.download", "x");
    std::string arg1 = argument;
    char a0[] = "VelmoranLauncher";
    char* argv[] = {a0, arg1.data(), nullptr};
    // The empty case passes a count of 1, which means no argument at all, not an empty one.
    engine::SetCommandLine(arg1.empty() ? 1 : 2, argv);
    FakeApp app;
    FakeShell shell;
    shell.Result = false;  // a game that does not start changes nothing here
    EXPECT_TRUE(engine::startGame()) << "the run is over: the program ends it";
    EXPECT_FALSE(std::filesystem::exists(dir / "download"));
    EXPECT_EQ(shell.Calls(), (std::vector<FakeShell::Call>{{platform::ExecutableName("go.exe"), ShellVerb::Open}}));
    EXPECT_EQ(app.TerminateCount(), 0) << "nothing in the engine ends the program";
    EXPECT_TRUE(app.Messages().empty());
  }
}

TEST_F(FileHelpersTest, StartGameMakesADownloadedGameProgramExecutable) {
  // Installed files arrive without permission bits; "Play" must still start the game.
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no execute permission bits";
#endif
  ScopedCurrentDirectory cwd(dir.Path());
  dir.Write("go", "#!/bin/sh\n");
  namespace fs = std::filesystem;
  // This is mode 0644, set explicitly so that no execute bit is there before the call.
  fs::permissions(dir / "go",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  char a0[] = "VelmoranLauncher";
  char* argv[] = {a0, nullptr};
  engine::SetCommandLine(1, argv);
  FakeApp app;
  FakeShell shell;
  engine::startGame();
  // The execute bit must be added to the old mode, not replace it: the owner can still read, and
  // the group gains no right to write.
  const fs::perms mode = fs::status(dir / "go").permissions();
  EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(mode & fs::perms::owner_read, fs::perms::none);
  EXPECT_EQ(mode & fs::perms::group_write, fs::perms::none);
  EXPECT_EQ(shell.Calls(), (std::vector<FakeShell::Call>{{platform::ExecutableName("go.exe"), ShellVerb::Open}}));
}

// After an install the program, not the engine, starts the launcher and ends the run.
TEST(InstallOutcome, WhatFollowsEachOutcome) {
  struct Row {
    engine::InstallOutcome Outcome;
    bool StartLauncher, EndProgram;
  };
  // Only RestartUpdate starts the launcher, and it ends the program too; InstallerStarted just
  // ends it. After the other four, Failed included, the program keeps running.
  const Row rows[] = {
      {engine::InstallOutcome::None, false, false},
      {engine::InstallOutcome::Installed, false, false},
      {engine::InstallOutcome::SelfUpdated, false, false},
      {engine::InstallOutcome::Failed, false, false},
      {engine::InstallOutcome::InstallerStarted, false, true},
      {engine::InstallOutcome::RestartUpdate, true, true},
  };
  for (const Row& row : rows) {
    const engine::AfterInstall next = engine::WhatFollows(row.Outcome);
    EXPECT_EQ(next.StartLauncher, row.StartLauncher) << static_cast<int>(row.Outcome);
    EXPECT_EQ(next.EndProgram, row.EndProgram) << static_cast<int>(row.Outcome);
  }
}

TEST(AppControl, TheDefaultRecordsATerminateRequest) {
  // Null brings back the default object, whose Terminate only records the request; the test
  // process goes on and can ask for it.
  engine::SetAppControl(nullptr);
  // Asked before Terminate as well, so that the later true is known to come from that call.
  EXPECT_FALSE(engine::DefaultAppTerminateRequested());
  engine::App().ShowMessage("shown on standard error");
  engine::App().Terminate();
  EXPECT_TRUE(engine::DefaultAppTerminateRequested());
}

}  // namespace
