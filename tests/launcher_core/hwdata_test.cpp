/*
 * Tests the launcher's hardware survey: graphics card text, memory size, the 64-bit answer and
 * random identifier strings. HWDataTest installs a FakeHardware as the query source, so a test
 * sets what the machine reports and then calls the launcher function that reads it. The 64-bit
 * answer is remembered between calls, so the fixture clears it on both sides of a test. The
 * closing test goes back to the real query and checks only relations that do not depend on the
 * hardware present.
 */
#include "launcher/HWData.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/Random.h"
#include "platform/Hardware.h"

namespace {

// The fields are read at call time, so a test may change them between two calls without installing
// the fake again.
class FakeHardware : public launcher::HardwareQuery {
 public:
  std::vector<std::string> Names;
  // Must throw when set: a function that returned normally would fall through to Names.
  std::function<void()> Fail;  // raises instead of listing
  std::uint64_t MemoryBytes = 0;
  // An empty optional stands for a query that could not tell, which the launcher treats
  // differently from false.
  std::optional<bool> Is64Bit = true;
  // Tells a remembered answer from a fresh one, since both look the same to the caller.
  int Is64BitCalls = 0;

  std::vector<std::string> VideoControllerNames() override {
    if (Fail) Fail();
    return Names;
  }
  std::uint64_t TotalPhysicalMemoryBytes() override { return MemoryBytes; }
  std::optional<bool> IsOperatingSystem64Bit() override {
    ++Is64BitCalls;
    return Is64Bit;
  }
};

class HWDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is installed by pointer and the remembered answer dropped with it; otherwise a
    // result from an earlier test would hide what this fake reports.
    launcher::SetHardwareQueryForTesting(&hw);
    launcher::ResetIs64BitWindowsForTesting();
  }
  void TearDown() override {
    // The pointer must go before hw is destroyed with the fixture.
    launcher::SetHardwareQueryForTesting(nullptr);
    launcher::ResetIs64BitWindowsForTesting();
  }
  FakeHardware hw;
};

// Names carrying a vendor mark are kept in their order, each ended by "\r"; with no marked name
// the first one stands. "Radeon RX 580" holds no mark, so it shows alone but loses to "Intel
// Corporation UHD Graphics 620", whose "Corporation" contains "ati": marks match inside words and
// without regard to case.
TEST_F(HWDataTest, VideoCardText) {
  struct Case {
    std::vector<std::string> names;
    std::string text;
  };
  const Case cases[] = {
      {{"NVIDIA GeForce GTX 1060"}, "NVIDIA GeForce GTX 1060\r"},
      {{"Intel(R) HD Graphics 630", "NVIDIA GeForce GTX 1060"}, "NVIDIA GeForce GTX 1060\r"},
      {{"Intel(R) HD Graphics 630", "Microsoft Basic Display Adapter"}, "Intel(R) HD Graphics 630\r"},
      {{"AMD Radeon RX 6800", "NVIDIA GeForce RTX 3080"}, "AMD Radeon RX 6800\rNVIDIA GeForce RTX 3080\r"},
      {{"Radeon RX 580"}, "Radeon RX 580\r"},
      {{"Intel Corporation UHD Graphics 620", "Radeon RX 580"}, "Intel Corporation UHD Graphics 620\r"},
      {{"Standard VGA", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 10"},
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 10\r"},
      {{"VMware SVGA", "CREATIVE LABS 3D"}, "CREATIVE LABS 3D\r"},  // "ATI" anywhere is a mark
      {{}, ""},
  };
  for (const Case& c : cases) {
    hw.Names = c.names;
    EXPECT_EQ(launcher::getVideoCardData(), c.text) << (c.names.empty() ? "<none>" : c.names[0]);
  }
}

// GetWin32_VideoControllerInfo lets the exception out, while getVideoCardData turns it into text
// with no "\r" at the end. An OleError code is printed in upper-case hex without padding, so 0x1A
// gives "1A".
TEST_F(HWDataTest, ErrorTextsStandInForTheCards) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw platform::OleError("Access denied", 0x80041003u); }, "EOleException Access denied 80041003"},
      {[] { throw platform::OleError("Small", 0x1Au); }, "EOleException Small 1A"},
      {[] { throw platform::HardwareQueryError("EPCIError", "Cannot find any working access method."); },
       "EPCIError:Cannot find any working access method."},
      {[] { throw std::runtime_error("boom"); }, "Exception:boom"},
  };
  for (const Case& c : cases) {
    hw.Fail = c.fail;
    EXPECT_THROW(launcher::GetWin32_VideoControllerInfo(), std::exception);
    EXPECT_EQ(launcher::getVideoCardData(), c.text);
  }
}

// The summary puts "Memory: " right after the card text: whatever the survey
// gave, that text ends its own line.
TEST(VideoCardLine, AlwaysALineOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"NVIDIA GeForce GTX 1060\r", "NVIDIA GeForce GTX 1060\r"},
      {"AMD Radeon RX 580\rNVIDIA GeForce GTX 1060\r", "AMD Radeon RX 580\rNVIDIA GeForce GTX 1060\r"},
      {"", "none found\r"},
      {"EPCIError:Cannot find any working access method.", "EPCIError:Cannot find any working access method.\r"},
  };
  // A "\r" is added only where it is missing, so card texts pass unchanged and error texts gain
  // one.
  for (const auto& [cards, line] : cases) EXPECT_EQ(launcher::VideoCardLine(cards), line) << cards;
}

// Bytes are divided by 1048576 and rounded down: 2800 MiB less one byte gives 2799.
TEST_F(HWDataTest, MemoryInWholeMiB) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {68719476736ull, 65536},   {4294967296ull, 4096},         {3ull * 1073741824 - 1048576, 3071},
      {2800ull * 1048576, 2800}, {2800ull * 1048576 - 1, 2799}, {0, 0},  // a failed query
  };
  for (auto [bytes, mib] : cases) {
    hw.MemoryBytes = bytes;
    EXPECT_EQ(launcher::getmemorysize(), mib) << bytes;
  }
}

// A definite answer is remembered even when it is false, so the later change to true is not seen
// and the query runs once.
TEST_F(HWDataTest, ThirtyTwoBitAnswerIsKept) {
  hw.Is64Bit = false;
  EXPECT_FALSE(launcher::Is64BitWindows());
  hw.Is64Bit = true;
  EXPECT_FALSE(launcher::Is64BitWindows());
  EXPECT_EQ(hw.Is64BitCalls, 1);
}

// An empty answer reads as false but is not remembered. The second call therefore asks again and
// keeps true, and the third never reaches the query, which leaves the count at 2.
TEST_F(HWDataTest, UndeterminedAnswerIsAskedAgain) {
  hw.Is64Bit = std::nullopt;
  EXPECT_FALSE(launcher::Is64BitWindows());
  hw.Is64Bit = true;
  EXPECT_TRUE(launcher::Is64BitWindows());
  hw.Is64Bit = false;
  EXPECT_TRUE(launcher::Is64BitWindows());
  EXPECT_EQ(hw.Is64BitCalls, 2);
}

TEST(RandomStringTest, LengthsAndAlphabet) {
  const std::string alphabet = "0123456789QWERTYUIOPASDFGHJKLZXCVBNM";
  engine::RandomizeForTesting(7);
  const std::string id = launcher::getRandomString(100);
  ASSERT_EQ(id.size(), 100u);
  EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(launcher::getRandomString(0), "");
  EXPECT_EQ(launcher::getRandomString(-5), "");

  // Every character of the alphabet can come out, and nothing else.
  const std::string many = launcher::getRandomString(20000);
  // With 36 characters and 20000 draws an even choice gives each about 555 hits, so one missing
  // from the set points to a range error, not to chance.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()), std::set<char>(alphabet.begin(), alphabet.end()));
}

// The real machine: whatever it has, the survey gives plain names and numbers.
// A machine without a display controller (a server, a container) lists none and
// its card text is empty, as on Windows; only a failed query gives an error text.
TEST(RealHardwareTest, SurveyAnswers) {
  launcher::SetHardwareQueryForTesting(nullptr);
  bool failed = false;
  std::vector<std::string> names;
  try {
    names = platform::VideoControllerNames();
    for (const std::string& n : names) EXPECT_FALSE(n.empty());
  } catch (const platform::HardwareQueryError& e) {
    failed = true;
    EXPECT_FALSE(e.TypeName().empty());
    EXPECT_NE(std::string(e.what()), "");
  }
  const std::string text = launcher::getVideoCardData();
  EXPECT_EQ(text.empty(), !failed && names.empty()) << text;
  EXPECT_GT(launcher::getmemorysize(), 0u);
  EXPECT_TRUE(platform::IsOperatingSystem64Bit().has_value());
}

}  // namespace
