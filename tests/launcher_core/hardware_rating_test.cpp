/*
 * Exercises the launcher's hardware rating from request to result: building the request URL,
 * parsing the server's reply, reading and storing the registry record, choosing the first request
 * at start-up and carrying out a reply. Registry access goes to a fake whose write list shows what
 * was stored, and the user-facing steps go to a recording host that turns each call into a text.
 * Comparing those texts in order checks which steps ran, with what arguments and in what sequence.
 * The fake registry must exist before the launcher function is called, since it is never passed
 * in.
 */
#include "launcher/HardwareRating.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/Log.h"
#include "launcher/IniFile.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using launcher::HardwareReply;
using launcher::HardwareReplyError;
using launcher::StartRequest;

const char kKey[] = "\\Software\\Velmoran";

// An absent value gives nullopt and a stored empty text gives "", so the tests can tell "never
// written" from "written empty".
std::optional<std::string> Stored(const doubles::FakeRegistry& registry, const char* name) {
  std::optional<doubles::FakeRegistry::Value> value = registry.Get(kKey, name);
  if (!value) return std::nullopt;
  return value->Text;
}

// A registry whose key opens but which takes no value.
class RegistryRefusingValues : public doubles::FakeRegistry {
 public:
  // With FailWrites alone the key itself cannot be opened; the CreateKey override reports success
  // regardless, which moves the failure on to storing a value.
  RegistryRefusingValues() { FailWrites = true; }
  bool CreateKey(const std::string& key) override {
    SetKey(key);
    return true;
  }
};

// ---- URL ----

TEST(HardwareRatingURLTest, EncodesExactlyTheReservedBytes) {
  // Spells out the expected rule independently of the encoder: control bytes, the blank and
  // everything from 127 up are encoded, plus the listed punctuation. Underscore (95) and tilde
  // (126) are among the encoded bytes, while '-' (45), '.' (46) and '*' (42) pass unchanged.
  auto mustEncode = [](int b) {
    if (b <= 32 || b >= 127) return true;
    switch (b) {
      // clang-format off
      case 34: case 35: case 37: case 38: case 43: case 47:
      case 58: case 59: case 60: case 61: case 62: case 63: case 64:
      case 91: case 92: case 93: case 94: case 95: case 96:
      case 123: case 124: case 125: case 126:
        return true;
      default:
        return false;
        // clang-format on
    }
  };
  const char* hex = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // Built by length, so byte 0 also gives a string of one character instead of an empty one.
    const std::string in(1, static_cast<char>(b));
    // The high four bits give the first digit and the low four the second: '/' is 47, so 47 >> 4
    // is 2, 47 & 15 is 15, and the result is %2F.
    const std::string expected = mustEncode(b) ? std::string{'%', hex[b >> 4], hex[b & 15]} : in;
    EXPECT_EQ(launcher::EncodeURLElement(in), expected) << "byte " << b;
  }
}

// The card text is encoded with its trailing carriage return, which becomes %0D. An empty
// identifier still leaves its "id=" in place, and the memory size is printed unsigned, so
// 4294967295 does not turn negative.
TEST(HardwareRatingURLTest, RequestCarriesIdCardsAndMemory) {
  EXPECT_EQ(launcher::HardwareRatingURL("http://vendor.test", "Q1W2E3", "NVIDIA GeForce GTX 1060\r", 16384),
            "http://vendor.test/ajax/hwtest.php?id=Q1W2E3&v=NVIDIA%20GeForce%20GTX%201060%0D&m=16384");
  EXPECT_EQ(launcher::HardwareRatingURL("http://v", "", "EPCIError:No bus & 100% #1", 0),
            "http://v/ajax/hwtest.php?id=&v=EPCIError%3ANo%20bus%20%26%20100%25%20%231&m=0");
  EXPECT_EQ(launcher::HardwareRatingURL("http://v", "A", "B", 4294967295u),
            "http://v/ajax/hwtest.php?id=A&v=B&m=4294967295");
}

// ---- Reply parsing ----

struct ParseCase {
  const char* name;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
  std::string reply;
  bool hasRating;
  std::int32_t rating;
  std::optional<std::string> config;
};

class ParseHardwareReplyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHardwareReplyTest, Reads) {
  HardwareReply r = launcher::ParseHardwareReply(GetParam().reply);
  EXPECT_EQ(r.HasRating, GetParam().hasRating);
  // Without a rating line the rating column of the table is a mere filler of 0, so it is not
  // compared.
  if (GetParam().hasRating) {
    EXPECT_EQ(r.Rating, GetParam().rating);
  }
  EXPECT_EQ(r.Config, GetParam().config);
}

// The character after "rating" is skipped unread, so "+ratingX5" gives 5. What follows must be an
// integer to its end: "5 ", "2.5" and 99999999999 all give -1, yet still count as having a rating.
// The word is case-sensitive and must open the first line, but a CONFIG line is found even when
// the rating is not. The last CONFIG line wins, and CR, LF and CR LF each end a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHardwareReplyTest,
    ::testing::Values(ParseCase{"RatingAndConfig", "+rating=4\r\nCONFIG:sh=2,tx=3", true, 4, "sh=2,tx=3"},
                      ParseCase{"AnySeparator", "+rating:2", true, 2, std::nullopt},
                      ParseCase{"SeparatorNotRead", "+ratingX5\n", true, 5, std::nullopt},
                      ParseCase{"Negative", "+rating=-3", true, -3, std::nullopt},
                      ParseCase{"Zero", "+rating=0\r", true, 0, std::nullopt},
                      ParseCase{"NotAnInteger", "+rating=abc", true, -1, std::nullopt},
                      ParseCase{"TrailingBlank", "+rating=5 ", true, -1, std::nullopt},
                      ParseCase{"Fraction", "+rating=2.5", true, -1, std::nullopt},
                      ParseCase{"TooLarge", "+rating=99999999999", true, -1, std::nullopt},
                      ParseCase{"WordOnly", "+rating", true, -1, std::nullopt},
                      ParseCase{"SeparatorOnly", "+rating=", true, -1, std::nullopt},
                      ParseCase{"CapitalR", "+Rating=3\nCONFIG:sh=1", false, 0, "sh=1"},
                      ParseCase{"EmptyFirstLine", "+\r\nrating=3", false, 0, std::nullopt},
                      ParseCase{"RatingNotFirst", "+hello\nrating=3", false, 0, std::nullopt},
                      ParseCase{"LastConfigWinsAcrossLineEnds",
                                "+rating=1\nCONFIG:a=1\rconfig:b=2\r\nCONFIG:c=3\n\nother", true, 1, "c=3"},
                      ParseCase{"EmptyConfig", "+rating=2\r\n\r\nCONFIG:", true, 2, ""},
                      ParseCase{"ConfigOnFirstLineToo", "+CONFIG:x=1", false, 0, "x=1"},
                      ParseCase{"LfCrIsTwoLineEnds", "+rating=3\n\rCONFIG:x=1", true, 3, "x=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply with nothing after the plus sign, or nothing at all, has no first line and raises an
// error. An empty first line, as in "+\r\nrating=3", is not an error but a reply without a rating.
TEST(ParseHardwareReplyTest, NoLineIsAnError) {
  EXPECT_THROW(launcher::ParseHardwareReply("+"), HardwareReplyError);
  EXPECT_THROW(launcher::ParseHardwareReply(""), HardwareReplyError);
}

TEST(ParseHardwareReplyTest, ArbitraryBytesNeverCrash) {
  // The fixed seed makes each run test the same replies, so a failure can be repeated.
  std::mt19937 gen(12345);
  const std::string pieces[] = {"+", "rating", "=", "CONFIG:", "\r", "\n", "-", "7", "\0", "\xFF", "0x", ","};
  for (int round = 0; round < 3000; ++round) {
    std::string reply;
    const int parts = static_cast<int>(gen() % 40);
    for (int i = 0; i < parts; ++i) {
      // About one part in three is a random byte and the rest are fragments of the real format, so
      // that many replies get past the first checks of the parser.
      if (gen() % 3 == 0) {
        reply += static_cast<char>(gen() & 0xFF);
      } else {
        reply += pieces[gen() % std::size(pieces)];
      }
    }
    // HardwareReplyError is an accepted outcome for such input; an exception of another type
    // escapes and fails the test. A result without a rating must hold -1, so a caller that ignores
    // HasRating does not see 0 stars.
    try {
      HardwareReply r = launcher::ParseHardwareReply(reply);
      if (!r.HasRating) {
        EXPECT_EQ(r.Rating, -1);
      }
    } catch (const HardwareReplyError&) {
    }
  }
}

// The texts begin with a carriage return because they are appended to an existing summary as a new
// line. The remark is tied to exactly one star: 0 stars does not get it.
TEST(HardwareRatingTest, RatingSummaryTexts) {
  EXPECT_EQ(launcher::RatingSummaryText(0), "\rVideo Card Rating: 0 stars");
  EXPECT_EQ(launcher::RatingSummaryText(1), "\rVideo Card Rating: 1 stars - NOT GOOD");
  EXPECT_EQ(launcher::RatingSummaryText(5), "\rVideo Card Rating: 5 stars");
}

// ---- Start-up steps ----

TEST(RegistryStepTest, FirstStartMakesAndStoresTheIdentifier) {
  doubles::FakeRegistry registry;
  launcher::RegistryRecord rec = launcher::ReadRegistryRecord("NVIDIA GeForce GTX 1060\r");
  EXPECT_FALSE(rec.VideoMatches);
  EXPECT_FALSE(rec.SuggestedConfig.has_value());
  // Ends the test if the length is wrong; the identifier is 100 characters drawn from digits and
  // capital letters.
  ASSERT_EQ(rec.HwId.size(), 100u);
  EXPECT_EQ(rec.HwId.find_first_not_of("0123456789QWERTYUIOPASDFGHJKLZXCVBNM"), std::string::npos);
  EXPECT_EQ(Stored(registry, "hwid"), rec.HwId);
  EXPECT_EQ(registry.Writes().size(), 1u);  // nothing but the identifier

  // The next start reads the same identifier and makes no new one.
  launcher::RegistryRecord again = launcher::ReadRegistryRecord("NVIDIA GeForce GTX 1060\r");
  EXPECT_EQ(again.HwId, rec.HwId);
  // The count is still 1 from the first start, so the second call wrote nothing.
  EXPECT_EQ(registry.Writes().size(), 1u);
}

// The comparison is exact to the byte: a missing trailing carriage return or a different letter
// case makes it a different card, while two empty texts match. A mismatch does not discard the
// stored configuration or identifier, and since the identifier exists nothing is written.
TEST(RegistryStepTest, ComparesTheStoredCardExactly) {
  struct Case {
    std::string stored;
    std::string current;
    bool matches;
  };
  const Case cases[] = {
      {"NVIDIA GeForce GTX 1060\r", "NVIDIA GeForce GTX 1060\r", true},
      {"NVIDIA GeForce GTX 1060", "NVIDIA GeForce GTX 1060\r", false},
      {"nvidia geforce gtx 1060\r", "NVIDIA GeForce GTX 1060\r", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    doubles::FakeRegistry registry;
    registry.SetString(kKey, "video", c.stored);
    registry.SetString(kKey, "suggestedConfig", "sh=1");
    registry.SetString(kKey, "hwid", "ID");
    launcher::RegistryRecord rec = launcher::ReadRegistryRecord(c.current);
    EXPECT_EQ(rec.VideoMatches, c.matches) << c.stored;
    EXPECT_EQ(rec.SuggestedConfig, "sh=1");
    EXPECT_EQ(rec.HwId, "ID");
    EXPECT_EQ(registry.Writes().size(), 0u);
  }
}

TEST(RegistryStepTest, KeyThatCannotBeOpenedGivesEmptyRecord) {
  doubles::FakeRegistry registry;
  // Stored text and current card are equal here, so VideoMatches could be true only if the record
  // were read in spite of the unopened key.
  registry.SetString(kKey, "video", "X\r");
  registry.SetString(kKey, "suggestedConfig", "sh=1");
  registry.SetString(kKey, "hwid", "ID");
  registry.FailWrites = true;  // the key cannot be opened
  launcher::RegistryRecord rec = launcher::ReadRegistryRecord("X\r");
  EXPECT_FALSE(rec.VideoMatches);
  EXPECT_FALSE(rec.SuggestedConfig.has_value());
  // No identifier is made up either; the empty text shows that a new one is tied to an open key.
  EXPECT_EQ(rec.HwId, "");
}

// The key opens but holds no identifier, so a new one is made; failing to store it raises an error
// instead of returning an identifier that the next start would not find.
TEST(RegistryStepTest, FailedIdentifierStoreRaises) {
  RegistryRefusingValues registry;
  EXPECT_THROW(launcher::ReadRegistryRecord("X\r"), std::runtime_error);
}

// The second call replaces the value of the first, leaving one serverHWId line. The section was
// missing at first and is added at the end after a blank line, with the existing section
// untouched.
TEST(RegistryStepTest, ServerHWIdGoesIntoThePerProjectFile) {
  testsupport::TempDir dir;
  const std::string path = (dir / "EditorPerProjectuserSettings.ini");
  testsupport::WriteFileBytes(path, "[/Script/UnrealEd.EditorPerProjectUserSettings]\r\nbX=True\r\n");
  launcher::WriteServerHWId("FIRST", path);
  launcher::WriteServerHWId("SECOND", path);
  EXPECT_EQ(testsupport::ReadFileIfAny(path),
            "[/Script/UnrealEd.EditorPerProjectUserSettings]\r\nbX=True\r\n\r\n"
            "[/Script/Velmoran.VM_GameInstance]\r\nserverHWId=SECOND\r\n");
}

// The update check comes first only when the card is unchanged and a suggested configuration is
// stored; if either is lacking, the rating is requested again.
TEST(RegistryStepTest, ChoiceOfFirstRequest) {
  EXPECT_EQ(launcher::ChooseStartRequest(true, "sh=1"), StartRequest::CheckForUpdates);
  EXPECT_EQ(launcher::ChooseStartRequest(true, ""), StartRequest::RequestHardwareRating);
  EXPECT_EQ(launcher::ChooseStartRequest(false, "sh=1"), StartRequest::RequestHardwareRating);
  EXPECT_EQ(launcher::ChooseStartRequest(false, ""), StartRequest::RequestHardwareRating);
}

// ---- ProcessHardwareReply ----

class RecordingHost : public launcher::HardwareReplyHost {
 public:
  bool AnswerYes = false;
  bool ApplyFails = false;
  std::vector<std::string> Events;

  void AppendToHardwareSummary(const std::string& text) override { Events.push_back("summary:" + text); }
  bool AskWarningYesNo(const std::string& caption, const std::string& text) override {
    // The long question is shortened to "question" only when it equals the constant; a different
    // text is recorded in full and shows in the failure message.
    Events.push_back("ask:" + caption + ":" + (text == launcher::kZeroRatingQuestion ? "question" : text));
    return AnswerYes;
  }
  // Returns to the caller instead of ending the program, so any step wrongly taken after a refusal
  // would still be recorded.
  void ShowMessageAndTerminate(const std::string& text) override { Events.push_back("refuse:" + text); }
  void ApplySuggestedConfig(const std::string& text) override {
    // Recorded before the throw, so the failed attempt remains visible in the list.
    Events.push_back("apply:" + text);
    if (ApplyFails) throw launcher::IniWriteError("Cannot write the settings file");
  }
  void CheckForUpdates() override { Events.push_back("check"); }
};

// One reply with the state before it and the state expected after it. A storedVideo of nullopt
// means that the registry must not have been written at all.
struct ReplyCase {
  const char* name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  std::string reply;
  bool answerYes;
  std::string storedConfig;  // FSuggestedConfig before the reply
  std::vector<std::string> events;
  std::optional<std::string> storedVideo;  // registry "video" afterwards
  std::string configAfter;                 // FSuggestedConfig afterwards
};

class ProcessHardwareReplyTest : public ::testing::TestWithParam<ReplyCase> {
 protected:
  // Handling a reply writes to the log, so LOCALAPPDATA is pointed at a temporary folder first.
  // The locals are static, which keeps the folder and the variable in place for the rest of the
  // run even if this is called again for another suite on the same fixture. They are destroyed in
  // reverse order, the variable being restored before the folder goes.
  static void SetUpTestSuite() {
    static testsupport::TempDir logs;
    static testsupport::ScopedEnv env("LOCALAPPDATA", logs.Path());
  }
};

const char kCards[] = "NVIDIA GeForce GTX 1060\r";

TEST_P(ProcessHardwareReplyTest, Branch) {
  const ReplyCase& c = GetParam();
  doubles::FakeRegistry registry;
  RecordingHost host;
  host.AnswerYes = c.answerYes;
  std::string config = c.storedConfig;
  // The config argument goes in as the stored suggestion and may come out replaced by the one from
  // the reply.
  launcher::ProcessHardwareReply(c.reply, kCards, config, host);
  EXPECT_EQ(host.Events, c.events);
  EXPECT_EQ(config, c.configAfter);
  EXPECT_EQ(Stored(registry, "video"), c.storedVideo);
  // Card and configuration are stored together: when one is expected, the other must equal the
  // configuration left in memory.
  if (c.storedVideo) {
    EXPECT_EQ(Stored(registry, "suggestedConfig"), c.configAfter);
  } else {
    EXPECT_EQ(registry.Writes().size(), 0u);
  }
}

// A missing or negative rating goes straight on to the update check and ignores any CONFIG line:
// "+rating=abc" with sh=1 leaves the stored text empty. A zero asks first; "no" ends with the
// refusal and no update check, "yes" continues as for a positive rating. That path applies the
// configuration, extends the summary, stores the record and checks for updates. Without a CONFIG
// line the stored text is applied again, even when it is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessHardwareReplyTest,
    ::testing::Values(
        ReplyCase{"NoRatingLine", "+hello\r\nCONFIG:sh=1", false, "", {"check"}, std::nullopt, ""},
        ReplyCase{"UnknownCard",
                  "+rating=abc\r\nCONFIG:sh=1",
                  false,
                  "",
                  {"summary:\rUnknown video card", "check"},
                  std::nullopt,
                  ""},
        ReplyCase{"NegativeRating",
                  "+rating=-1",
                  false,
                  "old",
                  {"summary:\rUnknown video card", "check"},
                  std::nullopt,
                  "old"},
        ReplyCase{"ZeroAnsweredNo",
                  "+rating=0\nCONFIG:sh=0",
                  false,
                  "",
                  {"ask:Warning:question",
                   "refuse:We are sorry your hardward is not good enough. Pls consider upgrade your video card to "
                   "some newest NVIDIA products."},
                  std::nullopt,
                  ""},
        ReplyCase{"ZeroAnsweredYes",
                  "+rating=0\nCONFIG:sh=0",
                  true,
                  "",
                  {"ask:Warning:question", "apply:sh=0", "summary:\rVideo Card Rating: 0 stars", "check"},
                  kCards,
                  "sh=0"},
        ReplyCase{"OneIsNotGood",
                  "+rating=1\r\nCONFIG:sh=1,tx=1",
                  false,
                  "",
                  {"apply:sh=1,tx=1", "summary:\rVideo Card Rating: 1 stars - NOT GOOD", "check"},
                  kCards,
                  "sh=1,tx=1"},
        ReplyCase{"NoConfigKeepsStoredText",
                  "+rating:2",
                  false,
                  "sh=3",
                  {"apply:sh=3", "summary:\rVideo Card Rating: 2 stars", "check"},
                  kCards,
                  "sh=3"},
        ReplyCase{"NoConfigNothingStored",
                  "+rating:2",
                  false,
                  "",
                  {"apply:", "summary:\rVideo Card Rating: 2 stars", "check"},
                  kCards,
                  ""},
        ReplyCase{"SecondConfigLineCounts",
                  "+rating=4\nCONFIG:sh=1\nCONFIG:sh=2,tx=3\n",
                  false,
                  "",
                  {"apply:sh=2,tx=3", "summary:\rVideo Card Rating: 4 stars", "check"},
                  kCards,
                  "sh=2,tx=3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows how far processing gets for each kind of failure. An unparsable reply stops before any
// host call, and a settings file that cannot be written stops before the summary and the registry,
// so the card is not recorded as rated.
TEST_F(ProcessHardwareReplyTest, ErrorsStopBeforeTheRecord) {
  {
    SCOPED_TRACE("reply without a line");
    doubles::FakeRegistry registry;
    RecordingHost host;
    std::string config;
    EXPECT_THROW(launcher::ProcessHardwareReply("+", kCards, config, host), HardwareReplyError);
    EXPECT_TRUE(host.Events.empty());
    EXPECT_EQ(registry.Writes().size(), 0u);
  }
  {
    SCOPED_TRACE("settings file not writable");
    doubles::FakeRegistry registry;
    RecordingHost host;
    host.ApplyFails = true;
    std::string config;
    EXPECT_THROW(launcher::ProcessHardwareReply("+rating=3\nCONFIG:sh=1", kCards, config, host),
                 launcher::IniWriteError);
    EXPECT_EQ(host.Events, std::vector<std::string>{"apply:sh=1"});
    EXPECT_EQ(registry.Writes().size(), 0u);
  }
  {
    SCOPED_TRACE("registry key cannot be opened");
    doubles::FakeRegistry registry;
    registry.FailWrites = true;  // the key cannot be opened
    RecordingHost host;
    std::string config;
    // No exception is expected: an unopened registry key loses the record, but the summary and the
    // update check still follow.
    launcher::ProcessHardwareReply("+rating=3", kCards, config, host);
    EXPECT_EQ(host.Events, (std::vector<std::string>{"apply:", "summary:\rVideo Card Rating: 3 stars", "check"}));
  }
}

TEST_F(ProcessHardwareReplyTest, ReplyIsLogged) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env("LOCALAPPDATA", dir.Path());
  // The variable is changed before this reset, as earlier tests may have logged to another folder.
  // The second reset comes before the files are read back.
  engine::ResetLogForTesting();
  doubles::FakeRegistry registry;
  RecordingHost host;
  std::string config;
  launcher::ProcessHardwareReply("+rating=2\r\nCONFIG:sh=1", kCards, config, host);
  engine::ResetLogForTesting();
  std::string logs;
  // Gathers the content of every file below the folder, so the test does not depend on the name or
  // place of the log file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (entry.is_regular_file()) logs += testsupport::ReadFileIfAny(entry.path().string()).value_or("");
  }
  // The reply must appear in the log as received, with its plus sign and line end; the leading
  // bracket closes whatever prefix the log puts before the message.
  EXPECT_NE(logs.find("] HW Data: +rating=2\r\nCONFIG:sh=1"), std::string::npos) << logs;
}

}  // namespace
