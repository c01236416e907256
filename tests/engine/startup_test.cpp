/*
 * Runs the engine's startup against a temporary data folder and a fake or damaged settings store,
 * then reads the outcome back from the program log and the manifest address. The fixture sets the
 * environment before a test body runs, because EngineStartup takes no arguments and leaves its
 * results in global state. The remaining tests work on such state directly, covering the server
 * roots and the command line, and on the text form of floating-point numbers.
 */
#include <gtest/gtest.h>

#include <charconv>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "tests/engine/ProgramLogTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using doubles::FakeRegistry;
using testsupport::ReadFileBytes;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The "other case" entry below leaves out the leading backslash and changes the case, and must
// still select the debug manifest.
const char kKey[] = "\\Software\\Velmoran";

class StartupTest : public enginetest::ProgramLogTest {
 protected:
  StartupTest() : ProgramLogTest("VelmoranDownloader") {}
  void TearDown() override {
    ProgramLogTest::TearDown();
    // The reporter is global, so one left set would still be called by registry work in later
    // tests.
    platform::SetRegistryReporter(nullptr);
  }

  std::string LogText() { return ReadFileBytes(dir / "Velmoran/Saved/logs/VelmoranDownloader.log"); }

  // dir must stay declared before the two variables below: localAppData takes its path while being
  // built, and members are destroyed in reverse order.
  TempDir dir;
  ScopedEnv localAppData{"LOCALAPPDATA", dir.Path()};
  // The trailing slash is deliberate: the addresses expected below have a single slash before
  // "distribution", so startup must not double it.
  ScopedEnv root{"VELMORAN_DISTRIBUTION_ROOT", "http://127.0.0.1:8080/"};
};

// Only an integer above zero selects debug.xml: 1 and 2147483647 do, while 0, -5 and the string
// "1" stay with public.xml.
TEST_F(StartupTest, ManifestIsPublicUnlessDebugVersionIsPositive) {
  struct Case {
    const char* what;
    void (*seed)(FakeRegistry&);
    const char* manifest;
  } cases[] = {
      {"no key", [](FakeRegistry&) {}, "public.xml"},
      {"key without value", [](FakeRegistry& r) { r.SetKey(kKey); }, "public.xml"},
      {"0", [](FakeRegistry& r) { r.SetInteger(kKey, "debugVersion", 0); }, "public.xml"},
      {"-5", [](FakeRegistry& r) { r.SetInteger(kKey, "debugVersion", -5); }, "public.xml"},
      {"1", [](FakeRegistry& r) { r.SetInteger(kKey, "debugVersion", 1); }, "debug.xml"},
      {"2147483647", [](FakeRegistry& r) { r.SetInteger(kKey, "debugVersion", 2147483647); }, "debug.xml"},
      {"other case", [](FakeRegistry& r) { r.SetInteger("software\\VELMORAN", "DEBUGVERSION", 3); }, "debug.xml"},
      {"a string", [](FakeRegistry& r) { r.SetString(kKey, "debugVersion", "1"); }, "public.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing hands the fake to EngineStartup, so it has to exist before the call and outlive it;
    // a new one per case keeps earlier values out.
    FakeRegistry registry;
    c.seed(registry);
    const bool hadKey = registry.HasKey(kKey);
    engine::EngineStartup();
    const std::string expected = std::string("http://127.0.0.1:8080/distribution/") + c.manifest + "?rnd=";
    // Only the part up to "?rnd=" is compared, since what follows changes with the time.
    EXPECT_EQ(engine::ManifestURL.substr(0, expected.size()), expected);
    EXPECT_EQ(registry.HasKey(kKey), hadKey) << "the key is only read, never created";
    EXPECT_TRUE(registry.Writes().empty());
  }
}

TEST_F(StartupTest, LogsStartedFirstAndStampsTheManifestWithTheTime) {
  FakeRegistry registry;
  const double before = platform::NowAsDateTime();
  engine::EngineStartup();
  const double after = platform::NowAsDateTime();

  // The first match at offset 20 leaves room for just the twenty characters before the bracket;
  // any earlier entry would push it further.
  EXPECT_EQ(LogText().find("] Started\r\n"), 20u);
  const std::string url = engine::ManifestURL;
  std::string number = url.substr(url.find("?rnd=") + 5);
  ASSERT_FALSE(number.empty());
  // from_chars accepts only a point, whatever the locale, so the user's decimal separator is
  // replaced before parsing.
  const std::size_t separator = number.find(platform::UserLocale().Decimal);
  if (separator != std::string::npos) number[separator] = '.';
  double stamp = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), stamp);
  ASSERT_EQ(error, std::errc());
  EXPECT_EQ(end, number.data() + number.size()) << url;
  // The stamp is rounded text, so it may fall just outside the two readings. With five digits
  // before the separator, fifteen digits leave ten decimals, an error of at most 5e-11.
  EXPECT_GE(stamp, before - 1e-9);
  EXPECT_LE(stamp, after + 1e-9);
  EXPECT_LE(number.size(), 16u) << "15 significant digits at most";
}

TEST_F(StartupTest, ADamagedSettingsStoreIsReportedInTheLog) {
#ifdef _WIN32
  GTEST_SKIP() << "the settings store is the registry on Windows: no file to damage";
#endif
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.Path());
  config.Write("Velmoran/registry", "not a settings store\n");
  engine::EngineStartup();
  const std::string log = LogText();
  EXPECT_EQ(log.find("] Started\r\n"), 20u);
  EXPECT_NE(log.find(config.Path() + "/Velmoran/registry\" is damaged"), std::string::npos) << log;
  // Startup goes on with the public manifest and leaves the damaged file's bytes as they were.
  EXPECT_EQ(ReadFileBytes(config / "Velmoran/registry"), "not a settings store\n");
  EXPECT_NE(engine::ManifestURL.find("/distribution/public.xml?rnd="), std::string::npos);
}

TEST_F(StartupTest, AnUnwritableLogStopsTheStartup) {
  FakeRegistry registry;
  // LOCALAPPDATA now names a plain file, so no log folder can be made beneath it.
  ScopedEnv broken("LOCALAPPDATA", dir.Write("file", "x"));
  EXPECT_THROW(engine::EngineStartup(), engine::IOError);
}

TEST(EngineState, InitialValuesRootsAndFinalization) {
  {
    ScopedEnv root("VELMORAN_DISTRIBUTION_ROOT", "http://localhost:1//");
    ScopedEnv vendor("VELMORAN_VENDOR_ROOT", "http://vendor.test");
    EXPECT_EQ(engine::DistributionServerRoot(), "http://localhost:1");
    EXPECT_EQ(engine::VendorSiteRoot(), "http://vendor.test");
  }
  {
    ScopedEnv root("VELMORAN_DISTRIBUTION_ROOT", std::nullopt);
    ScopedEnv vendor("VELMORAN_VENDOR_ROOT", "");
    EXPECT_EQ(engine::DistributionServerRoot(), VELMORAN_DISTRIBUTION_ROOT);
    EXPECT_EQ(engine::VendorSiteRoot(), VELMORAN_VENDOR_ROOT);
  }
  // These hold only while no earlier test in the same process has changed the two globals.
  EXPECT_EQ(engine::IsDownloaderProcess, false);
  EXPECT_EQ(engine::NotifyWindowHandle, 0u);
  engine::EngineFinalization();
  EXPECT_EQ(engine::ManifestURL, "");
  EXPECT_EQ(engine::DistributionURL, "");
}

TEST(EngineState, CommandLine) {
  char a0[] = "/games/VelmoranLauncher";
  char a1[] = "/debug";
  char* argv[] = {a0, a1, nullptr};
  engine::SetCommandLine(2, argv);
  EXPECT_EQ(engine::ParamStr(0), "/games/VelmoranLauncher");
  EXPECT_EQ(engine::ParamStr(1), "/debug");
  EXPECT_EQ(engine::ParamStr(2), "");
  EXPECT_EQ(engine::ParamStr(-1), "");
  engine::SetCommandLine(0, nullptr);
  EXPECT_EQ(engine::ParamStr(0), platform::ProgramFilePath());  // without argv[0]: the running file
}

TEST(FloatToStr, GeneralFormatWithFifteenDigits) {
  // Plain notation holds up to fifteen integer digits: 123456789012345 is written out, while 1e15
  // has sixteen and becomes "1E15". Small values switch between 0.00001 and "1E-6".
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {43283.2711805556, "43283.2711805556"},
      {45000.123456789012, "45000.123456789"},  // the 15th digit is a zero, dropped
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e15, "1E15"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {-1.5e-7, "-1.5E-7"},
      {100.0, "100"},
  };
  const char decimal = platform::UserLocale().Decimal;
  for (const Case& c : cases) {
    std::string expected = c.text;
    for (char& ch : expected) {
      if (ch == '.') ch = decimal;
    }
    EXPECT_EQ(engine::FloatToStr(c.value), expected) << c.text;
  }
}

}  // namespace
