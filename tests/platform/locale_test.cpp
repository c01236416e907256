// glibc locales compiled with localedef: Linux only (Windows reads the user's
// settings through GetLocaleInfo).
#ifndef _WIN32

// The user's regional settings, read from real locales compiled for the test
// (LOCPATH). Each case runs in a fresh child process, since the settings are
// read once per process.
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedEnv;

class UserLocaleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The child processes of the cases find the locales their parent compiled.
    if (const char* ready = std::getenv("VELMORAN_TEST_LOCALES")) {
      path_ = ready;
      return;
    }
    dir_ = new testsupport::TempDir;
    path_ = dir_->Path();
    // A single-byte character set keeps the compilation short; the three run side by side.
    std::string command, waits;
    int n = 0;
    for (const char* name : {"de_DE", "fi_FI", "en_US"}) {
      const std::string pid = "p" + std::to_string(n++);
      command += std::string("localedef -i ") + name + " -f ISO-8859-1 " + path_ + "/" + name +
                 ".ISO-8859-1 >/dev/null 2>&1 & " + pid + "=$!; ";
      waits += (waits.empty() ? "wait $" : " && wait $") + pid;
    }
    command += waits;
    available_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "localedef or the locale sources are missing";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  static testsupport::TempDir* dir_;
  static std::string path_;
  static bool available_;
};
testsupport::TempDir* UserLocaleTest::dir_ = nullptr;
std::string UserLocaleTest::path_;
bool UserLocaleTest::available_ = true;

// The child ends with _exit: glibc keeps a locale path list for the process's
// life, which a leak checker at a normal exit would count against the test.
int separatorsAsExitCode(char date, char time, char decimal) {
  const platform::LocaleSeparators& s = platform::UserLocale();
  return (s.Date == date && s.Time == time && s.Decimal == decimal) ? 0 : 1;
}

TEST_F(UserLocaleTest, SeparatorsComeFromTheUsersLocale) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lcNumeric;
    char date, time, decimal;
  } cases[] = {
      {"de_DE.ISO-8859-1", nullptr, nullptr, '.', ':', ','},
      {"fi_FI.ISO-8859-1", nullptr, nullptr, '.', '.', ','},
      {"en_US.ISO-8859-1", nullptr, nullptr, '/', ':', '.'},
      {nullptr, "fi_FI.ISO-8859-1", "en_US.ISO-8859-1", '.', '.', '.'},
      {nullptr, "en_US.ISO-8859-1", "de_DE.ISO-8859-1", '/', ':', ','},
      {"C", nullptr, nullptr, '/', ':', '.'},
      {"xx_NOWHERE.ISO-8859-1", nullptr, nullptr, '/', ':', '.'},  // unknown: the defaults
  };
  ScopedEnv locpath("LOCPATH", path_);
  ScopedEnv ready("VELMORAN_TEST_LOCALES", path_);
  ScopedEnv lang("LANG", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv all("LC_ALL", c.lcAll ? std::optional<std::string>(c.lcAll) : std::nullopt);
    ScopedEnv time("LC_TIME", c.lcTime ? std::optional<std::string>(c.lcTime) : std::nullopt);
    ScopedEnv numeric("LC_NUMERIC", c.lcNumeric ? std::optional<std::string>(c.lcNumeric) : std::nullopt);
    EXPECT_EXIT(::_exit(separatorsAsExitCode(c.date, c.time, c.decimal)), ::testing::ExitedWithCode(0), "")
        << (c.lcAll ? c.lcAll : "") << " " << (c.lcTime ? c.lcTime : "") << " " << (c.lcNumeric ? c.lcNumeric : "");
  }
}

}  // namespace

#endif  // _WIN32
