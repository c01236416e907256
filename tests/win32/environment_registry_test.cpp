// Environment, clock and registry on Win32. The registry tests use a key of
// their own below HKEY_CURRENT_USER\Software and remove it afterwards; every
// value written through the store is also read back through the registry API.
#include "tests/win32/Win32TestSupport.h"

#include "platform/Environment.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets or (with nullptr) removes a variable for the test's lifetime.
class ScopedVariable {
 public:
  // Keeps what was there before the change, so scopes can nest or follow each other on the same
  // name. had_ becomes false only when the length is 0 and the error is ERROR_ENVVAR_NOT_FOUND; an
  // empty variable also has length 0. The value is assigned with its length n, which does not
  // count the terminator.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    char buffer[32768];
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    had_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    old_.assign(buffer, n);
    SetEnvironmentVariableA(name, value);
  }
  // A null value deletes the variable in SetEnvironmentVariableA, so one that was absent before is
  // absent again and not left behind empty.
  ~ScopedVariable() { SetEnvironmentVariableA(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

TEST(Win32Environment, VariablesSetEmptyAndMissing) {
  // Long enough that a reader with a small fixed buffer would cut it short or fail.
  const std::string longValue(5000, 'v');
  {
    ScopedVariable v("VELMORAN_TEST_VAR", longValue.c_str());
    EXPECT_EQ(platform::GetEnvironmentVariable("VELMORAN_TEST_VAR"), longValue);
  }
  {
    ScopedVariable v("VELMORAN_TEST_VAR", "");
    // An empty variable is present: the result holds an empty string and differs from the nullopt
    // expected for a removed one below.
    EXPECT_EQ(platform::GetEnvironmentVariable("VELMORAN_TEST_VAR"), std::string());
  }
  ScopedVariable v("VELMORAN_TEST_VAR", nullptr);
  EXPECT_EQ(platform::GetEnvironmentVariable("VELMORAN_TEST_VAR"), std::nullopt);
}

TEST(Win32Environment, LocalAppDataWithoutTrailingSeparator) {
  struct Case {
    const char* value;
    const char* folder;
  };
  // One trailing backslash is dropped, so callers can append their own separator. Empty and unset
  // variables both give an empty folder name.
  const Case cases[] = {
      {"C:\\Users\\p\\AppData\\Local", "C:\\Users\\p\\AppData\\Local"},
      {"C:\\Users\\p\\AppData\\Local\\", "C:\\Users\\p\\AppData\\Local"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    ScopedVariable v("LOCALAPPDATA", c.value);
    EXPECT_EQ(platform::LocalAppDataFolder(), c.folder) << (c.value ? c.value : "(unset)");
  }
}

TEST(Win32Environment, LocaleSeparatorsAreTheUsers) {
  // Zeroed, so a failed query leaves a zero character to compare. Only the first character of each
  // separator counts: a date separator of ". " would be compared as '.'.
  char date[8] = {}, time[8] = {}, decimal[8] = {};
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDATE, date, sizeof date);
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, time, sizeof time);
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, sizeof decimal);
  EXPECT_EQ(platform::UserLocale().Date, date[0]);
  EXPECT_EQ(platform::UserLocale().Time, time[0]);
  EXPECT_EQ(platform::UserLocale().Decimal, decimal[0]);
}

TEST(Win32Clock, DayCountsDecodeToCalendarTimes) {
  struct Case {
    double dateTime;
    platform::LocalTime expected;
  };
  // Day 0 is 30 December 1899, and the fraction is the part of the day gone by. For -1.25 the
  // whole part goes back one day to the 29th and 0.25 of 24 hours gives 06:00. 36585 is 59 days
  // after 36526, which is 29 February 2000. The last value lies about 0.009 ms before midnight, so
  // rounding to milliseconds has to carry into the date.
  const Case cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0}},
      {-1.0, {1899, 12, 29, 0, 0, 0, 0}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}},  // before the epoch: the fraction's absolute value is the time
      {2.5, {1900, 1, 1, 12, 0, 0, 0}},
      {36526.0, {2000, 1, 1, 0, 0, 0, 0}},
      {36585.0, {2000, 2, 29, 0, 0, 0, 0}},
      {43283.0 + (6 * 3600 + 30 * 60 + 30) / 86400.0, {2018, 7, 2, 6, 30, 30, 0}},
      {43283.0 + 0.1234 / 86400.0, {2018, 7, 2, 0, 0, 0, 123}},
      {43283.9999999999, {2018, 7, 3, 0, 0, 0, 0}},  // rounds to the next day, not to 24:00
  };
  for (const Case& c : cases) {
    platform::LocalTime t = platform::DecodeDateTime(c.dateTime);
    const platform::LocalTime& e = c.expected;
    // Both times are turned into lists, so one failed check prints all seven fields of each side.
    EXPECT_EQ(std::vector<int>({t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond}),
              std::vector<int>({e.Year, e.Month, e.Day, e.Hour, e.Minute, e.Second, e.Millisecond}))
        << c.dateTime;
  }
}

TEST(Win32Clock, NowIsTheLocalTime) {
  // Taken before the call under test, so the decoded time can be equal or later but not earlier.
  SYSTEMTIME before;
  GetLocalTime(&before);
  platform::LocalTime now = platform::DecodeDateTime(platform::NowAsDateTime());
  EXPECT_EQ(now.Year, before.wYear);
  EXPECT_EQ(now.Month, before.wMonth);
  // The day is part of the sum, so midnight may pass between the two readings: 23:59:59 on the 4th
  // gives 431999 and 00:00:00 on the 5th gives 432000. The two seconds allowed below cover the
  // dropped milliseconds and a slow run.
  const int beforeSeconds = (before.wDay * 24 + before.wHour) * 3600 + before.wMinute * 60 + before.wSecond;
  const int nowSeconds = (now.Day * 24 + now.Hour) * 3600 + now.Minute * 60 + now.Second;
  EXPECT_GE(nowSeconds, beforeSeconds);
  EXPECT_LE(nowSeconds, beforeSeconds + 2);
}

class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's key.
    subKey_ = "Software\\VelmoranTest-" + std::to_string(GetCurrentProcessId());
    // The store is given the key with a leading backslash, while the registry API calls in this
    // fixture take the same path without it.
    key_ = "\\" + subKey_;
    // Clears what an aborted run with the same process id may have left. The result is ignored,
    // because a missing key is the normal case.
    RegDeleteTreeA(HKEY_CURRENT_USER, subKey_.c_str());
  }
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, subKey_.c_str()); }

  // Asks the registry API directly, so a key the store created by accident is noticed. Any failure
  // to open counts as absent.
  bool RawKeyExists() {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subKey_.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }
  // The value's type and bytes as the registry API reports them.
  std::pair<DWORD, std::string> RawValue(const std::string& name) {
    // Asked twice: a call without a buffer for the size, then one for the bytes. RRF_NOEXPAND
    // keeps references such as %PATH% as stored. A missing value comes back as REG_NONE with no
    // bytes.
    DWORD type = 0, size = 0;
    if (RegGetValueA(HKEY_CURRENT_USER, subKey_.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &size) != ERROR_SUCCESS) {
      return {REG_NONE, std::string()};
    }
    std::string bytes(size, '\0');
    RegGetValueA(HKEY_CURRENT_USER, subKey_.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, bytes.data(),
                 &size);
    // The second call sets size to the bytes it really delivered, which can be fewer than the
    // first call announced. Without the cut, spare zero bytes would spoil the exact comparison in
    // the string test.
    bytes.resize(size);
    return {type, bytes};
  }

  // Bound when the fixture is constructed, before a test body can install a double, so it keeps
  // referring to the store that was active then.
  platform::RegistryStore& store = platform::Registry();
  std::string subKey_;
  std::string key_;
};

TEST_F(Win32Registry, ReadsOfAMissingKeyFindNothingAndCreateNothing) {
  // All three lookups come before the raw check, so a read that opens the key with a creating call
  // would be caught there.
  EXPECT_FALSE(store.KeyExists(key_));
  EXPECT_EQ(store.ReadString(key_, "video"), std::nullopt);
  EXPECT_EQ(store.ReadInteger(key_, "debugVersion"), std::nullopt);
  EXPECT_FALSE(RawKeyExists());
  EXPECT_TRUE(store.CreateKey(key_));
  EXPECT_TRUE(RawKeyExists());
  EXPECT_TRUE(store.KeyExists(key_));
  // A key that exists without the value reads the same as a missing key.
  EXPECT_EQ(store.ReadString(key_, "video"), std::nullopt);
}

TEST_F(Win32Registry, StringsRoundTripAsRegSz) {
  const std::string values[] = {
      "",
      "NVIDIA GeForce GTX 1060",
      "NVIDIA GeForce GTX 1060\rAMD Radeon RX 580\r",  // the video text: names ended by CR
      "line\r\nbreak",
      "caf\xE9 \x80\xFF",  // 8-bit ANSI characters
      std::string(20000, 'L'),
  };
  // All values go to the same name, so a shorter one also has to replace a longer one completely,
  // as "line\r\nbreak" does after the two adapter names.
  for (const std::string& value : values) {
    ASSERT_TRUE(store.WriteString(key_, "video", value));
    EXPECT_EQ(store.ReadString(key_, "video"), value);
    auto [type, bytes] = RawValue("video");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // The terminator is part of the stored data: the empty string is one zero byte, not a value
    // without data.
    EXPECT_EQ(bytes, value + '\0');
  }
}

TEST_F(Win32Registry, IntegersRoundTripAsRegDword) {
  for (std::int32_t value : {0, 1, -1, 1000, INT32_MIN, INT32_MAX}) {
    ASSERT_TRUE(store.WriteInteger(key_, "debugVersion", value));
    EXPECT_EQ(store.ReadInteger(key_, "debugVersion"), value);
    auto [type, bytes] = RawValue("debugVersion");
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    ASSERT_EQ(bytes.size(), 4u);
    std::int32_t raw = 0;
    // The four bytes are copied as they are, so the sign must survive the unsigned registry type:
    // -1 is stored as four bytes of FF.
    std::memcpy(&raw, bytes.data(), 4);
    EXPECT_EQ(raw, value);
  }
}

TEST_F(Win32Registry, ValuesOfAnotherTypeReadAsMissing) {
  // The stored type decides, not the content: the text "1" is not parsed as a number, and the
  // number 5 is not turned into text.
  ASSERT_TRUE(store.WriteString(key_, "debugVersion", "1"));
  ASSERT_TRUE(store.WriteInteger(key_, "hwid", 5));
  EXPECT_EQ(store.ReadInteger(key_, "debugVersion"), std::nullopt);
  EXPECT_EQ(store.ReadString(key_, "hwid"), std::nullopt);
  // A 64-bit 1 in little-endian order. It would fit into 32 bits and is still not accepted as an
  // integer.
  const BYTE qword[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, subKey_.c_str(), "wide", REG_QWORD, qword, sizeof qword), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadInteger(key_, "wide"), std::nullopt);
}

TEST_F(Win32Registry, ATestDoubleReplacesTheRealStoreUntilRemoved) {
  // Answers with fixed values that the real store could not give for the missing key, so the
  // result shows which store was asked. Its writes are dropped.
  struct Empty : platform::RegistryStore {
    bool KeyExists(const std::string&) override { return true; }
    bool CreateKey(const std::string&) override { return true; }
    std::optional<std::string> ReadString(const std::string&, const std::string&) override { return "double"; }
    std::optional<std::int32_t> ReadInteger(const std::string&, const std::string&) override { return 7; }
    bool WriteString(const std::string&, const std::string&, const std::string&) override { return true; }
    bool WriteInteger(const std::string&, const std::string&, std::int32_t) override { return true; }
  } fake;
  platform::SetRegistryForTesting(&fake);
  EXPECT_EQ(platform::Registry().ReadString(key_, "video"), "double");
  platform::Registry().WriteString(key_, "video", "x");
  // The double is a local object, so it has to be taken out before the test returns. The checks
  // above it are of the EXPECT kind, which do not leave the test early on a mismatch.
  platform::SetRegistryForTesting(nullptr);
  EXPECT_FALSE(RawKeyExists()) << "the double wrote nothing";
  EXPECT_EQ(&platform::Registry(), &store);
}

}  // namespace
