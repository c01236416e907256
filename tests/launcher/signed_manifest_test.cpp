// The launcher with trusted keys: the manifest's signature is fetched beside it
// and checked before anything is parsed. A refused manifest deletes, fetches
// and starts nothing, shows the manifest error text, and the log says which
// check failed; an accepted one goes on as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/EngineState.h"
#include "engine/InstalledState.h"
#include "engine/UpdateCheck.h"
#include "engine/ManifestTrust.h"
#include "launcher/HardwareRating.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "tests/engine/SignedManifest.h"
#include "tests/launcher/DistServer.h"
#include "tests/launcher/WindowFixture.h"
#include "tests/support/FaultServer.h"
#include "tests/support/FileBytes.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Reply;

const char kManifestTarget[] = "/distribution/public.xml";
const char kSignatureTarget[] = "/distribution/public.xml.sig";
const char kStaleGo[] = "an old game of the wrong size";

Reply Ok(const std::string& body) { return Reply::Http(200, "OK", body, {"Content-Type: text/plain"}); }

// The studio's two keys (the new one shipped beside the old one) and a stranger's.
struct Keys {
  signtest::StudioKey studio, rotated, stranger;
};
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

// A build of two files, one of them missing locally: accepted, it hands over.
std::string Build(std::uint64_t version, const std::string& expires = "") {
  return signtest::Stamped(launchertest::Manifest({{"go.exe", "new go"}, {"data.pak", "pak"}}, true), version, expires);
}

// The server goes after the window (and its worker).
struct ServerFirst {
  testsupport::FaultServer server;
};

class LauncherSigned : public ::testing::Test, protected ServerFirst, public launchertest::WindowFixture {
 protected:
  LauncherSigned()
      : trusted_("VELMORAN_MANIFEST_KEYS", TheKeys().studio.PublicHex() + ";" + TheKeys().rotated.PublicHex()) {
    UseServer("http://" + server.HostPort());
    // A machine rated before: the update check comes first.
    registry.SetString(launcher::kVelmoranRegistryKey, "hwid", "HWID");
    registry.SetString(launcher::kVelmoranRegistryKey, "video", "NVIDIA GeForce GTX 1060\r");
    registry.SetString(launcher::kVelmoranRegistryKey, "suggestedConfig", "sh=3");
    // A local file the manifest lists with another size: parsing would delete it.
    testsupport::WriteFileBytes(game / "go.exe", kStaleGo);
  }

  // Request paths (without the query), in order of arrival.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      const auto first = r.Raw.find(' ');
      const std::string target = r.Raw.substr(first + 1, r.Raw.find(' ', first + 1) - first - 1);
      out.push_back(target.substr(0, target.find('?')));
    }
    return out;
  }

  // Every log of this home (the log is named after the program's first argument,
  // which other tests of this program change).
  std::string Log() const {
    std::string all;
    const std::filesystem::path folder = platform::LocalAppDataFolder() + "/Velmoran/Saved/logs";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  std::optional<std::string> StoredVersion() const {
    const auto value = registry.Get(engine::kManifestTrustKey, "manifestVersion");
    return value ? std::optional<std::string>(value->Text) : std::nullopt;
  }

  bool Settled() {
    return WaitFor(
        [&] { return (form->FDownloader == nullptr && !form->FAwaitingSignature) || app->TerminateRequested(); });
  }

  testsupport::ScopedEnv trusted_;
};

TEST_F(LauncherSigned, ASignedManifestIsCheckedThenHandsOverAndItsVersionIsKept) {
  const std::string manifest = Build(4);
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  server.EnqueueFor(kSignatureTarget, Ok(TheKeys().rotated.Signature(manifest)));
  Show();
  ASSERT_TRUE(WaitFor([&] { return app->TerminateRequested(); }));

  EXPECT_THAT(Paths(), ElementsAre(kManifestTarget, kSignatureTarget));
  // The signature's address carries the manifest's own query.
  EXPECT_NE(server.Requests()[1].Raw.find(" /distribution/public.xml.sig?rnd=1 "), std::string::npos);
  EXPECT_THAT(shell.Calls(), ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("VelmoranDownloader.exe"),
                                                                  platform::ShellVerb::RunAs}));
  // The accepted manifest was processed (the hand-over above); its check deletes nothing.
  EXPECT_TRUE(std::filesystem::exists(game / "go.exe"));
  EXPECT_TRUE(engine::ManifestSignatureChecked());
  EXPECT_EQ(StoredVersion(), "4");
  EXPECT_NE(Log().find("Manifest signature checked: key " + TheKeys().rotated.PublicHex().substr(0, 16) +
                       ", version 4, no expiry"),
            std::string::npos)
      << Log();
}

struct RefusalCase {
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::function<std::string()> manifest;                        // what the server serves
  std::function<Reply(const std::string& manifest)> signature;  // the reply for the .sig
  std::optional<std::string> storedVersion;
  const char* logLine;  // a part of the log line naming the failed check
};

class LauncherRefusal : public LauncherSigned, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LauncherRefusal, NothingIsParsedDeletedFetchedOrStarted) {
  const RefusalCase& c = GetParam();
  if (c.storedVersion) registry.SetString(engine::kManifestTrustKey, "manifestVersion", *c.storedVersion);
  const std::string manifest = c.manifest();
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  server.EnqueueFor(kSignatureTarget, c.signature(manifest));
  auto& form = Show();
  ASSERT_TRUE(Settled());

  // The reason follows the usual text, in the window as in the log.
  EXPECT_EQ(Status(), std::string("Error with data. ") + c.logLine);
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(form.FCheckState, 2) << "no retry";
  EXPECT_FALSE(Playable());
  EXPECT_THAT(Paths(), ElementsAre(kManifestTarget, kSignatureTarget)) << "no file was fetched";
  EXPECT_THAT(shell.Calls(), IsEmpty());
  EXPECT_FALSE(app->TerminateRequested());
  EXPECT_EQ(testsupport::ReadFileIfAny(game / "go.exe"), kStaleGo) << "nothing was deleted";
  EXPECT_EQ(form.FDownloadList, nullptr) << "nothing was parsed";
  EXPECT_FALSE(engine::ManifestSignatureChecked());
  EXPECT_EQ(StoredVersion(), c.storedVersion);
  EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
}

// With a complete, verified install the refused manifest is still never used,
// and "Play" starts the build that was verified before.
TEST_P(LauncherRefusal, WithACompleteInstallPlayStartsTheLastVerifiedBuild) {
  const RefusalCase& c = GetParam();
  if (c.storedVersion) registry.SetString(engine::kManifestTrustKey, "manifestVersion", *c.storedVersion);
  // The installed build: the game's program (on Linux without ".exe") beside
  // the file the manifest lists.
  testsupport::WriteFileBytes(game / platform::ExecutableName("go.exe"), kStaleGo);
  engine::RecordInstalled("go.exe", std::string(40, 'a'), std::string(), true);
  engine::RecordInstalled(platform::ExecutableName("go.exe"), std::string(40, 'a'), std::string(), true);
  engine::MarkManifestAccepted("the manifest accepted before", true);
  const std::string manifest = c.manifest();
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  server.EnqueueFor(kSignatureTarget, c.signature(manifest));
  auto& form = Show();
  ASSERT_TRUE(Settled());

  EXPECT_EQ(Status(), std::string("Error with data. ") + c.logLine + "\rThe game could not check for updates: " +
                          c.logLine + ".\r\"Play\" starts the version already installed.");
  EXPECT_TRUE(form.Button1->Visible());
  EXPECT_THAT(Paths(), ElementsAre(kManifestTarget, kSignatureTarget)) << "no file was fetched";
  EXPECT_EQ(form.FDownloadList, nullptr) << "nothing was parsed";
  form.Button1->Click();
  EXPECT_THAT(shell.Calls(),
              ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("go.exe"), platform::ShellVerb::Open}));
  EXPECT_EQ(testsupport::ReadFileIfAny(game / "go.exe"), kStaleGo) << "the installed build, untouched";
}

Reply SignedBy(const signtest::StudioKey& key, const std::string& what) { return Ok(key.Signature(what)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefusal,
    ::testing::Values(RefusalCase{"one_byte_changed", [] { return signtest::OneByteChanged(Build(4)); },
                                  [](const std::string&) { return SignedBy(TheKeys().studio, Build(4)); }, std::nullopt,
                                  "Manifest refused: the signature matches no trusted key"},
                      RefusalCase{"another_key", [] { return Build(4); },
                                  [](const std::string& m) { return SignedBy(TheKeys().stranger, m); }, std::nullopt,
                                  "Manifest refused: the signature matches no trusted key"},
                      RefusalCase{"missing_signature", [] { return Build(4); },
                                  [](const std::string&) { return Reply::Http(404, "Not Found", "<html>404</html>"); },
                                  std::nullopt, "Manifest refused: its signature is missing"},
                      // A manifest that begins with "+" is a manifest like any other:
                      // its signature is asked for, and no setting comes from it.
                      RefusalCase{"plus_reply_unsigned", [] { return std::string("+rating=4\r\nCONFIG:sh=0"); },
                                  [](const std::string&) { return Reply::Http(404, "Not Found", "<html>404</html>"); },
                                  std::nullopt, "Manifest refused: its signature is missing"},
                      RefusalCase{"older_version", [] { return Build(4); },
                                  [](const std::string& m) { return SignedBy(TheKeys().studio, m); }, "5",
                                  "Manifest refused: version 4 is older than version 5 accepted before"},
                      RefusalCase{"expired", [] { return Build(4, "2020-01-01T00:00:00Z"); },
                                  [](const std::string& m) { return SignedBy(TheKeys().studio, m); }, std::nullopt,
                                  "Manifest refused: version 4 expired at 2020-01-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherSigned, NoAnswerForTheSignatureIsRetriedLikeNoAnswerForTheManifest) {
  const std::string manifest = Build(4);
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  server.EnqueueFor(kSignatureTarget, Reply().Close());
  auto& form = Show();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Status(), "Can't connect to the server, check your internet connection.");
  EXPECT_EQ(form.FCheckState, 1);
  EXPECT_EQ(testsupport::ReadFileIfAny(game / "go.exe"), kStaleGo);

  // The next tick checks again, manifest and signature both.
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  server.EnqueueFor(kSignatureTarget, Ok(TheKeys().studio.Signature(manifest)));
  Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([&] { return app->TerminateRequested(); }));
  EXPECT_THAT(Paths(), ElementsAre(kManifestTarget, kSignatureTarget, kManifestTarget, kSignatureTarget));
  EXPECT_EQ(shell.Calls().size(), 1u);
}

}  // namespace
