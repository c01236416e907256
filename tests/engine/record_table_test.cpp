// The installed-state record's table in memory: lookups without regard to
// ASCII case (and only to it), entries that keep their place, and the digests
// it keeps as bytes.
#include "engine/RecordTable.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(RecordTable, APathIsFoundInAnyAsciiCaseAndNoOtherPathIs) {
  // Lengths around the eight bytes a lookup compares at once, and the bytes
  // next to the letters, which must not fold.
  const struct {
    std::string_view stored;
    // A view carries its own length, which lets the last case ask for two bytes, 'a' and a zero;
    // it must not match the stored "a" by stopping at the zero.
    std::string_view asked;
    bool found;
  } cases[] = {
      {"Velmoran/Content/Paks/a.pak", "VELMORAN/content/paks/A.PAK", true},
      {"Velmoran/Content/Paks/a.pak", "Velmoran/Content/Paks/a.pa", false},
      {"Velmoran/Content/Paks/a.pak", "Velmoran/Content/Paks/a.pak ", false},
      {"Velmoran/Content/Paks/a.pak", "Velmoran\\Content\\Paks\\a.pak", false},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefghi", "abcdefghJ", false},
      {"abcdefghi", "ABCDEFGHI", true},
      {"x@[`{", "X@[`{", true},
      {"x@", "x`", false},
      {"x[", "x{", false},
      {"z", "Z", true},
      {"\xc3\x84.pak", "\xc3\xa4.pak", false},  // only ASCII letters fold
      {"a", "a\0"sv, false},
  };
  for (const auto& c : cases) {
    engine::RecordTable table;
    // Each case gets a table with this one entry, and the 7 shows that a hit is that entry and not
    // some other record.
    table.Put(c.stored).Size = 7;
    const engine::RecordedFile* found = table.Find(c.asked);
    EXPECT_EQ(found != nullptr, c.found) << c.stored << " / " << c.asked;
    if (found != nullptr) {
      EXPECT_EQ(found->Size, 7) << c.stored;
    }
  }
}

TEST(RecordTable, AnEntryKeepsItsPlaceTakesTheNewSpellingAndComesBackAfterForget) {
  engine::RecordTable table;
  table.Put("first.pak");
  engine::RecordedFile& entry = table.Put("Data/Big.pak");
  entry.Size = 12;
  // The position is the entry's identity here: Put in another spelling, Forget and a later Put
  // must all leave it unchanged.
  const std::size_t index = table.IndexOf(entry);

  engine::RecordedFile& again = table.Put("DATA/big.PAK");
  EXPECT_EQ(table.IndexOf(again), index);
  EXPECT_EQ(table.PathOf(again), "DATA/big.PAK") << "the new spelling wins";
  EXPECT_EQ(again.Size, 12) << "the other fields stay";
  EXPECT_EQ(table.Count(), 2u);

  // Forget only marks the entry: Count drops from 2 to 1, yet Find still returns it with Gone set.
  // A caller that wants live files has to look at Gone, not just at a non-null result.
  table.Forget(again);
  EXPECT_EQ(table.Count(), 1u);
  ASSERT_NE(table.Find("data/big.pak"), nullptr);
  EXPECT_TRUE(table.Find("data/big.pak")->Gone);
  EXPECT_EQ(table.Add("data/big.pak"), nullptr) << "Add makes no second entry, gone or not";

  // Put is the way back for a forgotten path: it reuses the old slot, clears Gone, takes the
  // latest spelling and brings Count back to 2.
  EXPECT_EQ(table.IndexOf(table.Put("data/big.pak")), index);
  EXPECT_FALSE(table.Entries()[index].Gone);
  EXPECT_EQ(table.PathOf(table.Entries()[index]), "data/big.pak");
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.PathOf(table.Entries()[0]), "first.pak") << "the other entry is untouched";
}

TEST(RecordTable, EveryEntryIsFoundAfterTheIndexGrew) {
  engine::RecordTable table;
  constexpr int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i) {
    // The number after /f differs for each i, so the 5000 paths are distinct and Add must return
    // an entry each time; i % 50 only spreads them over 50 folders.
    engine::RecordedFile* entry = table.Add("Velmoran/Content/d" + std::to_string(i % 50) + "/f" + std::to_string(i));
    ASSERT_NE(entry, nullptr) << i;
    entry->Size = i;
  }
  EXPECT_EQ(table.Count(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    // Asking in upper case shows that entries placed before the index grew are still found without
    // regard to case; Size then proves that it is the right entry, not just any.
    const engine::RecordedFile* entry = table.Find("VELMORAN/CONTENT/D" + std::to_string(i % 50) + "/F" +
                                                   std::to_string(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->Size, i);
  }
  // 5000 % 50 is 0, so this path follows the same pattern as the stored ones and is the first
  // number past the last, f4999.
  EXPECT_EQ(table.Find("Velmoran/Content/d0/f5000"), nullptr);
}

TEST(RecordTable, HexDigestsAreReadInEitherCaseAndWrittenInLowerCase) {
  const std::string lower = "00ff10a9e3b0c44298fc1c149afbf4c8996fb924";
  engine::SHA1Bytes bytes{};
  ASSERT_TRUE(engine::DecodeHex(lower, bytes));
  // Two digits make one byte, so characters 2 and 3, "ff", land in bytes[1].
  EXPECT_EQ(bytes[1], 0xFF);
  // The leading "x" must survive: AppendHex adds to the text and does not replace it.
  std::string text = "x";
  engine::AppendHex(text, bytes.data(), bytes.size());
  EXPECT_EQ(text, "x" + lower);

  engine::SHA1Bytes upper{};
  ASSERT_TRUE(engine::DecodeHex("00FF10A9E3B0C44298FC1C149AFBF4C8996FB924", upper));
  EXPECT_EQ(upper, bytes);
  std::string notHex = lower;
  // 'g' is the first letter past the hex digits.
  notHex[7] = 'g';
  std::string blank = lower;
  blank[0] = ' ';
  // A digest needs exactly 40 digits, so 39 and 41 are refused, as is a leading blank, which many
  // number parsers skip. The 0xff bytes are negative where char is signed, which matters to a
  // decoder that looks characters up in a table.
  for (const std::string& bad : {lower.substr(1), lower + "0", notHex, blank, std::string(40, '\xff')}) {
    EXPECT_FALSE(engine::DecodeHex(bad, bytes)) << bad;
  }
}

}  // namespace
