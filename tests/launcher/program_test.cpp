// VelmoranLauncher itself, in the terminal front end, in a temporary game folder
// against the tools' distribution server (which also answers the vendor's
// hardware test): an up-to-date game ends on "Play", missing files start the
// downloader (a stub that records its start), an unreachable server is retried
// every tick, and the rating is asked for on the first start, not on the
// second, and again once the stored video-card text differs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "launcher/IniFile.h"
#include "platform/Registry.h"
#include "tests/launcher/DistServer.h"
#include "tests/support/FileBytes.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using launchertest::DistServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ProgramResult;

const char kPak[] = "Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak";
const char kCantConnect[] = "Can't connect to the server, check your internet connection.";

// A program run with exactly `env` (and PATH), stdout and stderr together in Out.
testsupport::ProgramRequest Isolated(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                     const std::string& folder, std::chrono::milliseconds limit) {
  testsupport::ProgramRequest request;
  request.Argv = std::move(argv);
  request.Folder = folder;
  request.InheritEnvironment = false;
  request.Env.insert(env.begin(), env.end());
  request.MergeOutput = true;
  request.Limit = limit;
  return request;
}

// True once `after` has passed since the call (and `ready` holds, when given).
std::function<bool()> After(std::chrono::milliseconds after, std::function<bool()> ready = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  return [start, after, ready] { return std::chrono::steady_clock::now() >= start + after && (!ready || ready()); };
}

class LauncherProgram : public ::testing::Test {
 protected:
  LauncherProgram() {
    testsupport::WriteFileBytes(source / "go.exe", "the game's start program");
    testsupport::WriteFileBytes(source / kPak, std::string(3000, 'p'));
    const ProgramResult publish = testsupport::RunProgram(
        Isolated({launchertest::BinaryDir() + "/bin/velmoran-publish", "--quiet", source.Path(), dist.Path()}, {},
                 dist.Path(), std::chrono::seconds(30)));
    if (publish.ExitCode != 0) throw std::runtime_error("velmoran-publish failed: " + publish.Out);
  }

  void InstallGame() {
    fs::copy(source.Path(), game.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  std::map<std::string, std::string> Environment(const std::string& root) const {
    return {{"HOME", home.Path()},       {"LOCALAPPDATA", home / "local"},     {"XDG_CONFIG_HOME", home / "config"},
            {"VELMORAN_UI", "terminal"}, {"VELMORAN_DISTRIBUTION_ROOT", root}, {"VELMORAN_VENDOR_ROOT", root}};
  }

  // Runs the launcher from the game folder, where it is installed (its own
  // folder receives the installation copy of the game settings).
  // The launcher, installed in the game folder.
  std::string CopyLauncher() {
    const std::string program = game / "VelmoranLauncher";
    if (!fs::exists(program)) fs::copy_file(launchertest::BinaryDir() + "/bin/VelmoranLauncher", program);
    return program;
  }

  ProgramResult Launch(const std::string& root, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       const std::map<std::string, std::string>& extra = {}) {
    const std::string program = CopyLauncher();
    std::map<std::string, std::string> env = Environment(root);
    for (const auto& [k, v] : extra) env[k] = v;
    return testsupport::RunProgram(Isolated({program}, env, game.Path(), limit));
  }

  std::unique_ptr<platform::RegistryStore> Registry() const {
    return platform::CreateFileRegistryStore(home / "config/Velmoran/registry");
  }

  static std::string LastLine(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  testsupport::TempDir source, dist, game, home;
};

TEST_F(LauncherProgram, RatesOnceThenChecksAndOffersPlay) {
  DistServer server(dist.Path(), "+rating=3\\r\\nCONFIG:fs=0,res=80,sh=1");
  InstallGame();

  // First start: identifier, rating, suggested settings, then the update check.
  const ProgramResult first = Launch(server.Root());
  EXPECT_EQ(first.ExitCode, 0) << first.Out;
  EXPECT_EQ(LastLine(first.Out), "Play") << first.Out;
  EXPECT_THAT(first.Out, HasSubstr("Checking your hardware online ..."));
  const std::vector<std::string> targets = server.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].rfind("/ajax/hwtest.php?id=", 0), 0u);
  EXPECT_EQ(targets[1].rfind("/distribution/public.xml?rnd=", 0), 0u);

  const auto registry = Registry();
  const std::optional<std::string> hwid = registry->ReadString("\\Software\\Velmoran", "hwid");
  ASSERT_TRUE(hwid.has_value());
  EXPECT_EQ(hwid->size(), 100u);
  EXPECT_THAT(targets[0], HasSubstr("id=" + *hwid + "&v="));
  EXPECT_EQ(registry->ReadString("\\Software\\Velmoran", "suggestedConfig"), "fs=0,res=80,sh=1");
  EXPECT_TRUE(registry->ReadString("\\Software\\Velmoran", "video").has_value());
  const std::string config = home / "local/Velmoran/Saved/Config/WindowsNoEditor/";
  EXPECT_EQ(launcher::IniFile(config + "EditorPerProjectuserSettings.ini")
                .ReadString("/Script/Velmoran.VM_GameInstance", "serverHWId"),
            *hwid);
  for (const std::string& file :
       {config + "GameUserSettings.ini", game / "Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(launcher::IniFile(file).ReadString("ScalabilityGroups", "sg.ResolutionQuality"), "80");
    EXPECT_EQ(launcher::IniFile(file).ReadString("ScalabilityGroups", "sg.ShadowQuality"), "1");
  }

  // Second start: the card is known and a configuration stored: no rating.
  const ProgramResult second = Launch(server.Root());
  EXPECT_EQ(second.ExitCode, 0) << second.Out;
  EXPECT_EQ(LastLine(second.Out), "Play");
  EXPECT_THAT(second.Out, Not(HasSubstr("Checking your hardware online ...")));
  EXPECT_EQ(server.CountTargets("/ajax/hwtest.php"), 1);
  EXPECT_EQ(server.CountTargets("/distribution/public.xml"), 2);

  // Another video-card text than the stored one: a new rating.
  ASSERT_TRUE(registry->WriteString("\\Software\\Velmoran", "video", "NVIDIA GeForce GTX 960\r"));
  const ProgramResult third = Launch(server.Root());
  EXPECT_EQ(third.ExitCode, 0) << third.Out;
  EXPECT_EQ(server.CountTargets("/ajax/hwtest.php"), 2);
  EXPECT_EQ(Registry()->ReadString("\\Software\\Velmoran", "hwid"), hwid) << "made once";
}

struct HandOffCase {
  const char* name;
  bool installed;      // the game's pak file is there
  const char* answer;  // VELMORAN_ANSWER
  bool started;
  friend void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }
};

class LauncherProgramHandOff : public LauncherProgram, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(LauncherProgramHandOff, MissingFilesGoToTheDownloader) {
  const HandOffCase& c = GetParam();
  DistServer server(dist.Path(), "+rating=4");
  if (c.installed) testsupport::WriteFileBytes(game / kPak, std::string(3000, 'p'));
  // The downloader stand-in records that it was started, and where.
  const std::string stub = game / "VelmoranDownloader";
  testsupport::WriteFileBytes(stub, "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(stub, fs::perms::owner_all);

  const ProgramResult run = Launch(server.Root(), std::chrono::seconds(30), {{"VELMORAN_ANSWER", c.answer}});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_THAT(run.Out, Not(HasSubstr("Play")));
  EXPECT_THAT(run.Out, HasSubstr("Downloaded"));
  if (c.installed) {
    EXPECT_THAT(run.Out, HasSubstr("Do you want to download them now?"));
  }

  const std::string marker = game / "started.txt";
  if (c.started) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker)) << run.Out;
    EXPECT_EQ(testsupport::ReadFileIfAny(marker), game.Path() + "\n");
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherProgramHandOff,
                         ::testing::Values(HandOffCase{"new_install", false, "no", true},
                                           HandOffCase{"update_yes", true, "yes", true},
                                           HandOffCase{"update_no", true, "no", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A root list "dead;good": the manifest comes from the second root.
TEST_F(LauncherProgram, ADistributionRootListIsTriedInOrder) {
  DistServer server(dist.Path(), "+rating=4");
  InstallGame();
  const ProgramResult run = Launch("http://127.0.0.1:1;" + server.Root(), std::chrono::seconds(30),
                                   {{"VELMORAN_VENDOR_ROOT", server.Root()}});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(LastLine(run.Out), "Play") << run.Out;
  EXPECT_EQ(server.CountTargets("/distribution/public.xml"), 1);
}

TEST_F(LauncherProgram, AnUnreachableServerIsRetriedEveryTick) {
  InstallGame();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(launchertest::UnusedPort());
  const ProgramResult run = Launch(nobody, std::chrono::milliseconds(7500));
  EXPECT_EQ(run.ExitCode, -1) << "still trying when stopped:\n" << run.Out;
  std::size_t failures = 0;
  for (std::size_t at = run.Out.find(kCantConnect); at != std::string::npos; at = run.Out.find(kCantConnect, at + 1))
    ++failures;
  EXPECT_GE(failures, 2u) << run.Out;
  EXPECT_THAT(run.Out, HasSubstr(std::string(kCantConnect) + "\nChecking for the updates online ...\nConnecting\n"
                                                             "Connecting.\n"));
}

// ---- how runs end: each end says something, in the terminal and in the log

std::string LauncherLog(const testsupport::TempDir& home) {
  return testsupport::ReadFileIfAny(home / "local/Velmoran/Saved/logs/VelmoranLauncher.log").value_or("");
}

TEST_F(LauncherProgram, TheTerminalStaysWithTheDownloaderAndTakesItsExitCode) {
  DistServer server(dist.Path(), "+rating=4");
  const std::string stub = game / "VelmoranDownloader";
  testsupport::WriteFileBytes(stub, "#!/bin/sh\nsleep 1\necho downloader finished\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);

  const ProgramResult run = Launch(server.Root());
  EXPECT_EQ(run.ExitCode, 3) << run.Out;
  EXPECT_EQ(LastLine(run.Out), "downloader finished") << "the launcher ended before the downloader";
  const std::string log = LauncherLog(home);
  EXPECT_THAT(log, HasSubstr("] Handed over to the downloader\r\n"));
  EXPECT_THAT(log, HasSubstr("] Run ended: handed over to the downloader (exit code 0)\r\n"));
  EXPECT_THAT(log, HasSubstr("] The downloader ended with exit code 3\r\n"));
}

TEST_F(LauncherProgram, CtrlCSaysWhereTheRunStopped) {
  InstallGame();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(launchertest::UnusedPort());
  testsupport::ProgramRequest request = Isolated({CopyLauncher()}, Environment(nobody), game.Path(),
                                                 std::chrono::seconds(30));
  request.InterruptWhen = After(std::chrono::milliseconds(2500));
  const ProgramResult run = testsupport::RunProgram(request);
  EXPECT_EQ(run.ExitCode, 130) << run.Out;
  const std::string last = LastLine(run.Out);
  EXPECT_THAT(last, ::testing::StartsWith("Stopped by Ctrl-C at \"")) << run.Out;
  EXPECT_THAT(last, ::testing::EndsWith("\". The next start checks again from the beginning.")) << run.Out;
  const std::string log = LauncherLog(home);
  EXPECT_THAT(log, HasSubstr("] " + last + "\r\n"));
  EXPECT_THAT(log, HasSubstr("] Run ended: stopped by Ctrl-C (exit code 130)\r\n"));
}

TEST_F(LauncherProgram, AnInterruptOfTheWaitingLauncherIsHandedToTheDownloader) {
  DistServer server(dist.Path(), "+rating=4");
  const std::string stub = game / "VelmoranDownloader";
  testsupport::WriteFileBytes(stub,
                              "#!/bin/sh\ntrap 'echo downloader stopped; exit 130' INT\n"
                              "echo downloader running\n: > running\nwhile :; do sleep 0.1; done\n");
  fs::permissions(stub, fs::perms::owner_all);
  // SIGINT to the launcher alone (as `kill -INT` would send it), not to its
  // group, once the downloader runs.
  const std::string running = game / "running";
  testsupport::ProgramRequest request = Isolated({CopyLauncher()}, Environment(server.Root()), game.Path(),
                                                 std::chrono::seconds(30));
  request.InterruptWhen = After(std::chrono::milliseconds(200), [&] { return fs::exists(running); });
  request.InterruptWholeGroup = false;
  const ProgramResult run = testsupport::RunProgram(request);
  EXPECT_EQ(run.ExitCode, 130) << run.Out;
  EXPECT_THAT(run.Out, HasSubstr("downloader running\n"));
  EXPECT_EQ(LastLine(run.Out), "downloader stopped");
}

// ---- what the player saw end to end

// A manifest reply that happens to begin with "+" is the manifest, never a
// rating: it is refused once with its reason, no setting is written from it and
// nothing is asked again.
TEST_F(LauncherProgram, AManifestThatBeginsWithAPlusEndsOnceWithItsReason) {
  DistServer server(dist.Path(), "+rating=3\\r\\nCONFIG:sh=1");
  InstallGame();
  testsupport::WriteFileBytes(dist / "distribution/public.xml", "+rating=4\r\nCONFIG:sh=0,res=10");
  const ProgramResult run = Launch(server.Root(), std::chrono::seconds(20));
  EXPECT_EQ(run.ExitCode, 1) << run.Out;
  EXPECT_THAT(LastLine(run.Out), ::testing::StartsWith("Error with data. ")) << "the reason follows:\n" << run.Out;
  EXPECT_EQ(server.CountTargets("/distribution/public.xml"), 1);
  EXPECT_EQ(server.CountTargets("/ajax/hwtest.php"), 1);
  EXPECT_EQ(Registry()->ReadString("\\Software\\Velmoran", "suggestedConfig"), "sh=1") << "only the rating's";
  const std::string config = home / "local/Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini";
  EXPECT_NE(launcher::IniFile(config).ReadString("ScalabilityGroups", "sg.ResolutionQuality"), "10")
      << "a setting written from the manifest";
  EXPECT_LT(LauncherLog(home).size(), 8192u);
}

// The vendor site has no rating service (nginx answers 404) and the build has
// a key: the rating's failure is logged as such, the signed manifest is fetched
// and accepted, and "Play" is offered.
TEST_F(LauncherProgram, ARatingThatAnswers404LeavesTheSignedCheckAlone) {
  testsupport::NginxServer nginx;
  const std::string key = home / "studio.key";
  const ProgramResult keygen = testsupport::RunProgram(
      Isolated({launchertest::BinaryDir() + "/bin/velmoran-publish", "--keygen", key}, {}, home.Path(),
               std::chrono::seconds(30)));
  ASSERT_EQ(keygen.ExitCode, 0) << keygen.Out;
  const std::string publicKey = keygen.Out.substr(0, keygen.Out.find('\n'));  // its first line
  const ProgramResult publish = testsupport::RunProgram(
      Isolated({launchertest::BinaryDir() + "/bin/velmoran-publish", "--quiet", "--sign", key, source.Path(),
                nginx.Root()},
               {}, home.Path(), std::chrono::seconds(30)));
  ASSERT_EQ(publish.ExitCode, 0) << publish.Out;
  InstallGame();

  const std::string root = nginx.URL("");
  const ProgramResult run = Launch(root, std::chrono::seconds(30), {{"VELMORAN_MANIFEST_KEYS", publicKey}});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(LastLine(run.Out), "Play") << run.Out;
  const std::string log = LauncherLog(home);
  // The rating's own line names the status (in the transfer's words or the launcher's).
  const std::size_t rating = log.find("The hardware rating failed: ");
  ASSERT_NE(rating, std::string::npos) << log;
  EXPECT_THAT(log.substr(rating, log.find('\n', rating) - rating), HasSubstr("404")) << log;
  EXPECT_THAT(log, Not(HasSubstr("Manifest refused"))) << log;
}

// With a complete, verified install a server that cannot be reached still
// lets the player play: the terminal says why and ends on "Play".
TEST_F(LauncherProgram, ACompleteInstallOffersPlayWithoutTheServer) {
  DistServer server(dist.Path(), "+rating=4");
  InstallGame();
  const ProgramResult online = Launch(server.Root());
  ASSERT_EQ(LastLine(online.Out), "Play") << online.Out;

  const std::string nobody = "http://127.0.0.1:" + std::to_string(launchertest::UnusedPort());
  const ProgramResult offline = Launch(nobody, std::chrono::seconds(20));
  EXPECT_EQ(offline.ExitCode, 0) << offline.Out;
  EXPECT_EQ(LastLine(offline.Out), "Play") << offline.Out;
  EXPECT_THAT(offline.Out, HasSubstr(std::string(kCantConnect) + "\nThe game could not check for updates: "));
  EXPECT_THAT(LauncherLog(home), HasSubstr("Play offered without the server"));

  // A build this installation accepted but has not installed yet: no "Play"
  // without the server (the launcher keeps trying).
  testsupport::WriteFileBytes(source / "new.pak", "a file of the next build");
  const ProgramResult republish = testsupport::RunProgram(
      Isolated({launchertest::BinaryDir() + "/bin/velmoran-publish", "--quiet", source.Path(), dist.Path()}, {},
               dist.Path(), std::chrono::seconds(30)));
  ASSERT_EQ(republish.ExitCode, 0) << republish.Out;
  Launch(server.Root(), std::chrono::seconds(20), {{"VELMORAN_ANSWER", "no"}});
  const ProgramResult pending = Launch(nobody, std::chrono::milliseconds(4500));
  EXPECT_TRUE(pending.TimedOut) << pending.Out;
  EXPECT_THAT(pending.Out, Not(HasSubstr("The game could not check for updates"))) << pending.Out;
}

// SIGTERM is named as such, in the terminal and in the window, and every run
// ends its log with its "Run ended" line.
TEST_F(LauncherProgram, SigtermIsNamedAndEndsTheLog) {
  InstallGame();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(launchertest::UnusedPort());
  struct Case {
    const char* ui;
    bool printsTheLine;
  } cases[] = {{"terminal", true}, {"qt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ui);
    testsupport::ProgramRequest request = Isolated({CopyLauncher()}, Environment(nobody), game.Path(),
                                                   std::chrono::seconds(30));
    request.Env["VELMORAN_UI"] = c.ui;
    request.Env["QT_QPA_PLATFORM"] = "offscreen";
    const auto start = std::chrono::steady_clock::now();
    bool sent = false;
    request.WhileRunning = [&](int pid) {
      if (!sent && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2500)) {
        ::kill(pid, SIGTERM);
        sent = true;
      }
    };
    const ProgramResult run = testsupport::RunProgram(request);
    EXPECT_EQ(run.ExitCode, 143) << run.Out;
    if (c.printsTheLine) EXPECT_THAT(LastLine(run.Out), ::testing::StartsWith("Stopped by SIGTERM at \"")) << run.Out;
    const std::string log = LauncherLog(home);
    EXPECT_THAT(log, HasSubstr("] Stopped by SIGTERM")) << log;
    EXPECT_THAT(log, ::testing::EndsWith("] Run ended: stopped by SIGTERM (exit code 143)\r\n")) << log;
  }
}

// --help and --version start no run: nothing is written, not even the log, and
// no server is asked. A mistyped option starts nothing either.
TEST(ProgramCommandLine, InformationRequestsStartNoRun) {
  struct Case {
    const char* program;
    const char* argument;
    int exitCode;
    const char* output;
  } cases[] = {
      {"VelmoranLauncher", "--help", 0, "Usage: VelmoranLauncher [/debug]\n"},
      {"VelmoranLauncher", "--version", 0, "VelmoranLauncher 1."},
      {"VelmoranLauncher", "--hlep", 2, "VelmoranLauncher: unknown option --hlep (see VelmoranLauncher --help)\n"},
      {"VelmoranDownloader", "--help", 0, "Usage: VelmoranDownloader [/debug] [/verify] [/limit=KBPS]\n"},
      {"VelmoranDownloader", "/?", 0, "Usage: VelmoranDownloader [/debug] [/verify] [/limit=KBPS]\n"},
      {"VelmoranDownloader", "--version", 0, "VelmoranDownloader 1."},
      // Unknown "/" switches, and a value the switch cannot take, are refused as well.
      {"VelmoranLauncher", "/bogus", 2,
       "VelmoranLauncher: unknown option /bogus (see VelmoranLauncher --help)\nUsage: VelmoranLauncher [/debug]\n"},
      {"VelmoranDownloader", "/bogus", 2,
       "VelmoranDownloader: unknown option /bogus (see VelmoranDownloader --help)\n"},
      {"VelmoranDownloader", "/limit=abc", 2, "VelmoranDownloader: /limit=abc: the limit must be a whole number"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir folder, home;
    const std::string nobody = "http://127.0.0.1:" + std::to_string(launchertest::UnusedPort());
    const ProgramResult run = testsupport::RunProgram(
        Isolated({launchertest::BinaryDir() + "/bin/" + c.program, c.argument},
                 {{"HOME", home.Path()},
                  {"XDG_DATA_HOME", home / "data"},
                  {"XDG_CONFIG_HOME", home / "config"},
                  {"VELMORAN_UI", "terminal"},
                  {"VELMORAN_DISTRIBUTION_ROOT", nobody},
                  {"VELMORAN_VENDOR_ROOT", nobody}},
                 folder.Path(), std::chrono::seconds(10)));
    const std::string row = std::string(c.program) + " " + c.argument;
    EXPECT_EQ(run.ExitCode, c.exitCode) << row << "\n" << run.Out;
    EXPECT_THAT(run.Out, ::testing::StartsWith(c.output)) << row;
    EXPECT_TRUE(fs::is_empty(home.Path())) << row << ": something was written into the home folder";
    EXPECT_TRUE(fs::is_empty(folder.Path())) << row << ": something was written into the current folder";
  }
}

}  // namespace
