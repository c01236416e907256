// The launcher's message flows against a real (scripted) HTTP server: the
// manifest reply in all its shapes, the hand-off to the downloader, the hardware
// rating with the registry record and the per-project INI entry, and what a
// hostile server can and cannot make the launcher do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/EngineState.h"
#include "engine/InstalledState.h"
#include "engine/UpdateCheck.h"
#include "launcher/IniFile.h"
#include "platform/FileSystem.h"
#include "tests/launcher/DistServer.h"
#include "tests/launcher/WindowFixture.h"
#include "tests/support/FaultServer.h"
#include "tests/support/FileBytes.h"

namespace {

using launchertest::WindowFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Reply;

// The key the tests seed before the window starts. A value has to be in place before Show(),
// because the start decides from the stored values which request goes out first.
const char kKey[] = "\\Software\\Velmoran";
// The card text as it is stored, with its closing carriage return. The comparison is exact: the
// "card_without_cr" row below stores the same name without it and the card counts as new.
const char kCard[] = "NVIDIA GeForce GTX 1060\r";
const char kManifestTarget[] = "/distribution/public.xml";
const char kHwTestTarget[] = "/ajax/hwtest.php";
const char kCantConnect[] = "Can't connect to the server, check your internet connection.";
const char kUpdateQuestion[] =
    "Velmoran have new update that is required to start the game.\r\rDo you want to download them now?";
// Asked when the rating is 0. "\r" is the line break in these dialog texts, as it is in the status
// line and the hardware summary.
const char kZeroQuestion[] =
    "We didn't detected any video card that seams compatible with Velmoran\r\rIt can be be our mistake.\r\r"
    "Are you sure you have good 3D card?\r\rIf you will continue we will download rest of the game and try to run it.";
const char kRefusal[] =
    "We are sorry your hardward is not good enough. Pls consider upgrade your video card to some newest NVIDIA "
    "products.";
// Serves two tests: with status 404 as a failed manifest fetch, and with status 200 as a rating
// reply that does not begin with "+".
const char kHtmlPage[] =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
// The packages element is there but empty, so the manifest is valid and leaves nothing to
// download. A manifest without the element is refused, see the "no_packages" row.
const char kUpToDate[] = "<distribution><packages></packages></distribution>";

Reply Ok(const std::string& body) { return Reply::Http(200, "OK", body, {"Content-Type: text/plain"}); }

// The server goes after the window (and its worker).
struct ServerFirst {
  // Has to sit in a base class. Bases are built in the order the derived class lists them and
  // destroyed in reverse, all of them after the derived class's own members. As a plain member of
  // LauncherFlow the server would be destroyed before the WindowFixture base, while the window and
  // its worker still exist.
  testsupport::FaultServer server;
};

// The usual order in a test is to seed the registry and the files, queue replies and answers, call
// Show(), wait, and then check. ServerFirst must stay ahead of WindowFixture in the base list,
// since that order decides which of the two is destroyed first.
class LauncherFlow : public ::testing::Test, protected ServerFirst, public WindowFixture {
 protected:
  // The server base is already built here, so its port is known, and no window exists yet that
  // could have used the default address.
  LauncherFlow() { UseServer("http://" + server.HostPort()); }

  // A machine that was rated before: the update check comes first.
  void KnownMachine() {
    // The video text equals the default card of FakeHardware plus the carriage return, and the
    // configuration is not empty. Both are needed: a different card or an empty configuration
    // makes the launcher ask for a rating first. Call it before Show().
    registry.SetString(kKey, "hwid", "HWID");
    registry.SetString(kKey, "video", kCard);
    registry.SetString(kKey, "suggestedConfig", "sh=3");
  }

  // Request targets (path and query) in order of arrival.
  std::vector<std::string> Targets() {
    // Cuts the target out of the request line. For "GET /a HTTP/1.1" the first space is at 3 and
    // the next at 6, so 6 - 3 - 1 = 2 characters are taken from position 4, which gives "/a". Text
    // without a space comes back whole, because npos + 1 wraps to 0.
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      const auto first = r.Raw.find(' ');
      out.push_back(r.Raw.substr(first + 1, r.Raw.find(' ', first + 1) - first - 1));
    }
    return out;
  }
  int Count(const std::string& path) {
    int n = 0;
    // Compares only the beginning, so "/ajax/hwtest.php" also counts "/ajax/hwtest.php?id=K3Y". A
    // longer path with the same beginning would count as well.
    for (const std::string& t : Targets())
      if (t.rfind(path, 0) == 0) ++n;
    return n;
  }

  // Until the window holds no worker any more (its reply was handled), or the
  // program is ending.
  bool Settle() {
    // Reads form, which is null until Create() or Show() has run. When no worker is held it is
    // true at once, so call it after the step that starts one. It returns false when the time
    // limit passes, hence the ASSERT_TRUE around the calls.
    return WaitFor([&] { return form->FDownloader == nullptr || app->TerminateRequested(); });
  }

  // Text and colour must match in the same entry. The history is needed for lines that have been
  // replaced by the end of a run, such as "Downloaded" before "Play".
  bool HistoryHas(const std::string& text, ui::TColor colour) {
    for (const ui::StatusLine& s : backend.StatusHistory())
      if (s.Text == text && s.Color == colour) return true;
    return false;
  }
};

// ---- the manifest reply

struct ManifestCase {
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
  // instead of the raw bytes of the struct.
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  const char* status;  // nullptr: the "Play" state
  // Compared only in rows that have a status text; the "Play" row ignores it.
  bool red;
  // The expected FCheckState at the end. In the table below 1 goes with a fetch that gave no data
  // and is tried again, and 2 with a reply whose body reached the parser, whether or not it was
  // accepted.
  std::uint8_t checkState;
};

class LauncherManifestReply : public LauncherFlow, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(LauncherManifestReply, EndsInItsState) {
  // Without this a rating request would go out first and the list of targets below would not
  // match.
  KnownMachine();
  const ManifestCase& c = GetParam();
  server.EnqueueFor(kManifestTarget, c.reply);
  auto& form = Show();
  ASSERT_TRUE(Settle());
  // Cuts scheme and host off the URL and keeps everything from "/distribution" on. The virtual
  // clock is not moved in this test, so a failed fetch is not repeated and exactly one request is
  // expected in the retried rows too.
  EXPECT_THAT(Targets(), ElementsAre(engine::ManifestURL.substr(engine::ManifestURL.find("/distribution"))));
  EXPECT_EQ(form.FCheckState, c.checkState);
  EXPECT_EQ(form.FDownloader, nullptr) << "the worker is released";
  EXPECT_THAT(shell.Calls(), IsEmpty());
  EXPECT_FALSE(app->TerminateRequested());
  if (!c.status) {
    EXPECT_TRUE(Playable());
    // An ASSERT and not an EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(app->FinalStateReached().has_value());
    EXPECT_EQ(app->FinalStateReached()->State, ui::FinalState::Success);
    EXPECT_EQ(app->FinalStateReached()->Text, "Play");
    EXPECT_TRUE(HistoryHas("Downloaded", ui::clWhite));
    EXPECT_TRUE(form.lbVerify->Visible()) << "\"Verify files\" comes with \"Play\"";
  } else {
    EXPECT_FALSE(form.lbVerify->Visible());
    // "Error with data. " rows: the reason follows, in the parser's words.
    if (std::string(c.status).ends_with(". "))
      EXPECT_THAT(Status(), ::testing::StartsWith(c.status));
    else
      EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(StatusIsRed(), c.red);
    EXPECT_TRUE(form.Label1->Visible());
    EXPECT_FALSE(form.Button1->Visible());
    EXPECT_FALSE(form.Button2->Visible());
    // The download itself succeeded in these rows, so "Downloaded" was shown in white even where
    // the content was then refused in red.
    if (c.checkState == 2) {
      EXPECT_TRUE(HistoryHas("Downloaded", ui::clWhite));
    }
  }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. "binary_garbage" passes its length of 8 because the text begins with a zero
// byte; without the length the string would be empty and the row would test an empty body instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherManifestReply,
    ::testing::Values(
        ManifestCase{"up_to_date", Ok(kUpToDate), nullptr, false, 2},
        ManifestCase{"no_packages", Ok("<distribution><servers/></distribution>"), "Invalid data from server", true, 2},
        // Only a 200 reply is a manifest: an error page is a failed fetch, tried again.
        ManifestCase{"html_page", Reply::Http(404, "Not Found", kHtmlPage), kCantConnect, true, 1},
        ManifestCase{"malformed_xml", Ok("<distribution><packages>"), "Error with data. ", true, 2},
        ManifestCase{"blank_body", Ok("  \r\n"), "Error with data. ", true, 2},
        ManifestCase{"binary_garbage", Ok(std::string("\x00\x01\xff<?xml", 8)), "Error with data. ", true, 2},
        // The head promised a body that never came, or came cut short: no data,
        // so the retry path (a cut body is never parsed).
        ManifestCase{"promised_body_missing",
                     Reply().Send(testsupport::HttpHead(200, "OK", {"Content-Length: 100"})).Close(), kCantConnect,
                     true, 1},
        ManifestCase{"body_cut_short",
                     Reply().Send(testsupport::HttpHead(200, "OK", {"Content-Length: 100000"})).Send(kUpToDate).Close(),
                     kCantConnect, true, 1},
        // No data: an empty body, and a body read until the server closed, which
        // carries no length.
        ManifestCase{"empty_body", Ok(""), kCantConnect, true, 1},
        ManifestCase{"close_delimited",
                     Reply().Send(testsupport::HttpHead(200, "OK", {"Connection: close"})).Send(kUpToDate).Close(),
                     kCantConnect, true, 1},
        ManifestCase{"unanswered", Reply().Close(), kCantConnect, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The rating and the manifest are answers to different requests: a manifest
// that begins with "+" is read as a manifest (and refused), never as a rating
// that would write the game's settings and ask again at once.
TEST_F(LauncherFlow, AManifestThatBeginsWithAPlusIsNeverTakenForARating) {
  KnownMachine();
  // A default reply and not a queued one, so a second request of either kind would also be
  // answered and counted. Its "sh=0" differs from the stored "sh=3", which makes an overwritten
  // configuration visible.
  server.SetDefault(Ok("+rating=4\r\nCONFIG:sh=0,res=10"));
  auto& form = Show();
  ASSERT_TRUE(Settle());
  // Five steps of 2000 ms are 10 seconds of virtual time. A single step of that length is enough
  // to start a retry in the tests below, so a check that was still going on would show up in the
  // counts.
  for (int tick = 0; tick < 5; ++tick) Advance(std::chrono::milliseconds(2000));
  // The condition never holds, so this handles worker messages for the full 300 ms of real time.
  // The result is false by design and is not looked at.
  WaitFor([] { return false; }, std::chrono::milliseconds(300));  // anything that would follow
  EXPECT_EQ(Count(kManifestTarget), 1);
  EXPECT_EQ(Count(kHwTestTarget), 0);
  EXPECT_THAT(Status(), ::testing::StartsWith("Error with data. "));
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(form.FCheckState, 2);
  EXPECT_EQ(Stored("suggestedConfig"), "sh=3") << "the stored configuration is the rating's";
  EXPECT_EQ(testsupport::ReadFileIfAny(PerUserSettings()), std::nullopt) << "no setting written from the manifest";
}

// ---- "Play" without the server

// The game folder as a complete install leaves it: the game's program recorded
// as installed and the installation complete for the last manifest it accepted.
void CompleteInstall(const testsupport::TempDir& game, bool complete = true) {
  const std::string go = platform::ExecutableName("go.exe");
  // Written before the record is made. A change to the file after that point makes
  // InstallationComplete() false, which the "file_changed" case relies on.
  testsupport::WriteFileBytes(game / go, "the installed game");
  engine::RecordInstalled(go, std::string(40, 'a'), std::string(), true);
  // With complete false the manifest counts as accepted but not yet installed, which is the state
  // of a pending update.
  engine::MarkManifestAccepted("the manifest accepted before", complete);
}

struct OfflineCase {
  friend void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  const char* status;  // how the status line begins
  bool retried;        // the check goes on at the next tick
};

class LauncherOffline : public LauncherFlow, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(LauncherOffline, ACompleteInstallOffersPlayWithTheReason) {
  const OfflineCase& c = GetParam();
  KnownMachine();
  // Must come before Show(), since the record is what allows "Play" when the check fails.
  CompleteInstall(game);
  server.EnqueueFor(kManifestTarget, c.reply);
  auto& form = Show();
  ASSERT_TRUE(Settle());
  EXPECT_THAT(Status(), ::testing::StartsWith(c.status));
  // The status line has two parts: the reason first, then after "\r" the note that the check could
  // not be made. The prefix check above covers the first part and this one the second.
  EXPECT_THAT(Status(), ::testing::HasSubstr("\rThe game could not check for updates: "));
  EXPECT_TRUE(form.Label1->Visible());
  EXPECT_TRUE(form.Button1->Visible()) << "\"Play\" after the first failure";
  EXPECT_TRUE(form.Button2->Visible());
  ASSERT_TRUE(app->FinalStateReached().has_value());
  EXPECT_EQ(app->FinalStateReached()->State, ui::FinalState::Success);
  EXPECT_EQ(form.FCheckState, c.retried ? 1 : 2);
  if (c.retried) {
    // Queued before the clock moves, because the tick inside Advance() starts the request. The
    // second failure shows that a retry does not take "Play" away again.
    server.EnqueueFor(kManifestTarget, Reply().Close());
    Advance(std::chrono::milliseconds(2000));
    // Both conditions are needed. The count reaches 2 while the reply is still on its way, and an
    // empty FDownloader alone also describes the time before the retry.
    ASSERT_TRUE(WaitFor([&] { return Count(kManifestTarget) == 2 && form.FDownloader == nullptr; }));
    EXPECT_TRUE(form.Button1->Visible()) << "still offered while the retries go on";
  }
  // "Play" opens the game with the plain Open verb, while the downloader is started with RunAs in
  // the tests below.
  form.Button1->Click();
  EXPECT_THAT(shell.Calls(),
              ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("go.exe"), platform::ShellVerb::Open}));
  EXPECT_EQ(testsupport::ReadFileIfAny(game / platform::ExecutableName("go.exe")), "the installed game");
}

// Only the unanswered request is retried. A manifest that arrived and was refused ends the check,
// although "Play" is offered in all three rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherOffline,
    ::testing::Values(OfflineCase{"unanswered", Reply().Close(), kCantConnect, true},
                      OfflineCase{"malformed_manifest", Ok("<distribution><packages>"), "Error with data. ", false},
                      OfflineCase{"invalid_manifest", Ok("<distribution><servers/></distribution>"),
                                  "Invalid data from server", false}),
    [](const auto& info) { return std::string(info.param.name); });

// No "Play" without the server when the record cannot vouch for the build: an
// accepted update not installed yet, or an installed file changed since.
TEST_F(LauncherFlow, NoPlayWithoutTheServerUnlessTheInstallIsComplete) {
  // Each case breaks one condition and leaves the other intact: the update is pending with an
  // untouched file, or the record is complete with a changed file.
  struct Case {
    const char* name;
    bool complete;
    bool changeGo;
  } cases[] = {{"update_pending", false, false}, {"file_changed", true, true}};
  // The cases are checked on the record alone. The window runs once, after the loop, in the state
  // that the last case left behind: a complete record with a changed go.exe.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompleteInstall(game, c.complete);
    if (c.changeGo) testsupport::WriteFileBytes(game / platform::ExecutableName("go.exe"), "changed by someone else");
    EXPECT_FALSE(engine::InstallationComplete());
  }
  KnownMachine();
  server.EnqueueFor(kManifestTarget, Reply().Close());
  auto& form = Show();
  ASSERT_TRUE(Settle());
  // An exact comparison: the note about the failed update check belongs to the offer of "Play" and
  // must not appear here.
  EXPECT_EQ(Status(), kCantConnect);
  EXPECT_FALSE(form.Button1->Visible());
}

// When the server answers, nothing changes: an up-to-date build shows the usual
// "Play" (status hidden), and the record remembers it is complete.
TEST_F(LauncherFlow, AnAnsweringServerMakesTheInstallComplete) {
  // CompleteInstall() is not called, so the accepted manifest and its Complete flag checked at the
  // end are the work of the update check itself.
  KnownMachine();
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  Show();
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Playable());
  EXPECT_FALSE(engine::Installed().Accepted().ManifestSHA1.empty());
  EXPECT_TRUE(engine::Installed().Accepted().Complete);
}

// ---- the hand-off

struct HandOffCase {
  friend void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  // Decides whether the launcher sees an installed game. With the pak present it asks before
  // updating; without it the hand-off follows with no question.
  bool pakPresent;
  std::optional<ui::DialogButton> answer;  // the question's answer, when it is asked
  bool shellAccepts;
  // Whether the shell is asked to start the downloader. It is true for "elevation_refused" as
  // well, because the fake shell records the call it turns down.
  bool downloaderStarted;
};

class LauncherHandOff : public LauncherFlow, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(LauncherHandOff, StartsTheDownloaderOrNothing) {
  const HandOffCase& c = GetParam();
  KnownMachine();
  const std::string pak = "Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak";
  if (c.pakPresent) testsupport::WriteFileBytes(game / pak, "old pak");
  // Its 29 bytes differ in size from the 6 bytes of "new go" in the manifest, so go.exe needs a
  // download in all the rows.
  testsupport::WriteFileBytes(game / "go.exe", "an old game of the wrong size");
  server.EnqueueFor(kManifestTarget,
                    Ok(launchertest::Manifest({{pak, c.pakPresent ? "old pak" : "new pak!"}, {"go.exe", "new go"}})));
  if (c.answer) backend.QueueAnswer(*c.answer);
  shell.Result = c.shellAccepts;
  auto& form = Show();
  // Two ends are possible. A hand-over or a "No" ends the program, while a refused start reaches a
  // final state and keeps the program open with the error shown.
  ASSERT_TRUE(WaitFor([&] { return app->TerminateRequested() || app->FinalStateReached().has_value(); }));

  if (!c.shellAccepts) {
    // A refused start is said, in the status line and in a message box, and the
    // run ends on that error instead of looking like a hand-over.
    ASSERT_FALSE(backend.Dialogs().empty());
    EXPECT_EQ(backend.Dialogs().back().Request.Text,
              "\"" + platform::ExecutableName("VelmoranDownloader.exe") + "\" could not be started.");
    EXPECT_EQ(form.Label1->Caption(), "Cannot start the downloader");
    EXPECT_FALSE(app->TerminateRequested());
    EXPECT_EQ(app->ExitCode(), 1);
    EXPECT_FALSE(form.HandedOver);
  } else if (c.pakPresent) {
    // Checked with ASSERT because the next line indexes the list.
    ASSERT_EQ(backend.Dialogs().size(), 1u);
    const ui::DialogRequest& q = backend.Dialogs()[0].Request;
    EXPECT_EQ(q.Kind, ui::DialogKind::Warning);
    EXPECT_EQ(q.Caption, "Warning");
    EXPECT_EQ(q.Text, kUpdateQuestion);
    EXPECT_THAT(q.Buttons, ElementsAre(ui::DialogButton::Yes, ui::DialogButton::No));
  } else {
    EXPECT_THAT(backend.Dialogs(), IsEmpty());
  }
  if (c.downloaderStarted) {
    EXPECT_THAT(shell.Calls(), ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("VelmoranDownloader.exe"),
                                                                    platform::ShellVerb::RunAs}));
    if (c.shellAccepts) {
      EXPECT_EQ(app->ExitCode(), 0);
      EXPECT_TRUE(form.HandedOver);
    }
  } else {
    EXPECT_THAT(shell.Calls(), IsEmpty());
    EXPECT_TRUE(form.IsClosed());
  }
  // The check deletes nothing: the old file stays until its verified download
  // replaces it, whatever the answer and whether the downloader ever runs.
  EXPECT_EQ(testsupport::ReadFileIfAny(game / "go.exe"), "an old game of the wrong size");
  // With the pak present its content equals the manifest's "old pak", so go.exe is the only job.
  // Otherwise the pak has to be fetched too, which makes two.
  ASSERT_NE(form.FDownloadList, nullptr);
  EXPECT_EQ(form.FDownloadList->Jobs.size(), c.pakPresent ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherHandOff,
                         ::testing::Values(HandOffCase{"new_install", false, std::nullopt, true, true},
                                           HandOffCase{"installed_yes", true, ui::DialogButton::Yes, true, true},
                                           HandOffCase{"installed_no", true, ui::DialogButton::No, true, false},
                                           HandOffCase{"elevation_refused", false, std::nullopt, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherFlow, VerifyFilesHandsOverToTheDownloadersFullCheck) {
  KnownMachine();
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  auto& form = Show();
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(form.lbVerify->Visible());
  // Click() runs the handler before it returns, so the shell call can be checked without waiting.
  // The "/verify" argument is what sets this start apart from the ordinary hand-over, which passes
  // none.
  form.lbVerify->Click();
  EXPECT_THAT(shell.Calls(), ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("VelmoranDownloader.exe"),
                                                                  platform::ShellVerb::RunAs,
                                                                  {"/verify"}}));
  EXPECT_TRUE(app->TerminateRequested());
}

TEST_F(LauncherFlow, NothingTheServerSendsStartsAnotherProgram) {
  KnownMachine();
  // Lies outside the game folder, and its 7 bytes do not match the size of 3 in the manifest, so
  // the entries that name it would have a reason to replace it.
  testsupport::WriteFileBytes(home / "outside.txt", "keep me");
  // The relative way from the game folder to the file, which works when both temporary folders
  // have the same parent. The manifest also names the file by its full path.
  const std::string outside = "..\\" + std::filesystem::path(home.Path()).filename().string() + "\\outside.txt";
  // Names that try to leave the game folder, name other programs or a web
  // address, and a download server that is not one.
  const std::string manifest =
      "<distribution><servers><s address=\"file:///bin/sh -c reboot\"/></servers><packages>"
      "<file file=\"" +
      outside +
      "\" size=\"3\"><part file=\"x\" size=\"3\"/></file>"
      "<file file=\"" +
      home / "outside.txt" +
      "\" size=\"3\"><part file=\"y\" size=\"3\"/></file>"
      "<file file=\"/bin/sh\" size=\"3\"><part file=\"sh\" size=\"3\"/></file>"
      "<file file=\"go.exe\" size=\"3\"><part file=\"go.exe;xdg-open http://evil\" saveAs=\"go.exe\" size=\"3\"/></file>"
      "<file file=\"VelmoranLauncher\" size=\"3\"><part file=\"http://evil/run\" size=\"3\"/></file>"
      "</packages></distribution>";
  server.EnqueueFor(kManifestTarget, Ok(manifest));
  Show();
  // No answer is queued: the pak is absent from the game folder, so the launcher asks nothing and
  // goes straight to the hand-over.
  ASSERT_TRUE(WaitFor([&] { return app->TerminateRequested(); }));
  // Matches the complete list of calls: one start of the downloader, with no arguments taken from
  // the manifest.
  EXPECT_THAT(shell.Calls(), ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("VelmoranDownloader.exe"),
                                                                  platform::ShellVerb::RunAs}));
  EXPECT_EQ(testsupport::ReadFileIfAny(home / "outside.txt"), "keep me");
}

// ---- the hardware rating

struct StartCase {
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  // nullopt leaves the value out of the registry. For the configuration this is a separate case
  // from an empty text, and both lead to a rating.
  std::optional<std::string> video;   // stored before the start
  std::optional<std::string> config;  // stored before the start
  bool ratingAsked;
};

class LauncherStartRequest : public LauncherFlow, public ::testing::WithParamInterface<StartCase> {};

TEST_P(LauncherStartRequest, RatingOnlyWhenTheCardOrTheConfigurationIsNew) {
  const StartCase& c = GetParam();
  registry.SetString(kKey, "hwid", "K3Y");
  if (c.video) registry.SetString(kKey, "video", *c.video);
  if (c.config) registry.SetString(kKey, "suggestedConfig", *c.config);
  // Both replies are queued in all rows. "second_start" leaves the rating reply unused, which is
  // no error.
  server.EnqueueFor(kHwTestTarget, Ok("+rating=3\r\nCONFIG:vd=2"));
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  Show();
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));
  const std::vector<std::string> targets = Targets();
  ASSERT_FALSE(targets.empty());
  if (c.ratingAsked) {
    // Spaces are sent as %20 and the card's closing carriage return as %0D. The memory is in
    // megabytes again: FakeHardware reports 16384 * 1048576 bytes.
    EXPECT_EQ(targets[0], "/ajax/hwtest.php?id=K3Y&v=NVIDIA%20GeForce%20GTX%201060%0D&m=16384");
    EXPECT_EQ(Count(kManifestTarget), 1);
  } else {
    EXPECT_EQ(Count(kHwTestTarget), 0);
    EXPECT_THAT(targets, ElementsAre(engine::ManifestURL.substr(engine::ManifestURL.find("/distribution"))));
  }
  // The game gets the identifier exactly while no configuration is known.
  const bool configKnown = c.config && !c.config->empty();
  const std::optional<std::string> perProject = testsupport::ReadFileIfAny(PerProjectSettings());
  // Goes by what was stored before the start, not by what the rating stores later. That is why
  // "new_video_card" asks for a rating and still gets no per-project file.
  if (configKnown) {
    EXPECT_EQ(perProject, std::nullopt);
  } else {
    ASSERT_TRUE(perProject.has_value());
    EXPECT_EQ(launcher::IniFile(PerProjectSettings()).ReadString("/Script/Velmoran.VM_GameInstance", "serverHWId"),
              "K3Y");
  }
}

// Only "second_start" has both the exact card text and a configuration. Each of the other rows
// changes or drops at least one of them.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherStartRequest,
                         ::testing::Values(StartCase{"first_start", std::nullopt, std::nullopt, true},
                                           StartCase{"second_start", kCard, "sh=3", false},
                                           StartCase{"new_video_card", "NVIDIA GeForce GTX 960\r", "sh=3", true},
                                           StartCase{"card_without_cr", "NVIDIA GeForce GTX 1060", "sh=3", true},
                                           StartCase{"empty_configuration", kCard, "", true},
                                           StartCase{"no_configuration_stored", kCard, std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherFlow, FirstStartMakesTheIdentifierStoresTheRatingThenChecksForUpdates) {
  // One entry of each kind: a plain one, a key in capitals, one without a value and an unknown
  // key. The text is stored as sent, without the line end. "TX=2" still sets the texture quality,
  // "ef=" leaves the effects quality at 0, and "zz" changes no setting checked below.
  server.EnqueueFor(kHwTestTarget, Ok("+rating=4\r\nCONFIG:sh=1,TX=2,ef=,zz=5\r\n"));
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  auto& form = Show();
  // Holds right after Show(), before WaitFor() has handled any message from the worker.
  EXPECT_EQ(Status(), "Connecting");
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));

  const std::optional<std::string> hwid = Stored("hwid");
  ASSERT_TRUE(hwid.has_value());
  // regex_match covers the whole text, so the identifier has exactly 100 characters. Digits and
  // capitals need no escaping, which is why it can be joined into the expected request as it is.
  EXPECT_TRUE(std::regex_match(*hwid, std::regex("[0-9A-Z]{100}"))) << *hwid;
  EXPECT_EQ(launcher::IniFile(PerProjectSettings()).ReadString("/Script/Velmoran.VM_GameInstance", "serverHWId"),
            *hwid);
  const std::vector<std::string> targets = Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/ajax/hwtest.php?id=" + *hwid + "&v=NVIDIA%20GeForce%20GTX%201060%0D&m=16384");
  EXPECT_EQ(targets[1].rfind(kManifestTarget, 0), 0u);

  EXPECT_EQ(Stored("video"), kCard);
  EXPECT_EQ(Stored("suggestedConfig"), "sh=1,TX=2,ef=,zz=5");
  EXPECT_EQ(form.FSuggestedConfig, "sh=1,TX=2,ef=,zz=5");
  // The 16384 MB of the fake machine are shown as 16 GB, and the rating is the last line of the
  // summary.
  EXPECT_EQ(form.Label6->Caption(),
            "Your Hardware Detected\rVideo Card(s):NVIDIA GeForce GTX 1060\rMemory: 16 GB\rVideo Card Rating: 4 stars");
  // The suggestion reached both settings files; what it does not name keeps
  // its value (0 right after start: no settings file existed).
  ExpectBothSettingsFilesHold({{"ScalabilityGroups", "sg.ShadowQuality", "1"},
                               {"ScalabilityGroups", "sg.TextureQuality", "2"},
                               {"ScalabilityGroups", "sg.EffectsQuality", "0"},
                               {"ScalabilityGroups", "sg.ResolutionQuality", "0"},
                               {"/Script/Engine.GameUserSettings", "FullscreenMode", "0"}});
}

struct ReplyCase {
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string reply;
  std::optional<ui::DialogButton> answer;
  const char* summaryEnd;             // what the rating adds to the summary
  // An empty text means that the rating was accepted without a CONFIG line. It differs from
  // nullopt, where the rating was not accepted and the card is not stored either.
  std::optional<std::string> stored;  // "suggestedConfig" afterwards (nullopt: nothing stored)
  bool updateCheck;                   // the manifest is asked for next
  const char* status = nullptr;       // the status line at the end (nullptr: "Play" shown)
};

class LauncherRatingReply : public LauncherFlow, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(LauncherRatingReply, Branches) {
  const ReplyCase& c = GetParam();
  registry.SetString(kKey, "hwid", "ID");
  server.EnqueueFor(kHwTestTarget, Ok(c.reply));
  // Queued in all rows, so a manifest count of 0 means that the launcher did not ask.
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  if (c.answer) backend.QueueAnswer(*c.answer);
  auto& form = Show();
  // Covers the three ways a row can end: "Play" after the update check, an error with no worker
  // left, or the end of the program after a "No".
  ASSERT_TRUE(WaitFor([&] { return Playable() || form.FDownloader == nullptr || app->TerminateRequested(); }));

  const std::string summary = "Your Hardware Detected\rVideo Card(s):NVIDIA GeForce GTX 1060\rMemory: 16 GB";
  EXPECT_EQ(form.Label6->Caption(), summary + c.summaryEnd);
  // (Compared without printing: a stored text may be long.)
  const std::optional<std::string> stored = Stored("suggestedConfig");
  EXPECT_TRUE(stored == c.stored) << (stored ? "stored " + std::to_string(stored->size()) + " bytes"
                                             : "nothing stored");
  // Card and configuration are stored together or not at all. A card stored alone would make the
  // pair look half known at the next start.
  EXPECT_EQ(Stored("video"), c.stored ? std::optional<std::string>(kCard) : std::nullopt);
  EXPECT_EQ(Count(kManifestTarget), c.updateCheck ? 1 : 0);
  // A reply that gives no usable rating does not lead to a second rating request in the same run.
  EXPECT_EQ(Count(kHwTestTarget), 1);
  if (c.status) {
    EXPECT_EQ(Status(), c.status);
  } else {
    EXPECT_TRUE(Playable());
  }
  EXPECT_THAT(shell.Calls(), IsEmpty());
}

// Traced through the rows: "=" and ":" both introduce the number, and "\r", "\n" and "\r\n" all
// end a line. With two CONFIG lines the later one counts, so "sh=2" is stored. Without a valid
// number the CONFIG line is dropped as well. In "no_rating_line" the "rating=4" on the second line
// does not count. "zero_no" keeps "Downloaded" because the program ends before another status is
// set.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRatingReply,
    ::testing::Values(
        ReplyCase{"rated", "+rating=4\r\nCONFIG:sh=2", std::nullopt, "\rVideo Card Rating: 4 stars", "sh=2", true},
        ReplyCase{"no_config_line", "+rating:2\n", std::nullopt, "\rVideo Card Rating: 2 stars", "", true},
        ReplyCase{"not_good", "+rating=1\rCONFIG:tx=0", std::nullopt, "\rVideo Card Rating: 1 stars - NOT GOOD", "tx=0",
                  true},
        ReplyCase{"two_config_lines", "+rating=5\nCONFIG:sh=1\nother\nCONFIG:sh=2\n", std::nullopt,
                  "\rVideo Card Rating: 5 stars", "sh=2", true},
        ReplyCase{"no_integer", "+rating=abc\r\nCONFIG:sh=2", std::nullopt, "\rUnknown video card", std::nullopt, true},
        ReplyCase{"negative", "+rating=-3", std::nullopt, "\rUnknown video card", std::nullopt, true},
        ReplyCase{"no_rating_line", "+hello\r\nrating=4", std::nullopt, "", std::nullopt, true},
        ReplyCase{"zero_yes", "+rating=0", ui::DialogButton::Yes, "\rVideo Card Rating: 0 stars", "", true},
        ReplyCase{"zero_no", "+rating=0", ui::DialogButton::No, "", std::nullopt, false, "Downloaded"},
        ReplyCase{"no_line", "+", std::nullopt, "", std::nullopt, false,
                  "Error with data. The hardware test reply has no lines"},
        // Not a rating: the rating failed, which leaves the update check as it is.
        ReplyCase{"not_a_hardware_reply", kHtmlPage, std::nullopt, "", std::nullopt, true},
        ReplyCase{"long_garbage", "+rating=2\r\nCONFIG:" + std::string(200000, ','), std::nullopt,
                  "\rVideo Card Rating: 2 stars", std::string(200000, ','), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherFlow, ZeroRatingAsksAndARefusalEndsTheProgram) {
  registry.SetString(kKey, "hwid", "ID");
  // Carries a configuration on purpose: had it been applied, the per-user settings file would
  // exist at the end.
  server.EnqueueFor(kHwTestTarget, Ok("+rating=0\r\nCONFIG:sh=0"));
  // One answer is enough for two dialogs. The first is the question, the second a plain message
  // that follows the "No".
  backend.QueueAnswer(ui::DialogButton::No);
  Show();
  ASSERT_TRUE(WaitFor([&] { return app->TerminateRequested(); }));
  ASSERT_EQ(backend.Dialogs().size(), 2u);
  EXPECT_EQ(backend.Dialogs()[0].Request.Kind, ui::DialogKind::Warning);
  EXPECT_EQ(backend.Dialogs()[0].Request.Caption, "Warning");
  EXPECT_EQ(backend.Dialogs()[0].Request.Text, kZeroQuestion);
  EXPECT_EQ(backend.Dialogs()[1].Request.Kind, ui::DialogKind::Message);
  EXPECT_EQ(backend.Dialogs()[1].Request.Text, kRefusal);
  EXPECT_EQ(testsupport::ReadFileIfAny(PerUserSettings()), std::nullopt) << "the suggestion is not applied";
}

TEST_F(LauncherFlow, NoDataForTheRatingIsFollowedByTheUpdateCheck) {
  registry.SetString(kKey, "hwid", "ID");
  // An empty body counts as no data, just as it does for the manifest, so the status is the
  // connection error.
  server.EnqueueFor(kHwTestTarget, Ok(""));
  server.EnqueueFor(kManifestTarget, Ok(kUpToDate));
  auto& form = Show();
  ASSERT_TRUE(WaitFor([&] { return Status() == kCantConnect; }));
  EXPECT_EQ(form.FCheckState, 1);
  // The next tick asks for the manifest and does not repeat the rating, as the two counts below
  // show.
  Advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));
  EXPECT_EQ(Count(kHwTestTarget), 1);
  EXPECT_EQ(Count(kManifestTarget), 1);
  // With no card stored, the next start asks for the rating again, as in the "first_start" row.
  EXPECT_EQ(Stored("video"), std::nullopt);
}

TEST_F(LauncherFlow, ASettingsFileThatCannotBeWrittenMakesTheReplyAnError) {
  registry.SetString(kKey, "hwid", "ID");
  // The file has to be written before it is made read-only. Its value 3 differs from the suggested
  // 1, so even a partial write would show in the comparison at the end.
  testsupport::WriteFileBytes(PerUserSettings(), "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n");
  std::filesystem::permissions(PerUserSettings(), std::filesystem::perms::owner_read);
  server.EnqueueFor(kHwTestTarget, Ok("+rating=4\r\nCONFIG:sh=1"));
  auto& form = Show();
  ASSERT_TRUE(Settle());
  EXPECT_THAT(Status(), ::testing::StartsWith("Error with data. Cannot write the settings file "));
  EXPECT_TRUE(StatusIsRed());
  // Fixes the order of the steps: the settings files are written before the card is stored, the
  // stars are shown and the update check begins. A failure in the first step therefore leaves the
  // later ones undone.
  EXPECT_EQ(Stored("video"), std::nullopt) << "nothing stored after the failing step";
  EXPECT_EQ(Count(kManifestTarget), 0) << "no update check";
  EXPECT_FALSE(form.Label6->Caption().ends_with("stars"));
  EXPECT_EQ(testsupport::ReadFileIfAny(PerUserSettings()), "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n");
}

}  // namespace
