/*
 * Tests environment lookups, the choice of the local data folder, and the conversion of day-number
 * dates into calendar fields. The folder and date tests run through tables of inputs, while the
 * clock test sends the current time through the decoder and back to a time_t.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedEnv;

// On POSIX the order is LOCALAPPDATA, XDG_DATA_HOME, then HOME with "/.local/share" added. An
// empty variable counts as unset, and a trailing separator is dropped so callers can append one.
TEST(Environment, LocalAppDataFolder) {
  struct Case {
    std::optional<std::string> localAppData, xdgDataHome, home;
    std::string folder;
  } cases[] = {
#ifdef _WIN32
      // Windows has LOCALAPPDATA alone; the XDG and HOME rows are the Linux stand-in.
      {"C:\\Users\\u\\AppData\\Local", "/xdg", "/home/u", "C:\\Users\\u\\AppData\\Local"},
      {"C:\\la\\", std::nullopt, std::nullopt, "C:\\la"},
      {"C:/la/", std::nullopt, std::nullopt, "C:/la"},
      {std::nullopt, "/xdg", "/home/u", ""},
#else
      {"/la", "/xdg", "/home/u", "/la"},
      {"/la/", std::nullopt, std::nullopt, "/la"},
      {"", "/xdg", "/home/u", "/xdg"},
      {std::nullopt, "/xdg/", "/home/u", "/xdg"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, "", "/home/u/", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"/", std::nullopt, std::nullopt, ""},  // the root: paths below it start with "/"
#endif
  };
  for (const Case& c : cases) {
    // All three are set or cleared for each row, so the variables of the machine running the tests
    // cannot decide the result.
    ScopedEnv a("LOCALAPPDATA", c.localAppData);
    ScopedEnv b("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(platform::LocalAppDataFolder(), c.folder) << c.localAppData.value_or("(unset)");
  }
  ScopedEnv x("VELMORAN_TEST_VALUE", "a\rb");
  EXPECT_EQ(platform::GetEnvironmentVariable("VELMORAN_TEST_VALUE"), "a\rb");
  // An unset variable gives an empty optional, not an empty string.
  ScopedEnv y("VELMORAN_TEST_VALUE", std::nullopt);
  EXPECT_EQ(platform::GetEnvironmentVariable("VELMORAN_TEST_VALUE"), std::nullopt);
}

// The whole part counts days from 30 December 1899 and the fraction is the time of day, counted
// forward for negative values too: -1.25 is 29 December at 06:00. The value 43525.999999999 lies
// under 0.1 ms before midnight, so rounding has to carry into the date.
TEST(Environment, DecodeDateTime) {
  struct Case {
    double dateTime;
    platform::LocalTime t;
  } cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0}},
      {1.5, {1899, 12, 31, 12, 0, 0, 0}},
      {2.0, {1900, 1, 1, 0, 0, 0, 0}},
      {60.0, {1900, 2, 28, 0, 0, 0, 0}},
      {61.0, {1900, 3, 1, 0, 0, 0, 0}},  // 1900 was no leap year
      {25569.0, {1970, 1, 1, 0, 0, 0, 0}},
      {43283.0 + (6 * 3600 + 30 * 60 + 30) / 86400.0, {2018, 7, 2, 6, 30, 30, 0}},
      {43525.999999999, {2019, 3, 2, 0, 0, 0, 0}},  // rounds up to midnight, never second 60
      {36585.0 + 0.25 + 0.123 / 86400, {2000, 2, 29, 6, 0, 0, 123}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const platform::LocalTime t = platform::DecodeDateTime(c.dateTime);
    EXPECT_EQ(std::tie(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond),
              std::tie(c.t.Year, c.t.Month, c.t.Day, c.t.Hour, c.t.Minute, c.t.Second, c.t.Millisecond))
        << c.dateTime;
  }
}

TEST(Environment, NowIsTheLocalClock) {
  const std::time_t before = std::time(nullptr);
  const platform::LocalTime t = platform::DecodeDateTime(platform::NowAsDateTime());
  const std::time_t after = std::time(nullptr);
  std::tm local{};
  local.tm_year = t.Year - 1900;
  local.tm_mon = t.Month - 1;
  local.tm_mday = t.Day;
  local.tm_hour = t.Hour;
  local.tm_min = t.Minute;
  local.tm_sec = t.Second;
  // A negative value makes mktime work out for itself whether daylight saving time applies.
  local.tm_isdst = -1;
  const std::time_t now = std::mktime(&local);
  // The second of slack allows for the milliseconds left out of the tm fields.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
}

}  // namespace
