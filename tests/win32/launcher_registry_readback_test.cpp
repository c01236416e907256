// The launcher's registry record as another program sees it, read through the
// registry API itself (not through the store that wrote it). It needs a launcher
// run beforehand in the same Wine prefix or Windows account, so it runs only when
// scripts/windows-e2e.sh asks for it, after its end-to-end update:
//
//   VELMORAN_E2E_EXPECT_REGISTRY=1     turns the check on
//   VELMORAN_E2E_HWID=...              the id the launcher sent with its hardware rating request
//   VELMORAN_E2E_VIDEO=...             the video text it sent, percent-encoded as in that request
//   VELMORAN_E2E_SUGGESTED_CONFIG=...  the CONFIG line of the rating reply it was given
//
// An expectation that is not set is checked for its form only.
#include "tests/win32/Win32TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

const char kKey[] = "Software\\Velmoran";

std::optional<std::string> Variable(const char* name) {
  std::vector<char> buffer(32768);
  DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (n >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), n);
}

// "%0D" and the like back to bytes; the launcher encodes every byte outside a
// small unreserved set this way.
std::string PercentDecoded(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct RawValue {
  DWORD type = REG_NONE;
  std::string bytes;  // as stored, terminator included
};

class LauncherRegistryAfterUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Variable("VELMORAN_E2E_EXPECT_REGISTRY")) {
      GTEST_SKIP() << "needs a launcher run in this Wine prefix first; scripts/windows-e2e.sh runs it";
    }
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key_), ERROR_SUCCESS)
        << "HKEY_CURRENT_USER\\" << kKey << " does not exist";
  }
  void TearDown() override {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  std::optional<RawValue> Query(const char* name) {
    RawValue value;
    DWORD size = 0;
    if (RegQueryValueExA(key_, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    value.bytes.resize(size);
    if (RegQueryValueExA(key_, name, nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    return value;
  }

  // A REG_SZ value whose one zero byte is its terminator; the text before it.
  std::string Text(const char* name) {
    std::optional<RawValue> value = Query(name);
    if (!value) {
      ADD_FAILURE() << "value \"" << name << "\" is missing";
      return std::string();
    }
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ)) << name;
    EXPECT_FALSE(value->bytes.empty()) << name << ": no terminating zero";
    if (value->bytes.empty()) return std::string();
    EXPECT_EQ(value->bytes.back(), '\0') << name << ": no terminating zero";
    const std::string text = value->bytes.substr(0, value->bytes.size() - 1);
    EXPECT_EQ(text.find('\0'), std::string::npos) << name << ": a zero byte inside the text";
    return text;
  }

  HKEY key_ = nullptr;
};

TEST_F(LauncherRegistryAfterUpdate, KeyHoldsTheRecordAndNothingElse) {
  std::set<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD length = sizeof name;
    LONG rc = RegEnumValueA(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.insert(std::string(name, length));
  }
  EXPECT_EQ(names, (std::set<std::string>{"hwid", "suggestedConfig", "video"}));
}

TEST_F(LauncherRegistryAfterUpdate, InstallationIdIsOneHundredDigitsAndCapitalsAndWasSentForTheRating) {
  const std::string hwid = Text("hwid");
  EXPECT_EQ(hwid.size(), 100u);
  EXPECT_EQ(hwid.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << hwid;
  if (std::optional<std::string> sent = Variable("VELMORAN_E2E_HWID")) {
    EXPECT_EQ(hwid, *sent);
  }
}

TEST_F(LauncherRegistryAfterUpdate, VideoTextIsTheOneSentForTheRating) {
  const std::string video = Text("video");
  EXPECT_FALSE(video.empty());
  if (std::optional<std::string> sent = Variable("VELMORAN_E2E_VIDEO")) {
    EXPECT_EQ(video, PercentDecoded(*sent));
  }
}

TEST_F(LauncherRegistryAfterUpdate, SuggestedConfigIsTheRatingReplysConfigLine) {
  const std::string config = Text("suggestedConfig");
  EXPECT_FALSE(config.empty());
  if (std::optional<std::string> given = Variable("VELMORAN_E2E_SUGGESTED_CONFIG")) {
    EXPECT_EQ(config, *given);
  }
}

}  // namespace
