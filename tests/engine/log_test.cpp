/*
 * Writes lines through engine::addToLog and reads the log file back as raw bytes, so stamps, line
 * ends and order are checked on what reached the disk. The fixture points LOCALAPPDATA at a
 * temporary folder before anything is logged, because the log's path is built from that variable
 * and the program's name. The tests go from one flush per line, through folders and files that
 * cannot be opened or written, to buffered logging, where lines wait for an interval or a flush.
 * The stamp format is also checked on its own, without a file.
 */
#include "engine/Log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "platform/Shell.h"
#include "tests/engine/ProgramLogTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Makes the expected stamp from a text with '/' and ':' by putting in the locale's separators, so
// the tests hold for any locale: with '.' as the date separator "02/07/2018" becomes "02.07.2018".
std::string Stamp(const char* dayMonthYear, const char* time) {
  std::string s = std::string(dayMonthYear) + " " + time;
  for (char& c : s) {
    if (c == '/') c = platform::UserLocale().Date;
    if (c == ':') c = platform::UserLocale().Time;
  }
  return s;
}

// "[dd/mm/yyyy hh:nn:ss] " with the locale's separators at the start of the line.
bool IsStamped(const std::string& line) {
  // In the shape 'd' stands for a digit and '/' and ':' for the locale's separators; other
  // characters must match as they are. It is 22 characters long, which is why the tests take a
  // message with substr(22).
  const std::string shape = "[dd/dd/dddd dd:dd:dd] ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    switch (shape[i]) {
      case 'd':
        // The cast is needed because isdigit is undefined for a negative char, which a byte above
        // 0x7F can be.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        break;
      case '/':
        if (c != platform::UserLocale().Date) return false;
        break;
      case ':':
        if (c != platform::UserLocale().Time) return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

class LogTest : public enginetest::ProgramLogTest {
 protected:
  LogTest() : ProgramLogTest("/opt/game/VelmoranLauncher") {}

  // The next line logged raises an IOError that names the log's path.
  void ExpectTheNextLineRaisesNamingThePath(const std::string& line) {
    try {
      engine::addToLog(line);
      // FAIL returns from this helper, not from the test that called it.
      FAIL() << "no error raised";
    } catch (const engine::IOError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }

  // Lines of the log, each with its CR LF removed; fails on a line without one.
  std::vector<std::string> Lines() {
    const std::string bytes = ReadFileBytes(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
      // Only the pair CR LF ends a line, so the lone CR in "with\rCR" stays part of its message.
      const std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) {
        // FAIL cannot be used here because it returns void and this method returns a vector.
        ADD_FAILURE() << "a line without CR LF: " << bytes.substr(start);
        break;
      }
      lines.push_back(bytes.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // Members are built in this order, and both the environment override and the path need dir to
  // exist.
  TempDir dir;
  ScopedEnv localAppData{"LOCALAPPDATA", dir.Path()};
  std::string path = dir / "Velmoran/Saved/logs/VelmoranLauncher.log";
};

TEST_F(LogTest, OneStampedLinePerCallAppendedAcrossRuns) {
  engine::addToLog("first");
  engine::addToLog("");
  engine::addToLog("with\rCR");
  engine::ResetLogForTesting();  // as a second run of the program
  engine::addToLog("second run");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* messages[] = {"first", "", "with\rCR", "second run"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(IsStamped(lines[i])) << lines[i];
    // The stamped empty message is exactly 22 characters long, and substr at the end of a string
    // gives "" instead of throwing.
    EXPECT_EQ(lines[i].substr(22), messages[i]);
  }
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i)
        engine::addToLog("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Lines();
  // 6 threads with 300 lines make 1800; a lost or split line changes the count or fails the checks
  // below.
  ASSERT_EQ(lines.size(), 1800u);
  const std::string tail(100, 'x');
  for (const std::string& l : lines) {
    ASSERT_TRUE(IsStamped(l)) << l;
    ASSERT_EQ(l.compare(22, 7, "thread "), 0) << l;
    ASSERT_TRUE(l.size() > 122 && l.compare(l.size() - 100, 100, tail) == 0) << l;
    // Nothing before the tail contains an 'x', so an earlier one would mean that another thread's
    // text got into this line.
    ASSERT_EQ(l.find('x'), l.size() - 100) << l;
  }
}

TEST_F(LogTest, AFolderThatCannotBeMadeRaisesOnEveryCall) {
  const std::string blocker = dir.Write("blocker", "a file where a folder should be");
  ScopedEnv broken("LOCALAPPDATA", blocker);
  for (int i = 0; i < 2; ++i) {
    try {
      engine::addToLog("Started");
      FAIL() << "no error raised";
    } catch (const engine::IOError& e) {
      EXPECT_NE(std::string(e.what()).find(blocker + "/Velmoran/Saved/logs/VelmoranLauncher.log"), std::string::npos)
          << e.what();
    }
  }
  // A good folder comes too late: once opening has failed, later lines keep raising instead of
  // trying again.
  ScopedEnv fixed("LOCALAPPDATA", dir.Path());
  EXPECT_THROW(engine::addToLog("still not opened again"), engine::IOError);
}

TEST_F(LogTest, AFileThatCannotBeOpenedRaisesWithItsPath) {
  std::filesystem::create_directories(path);  // a folder in the file's place
  ExpectTheNextLineRaisesNamingThePath("Started");
}

TEST_F(LogTest, AFullDiskRaises) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_directories(dir / "Velmoran/Saved/logs");
  // /dev/full can be opened but refuses writes with "no space left", so this reaches the write
  // error and not the open error.
  std::filesystem::create_symlink("/dev/full", path);
  ExpectTheNextLineRaisesNamingThePath("line");
}

// Buffered: the first line goes out at once, later ones wait for the interval,
// and each point where the log must be complete writes them in call order.
TEST_F(LogTest, BufferedLinesWaitAndAreWrittenInOrderWhereTheLogMustBeComplete) {
  // With an interval of an hour the background writer cannot step in during the test, so the
  // counts below depend on the flush points alone.
  engine::SetLogBuffered(true, std::chrono::hours(1));
  engine::addToLog("one");
  engine::addToLog("two");
  engine::addToLog("three");
  EXPECT_EQ(Lines().size(), 1u) << "later lines are written together, not one flush each";

  platform::TheShell();  // asked for before any program is started
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(22), "three");

  engine::addToLog("four");
  EXPECT_TRUE(engine::FlushLog());
  ASSERT_EQ(Lines().size(), 4u);

  engine::addToLog("five");
  engine::SetLogBuffered(false);  // back to a flush per line: what waits goes first
  engine::addToLog("six");
  lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4].substr(22), "five");
  EXPECT_EQ(lines[5].substr(22), "six");
}

TEST_F(LogTest, BufferedLinesReachTheFileWithoutALaterCall) {
  engine::SetLogBuffered(true, std::chrono::milliseconds(20));
  for (int i = 0; i < 50; ++i) engine::addToLog("line " + std::to_string(i));
  // The background writer takes them; no further call is made here.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline only bounds a failing run; a good one leaves the loop as soon as the 50 lines are
  // there.
  while (Lines().size() < 50u && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)].substr(22), "line " + std::to_string(i));
}

TEST_F(LogTest, ABufferedWriteThatFailsIsRaisedByTheNextLine) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_directories(dir / "Velmoran/Saved/logs");
  std::filesystem::create_symlink("/dev/full", path);
  engine::SetLogBuffered(true, std::chrono::hours(1));
  // The first line is written at once even when buffered, so its own call raises. The second only
  // waits and returns normally; its failed write shows as false from FlushLog.
  ExpectTheNextLineRaisesNamingThePath("first, written at once");
  engine::addToLog("waits");
  EXPECT_FALSE(engine::FlushLog());
}

TEST_F(LogTest, TheProgramFileNameNamesTheLog) {
  char arg0[] = "./RenamedLauncher";
  char* argv[] = {arg0, nullptr};
  // The command line is replaced before the first line is logged, so the log takes the last part
  // of "./RenamedLauncher" and not the fixture's program name.
  engine::SetCommandLine(1, argv);
  engine::addToLog("x");
  EXPECT_TRUE(std::filesystem::exists(dir / "Velmoran/Saved/logs/RenamedLauncher.log"));
}

TEST(LogStamp, Format) {
  struct Case {
    // Days since 30 December 1899, with the time of day as the fraction: 43283 is 2 July 2018, and
    // 23430 / 86400 of a day adds 06:30:30. A value less than a millisecond before midnight
    // carries into the next day's date as well.
    double dateTime;
    std::string stamp;
  } cases[] = {
      {0.0, Stamp("30/12/1899", "00:00:00")},
      {43283.0 + (6 * 3600 + 30 * 60 + 30) / 86400.0, Stamp("02/07/2018", "06:30:30")},
      {45000.999999999, Stamp("16/03/2023", "00:00:00")},  // rounded up, never second 60
      {45000.5 + 59.4 / 86400, Stamp("15/03/2023", "12:00:59")},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::FormatLogStamp(c.dateTime), c.stamp) << c.dateTime;
}

}  // namespace
