// Whole numbers as text and ASCII case: the same answer whatever the locale,
// for every integer width, and no letter outside A-Z folded.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/Text.h"

namespace {

TEST(Text, DecimalTextKeepsSignAndEveryWidth) {
  EXPECT_EQ(platform::DecimalText(0), "0");
  EXPECT_EQ(platform::DecimalText(-1), "-1");
  EXPECT_EQ(platform::DecimalText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(platform::DecimalText(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(platform::DecimalText(std::int64_t{5} << 32), "21474836480");
  EXPECT_EQ(platform::DecimalText(std::uint8_t{255}), "255");
  EXPECT_EQ(platform::DecimalText(std::int16_t{-32768}), "-32768");
}

TEST(Text, OnlyAsciiLettersFoldTheirCase) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Velmoran.EXE", "velmoran.exe", true},
      {"", "", true},
      {"a", "", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC4", "\xE4", false},  // Latin-1 letters are left as they are
      {std::string("ab\0c", 4), std::string("AB\0C", 4), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SameTextAscii(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(platform::LowerCaseAscii("Content-LENGTH: 5 \xC4Z"), "content-length: 5 \xC4z");
}

}  // namespace
