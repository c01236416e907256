// The launcher window on the headless backend: its components, the start-up
// sequence on the fake machine, the status line and its timer, the links and
// "Play". Transfers here go to a port nobody listens on, or are faked by
// posting the worker's message by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "tests/launcher/WindowFixture.h"
#include "tests/support/FileBytes.h"

namespace {

using launchertest::WindowFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compared in full with both the status line and the dialog, so a change to the launcher's wording
// must be repeated here.
const char k32BitMessage[] = "We are sorry but you have 32 bit Windows. Velmoran require 64 bit Windows 7,8 or 10";
// Looked for in the dialog only. When memory is short the start-up carries on, and the status line
// already reads "Connecting".
const char kMemoryMessage[] =
    "You have less than 3GB RAM. This is not enough to run Velmoran. Please upgrade your hardware";

// Tests choose how far the form goes. Create() builds it without running the start-up, so state
// can be set by hand. Show() runs the checks and the first transfer, so the fakes must be prepared
// before it is called.
class LauncherWindow : public ::testing::Test, public WindowFixture {};

// ---- components

struct Placement {
  // Key for FindChild, and the trace text that tells which row failed.
  const char* name;
  int left, top, width, height;  // width/height -1: an auto-size label (not checked)
  // An empty string is still compared: Label6 must have no text yet. The caption is compared for
  // labels and buttons only.
  const char* caption;           // nullptr: not checked
  int fontHeight;
  bool bold;
  ui::TColor colour;
};

// Uses Create(), so these are the design values, before the start-up changes texts or visibility.
TEST_F(LauncherWindow, ComponentsSitWhereTheWindowDescribesThem) {
  auto& form = Create();
  EXPECT_EQ(form.Caption(), "Velmoran");
  EXPECT_EQ(form.ClientWidth(), 542);
  EXPECT_EQ(form.ClientHeight(), 395);
  EXPECT_EQ(form.GetBorderStyle(), ui::BorderStyle::Single);
  EXPECT_EQ(form.Position(), ui::FormPosition::ScreenCenter);
  EXPECT_EQ(form.Color(), ui::clBtnFace);
  EXPECT_EQ(form.GetFont().Name, "Tahoma");
  EXPECT_EQ(form.GetFont().Height, -11);
  EXPECT_EQ(form.GetFont().Color, ui::clWhite);
  EXPECT_EQ(form.ActiveControl(), form.Button1);
  EXPECT_TRUE(form.DoubleBuffered());

  // Shared by the three labels drawn as links: lbVerify, Label3 and Label2.
  const ui::TColor link = 16740721;
  // Rows are found by name, so their order here does not matter; the order of the controls is
  // checked separately below. Panel1 covers rows 0 to 351, just clear of the footer labels that
  // start at 353, and reaches past the 542 wide client area on the right (500 + 509 = 1009).
  const Placement table[] = {
      {"Image1", 0, 0, 542, 395, nullptr, -11, false, ui::clWhite},
      {"Image2", 177, 8, 357, 137, nullptr, -11, false, ui::clWhite},
      {"Label6", 13, 136, 521, 69, "", -11, false, ui::clWhite},
      {"Label1", 8, 187, 521, 93, "Checking for the updates online ... ", -11, false, ui::clWhite},
      {"Button1", 349, 300, 168, 33, "Play", -16, true, ui::clWhite},
      {"Button2", 24, 300, 168, 33, "Video Settings", -12, false, ui::clWhite},
      {"lbVerify", 240, 310, -1, -1, "Verify files", -12, false, link},
      {"Label4", 20, 353, -1, -1,
       "This is Alpha version of the game. If you will have problem to start game download new installer", -11, false,
       ui::clWhite},
      {"Label3", 481, 353, -1, -1, "here", -11, false, link},
      {"Label2", 20, 377, -1, -1, nullptr, -11, false, link},
      {"Label5", 420, 377, -1, -1, nullptr, -11, false, ui::clWhite},
      {"Image3", 398, 369, 22, 25, nullptr, -11, false, ui::clWhite},
      {"Panel1", 500, 0, 509, 352, nullptr, -11, false, ui::clWhite},  // ends above the footer
  };
  // ElementsAre wants the exact list, so a control added directly to the form, removed from it or
  // moved within it fails here until the names are updated.
  std::vector<std::string> order;
  for (ui::Control* c : form.Controls()) order.push_back(c->Name());
  EXPECT_THAT(order, ElementsAre("Image1", "Image2", "Label6", "Label1", "Button1", "Button2", "lbVerify", "Label4",
                                 "Label3", "Label2", "Label5", "Image3", "Panel1"));
  for (const Placement& p : table) {
    SCOPED_TRACE(p.name);
    ui::Control* c = form.FindChild(p.name);
    // ASSERT, because the lines below dereference the control. A missing one ends the whole test,
    // and the later rows stay unchecked.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Left(), p.left);
    EXPECT_EQ(c->Top(), p.top);
    if (p.width >= 0) {
      EXPECT_EQ(c->Width(), p.width);
      EXPECT_EQ(c->Height(), p.height);
    }
    if (p.caption) {
      // As gives null for a control of another type, so the label and button branches exclude each
      // other, and a caption given for an image or the panel would be ignored.
      if (auto* label = ui::As<ui::Label>(c)) {
        EXPECT_EQ(label->Caption(), p.caption);
      }
      if (auto* button = ui::As<ui::Button>(c)) {
        EXPECT_EQ(button->Caption(), p.caption);
      }
    }
    EXPECT_EQ(c->GetFont().Name, "Tahoma");
    EXPECT_EQ(c->GetFont().Height, p.fontHeight);
    EXPECT_EQ(c->GetFont().Bold, p.bold);
    EXPECT_EQ(c->GetFont().Color, p.colour);
  }

  // The link labels and the pictures.
  const std::string site = engine::VendorSiteRoot();
  // Label2 shows the site address itself, which is known only at run time; that is why its table
  // row leaves the caption unchecked.
  EXPECT_EQ(form.Label2->Caption(), site);
  EXPECT_EQ(form.Label2->Hint(), site);
  // The same address that a click on Label3 must open, see OnlyTheHereLinkOpensAPage.
  EXPECT_EQ(form.Label3->Hint(), site + "/download");
  for (ui::Label* l : {form.Label2, form.Label3}) {
    EXPECT_TRUE(l->GetFont().Underline);
    EXPECT_EQ(l->GetCursor(), ui::Cursor::HandPoint);
  }
  // Only the presence of a text is fixed, not its wording.
  EXPECT_FALSE(form.Label5->Caption().empty());
  for (ui::Image* image : {form.Image1, form.Image2, form.Image3}) EXPECT_TRUE(image->HasPicture()) << image->Name();
  EXPECT_EQ(form.Image1->GetAlign(), ui::Align::Client);
  EXPECT_TRUE(form.Image1->Center());
  EXPECT_TRUE(form.Image3->Stretch());
  for (ui::Label* l : {form.Label6, form.Label1}) {
    // With auto-size on, these two would follow their text, and the widths and heights in the
    // table could not hold.
    EXPECT_FALSE(l->AutoSize());
    EXPECT_EQ(l->GetAlignment(), ui::Alignment::Center);
    EXPECT_EQ(l->Layout(), ui::TextLayout::Center);
  }
  EXPECT_TRUE(form.Button1->Default());
  EXPECT_TRUE(form.Button2->Default());
  EXPECT_EQ(form.Button1->TabOrder(), 0);
  EXPECT_EQ(form.Panel1->TabOrder(), 1);
  EXPECT_EQ(form.Button2->TabOrder(), 2);
  // The timer tests below advance the clock in steps built on this interval; changing it means
  // changing them too.
  EXPECT_EQ(form.Timer1->Interval(), 2000);
  EXPECT_TRUE(form.Timer1->Enabled());
}

TEST_F(LauncherWindow, BeforeItIsShownOnlyTheFirstStatusTextShows) {
  auto& form = Create();
  EXPECT_EQ(form.Label6->Caption(), "");
  EXPECT_EQ(Status(), "Checking for the updates online ... ");
  EXPECT_TRUE(form.Label1->Visible());
  EXPECT_FALSE(form.Button1->Visible());
  EXPECT_FALSE(form.Button2->Visible());
  EXPECT_FALSE(form.Panel1->Visible());
  // 0 means that no retry is due. It becomes 1 when the server gave no answer, and the next tick
  // then tries again and sets it back to 0.
  EXPECT_EQ(form.FCheckState, 0);
  EXPECT_EQ(form.FDownloader, nullptr);
  EXPECT_NE(form.FManifestXml, nullptr);
  // ASSERT, because the next lines index the list. Only the first two bindings to controls are
  // checked.
  ASSERT_EQ(form.FConfigParams.size(), 8u);
  EXPECT_EQ(form.FConfigParams[0]->Control, form.CheckBox1);
  EXPECT_EQ(form.FConfigParams[1]->Control, form.TrackBar1);
}

// ---- start-up

TEST_F(LauncherWindow, On32BitWindowsOnlyTheMessageShowsAndTheProgramEnds) {
  // Set before Show(), which reads the hardware during the start-up.
  hardware.Is64Bit = false;
  auto& form = Show();
  EXPECT_EQ(Status(), k32BitMessage);
  EXPECT_FALSE(StatusIsRed()) << "the fatal message keeps the status colour";
  EXPECT_FALSE(form.Timer1->Enabled());
  ASSERT_EQ(backend.Dialogs().size(), 1u);
  EXPECT_EQ(backend.Dialogs()[0].Request.Kind, ui::DialogKind::Message);
  EXPECT_EQ(backend.Dialogs()[0].Request.Text, k32BitMessage);
  EXPECT_EQ(backend.Dialogs()[0].Request.Caption, "Velmoran");
  EXPECT_TRUE(app->TerminateRequested());
  EXPECT_EQ(app->ExitCode(), 1);

  // From here on, proof that the start-up stopped at this check: no summary, no video query, no
  // registry key, no transfer, and the window not brought to the front. Too little memory, by
  // contrast, lets those steps run.
  EXPECT_EQ(form.Label6->Caption(), "");
  EXPECT_EQ(hardware.VideoQueries, 0);
  EXPECT_FALSE(registry.HasKey("\\Software\\Velmoran"));
  EXPECT_EQ(form.FDownloader, nullptr);
  EXPECT_EQ(backend.FormToFrontCount(), 0);
}

// The verdict depends on the MiB value and not on the rounded text: 2799 and 2800 both show "3",
// but only 2800 is enough.
struct MemoryCase {
  friend void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.mib << " MiB"; }
  std::uint64_t mib;
  const char* shown;
  bool enough;
};

class LauncherMemory : public LauncherWindow, public ::testing::WithParamInterface<MemoryCase> {};

// Checks the summary, the steps common to both outcomes, and then what differs: a dialog, a
// stopped timer and exit code 1 when memory is short.
TEST_P(LauncherMemory, SummaryAndThreshold) {
  hardware.MemoryMB = GetParam().mib;
  auto& form = Show();
  EXPECT_EQ(form.Label6->Caption(),
            std::string("Your Hardware Detected\rVideo Card(s):NVIDIA GeForce GTX 1060\rMemory: ") + GetParam().shown +
                " GB");
  // The steps after the memory check run either way: the identifier is made and
  // the first transfer started.
  ASSERT_TRUE(Stored("hwid").has_value());
  // The identifier is generated, so only its length is fixed.
  EXPECT_EQ(Stored("hwid")->size(), 100u);
  EXPECT_NE(form.FDownloader, nullptr);
  EXPECT_EQ(Status(), "Connecting");
  EXPECT_EQ(backend.FormToFrontCount(), 1);
  if (GetParam().enough) {
    EXPECT_THAT(backend.Dialogs(), IsEmpty());
    EXPECT_FALSE(app->TerminateRequested());
    EXPECT_TRUE(form.Timer1->Enabled());
  } else {
    ASSERT_EQ(backend.Dialogs().size(), 1u);
    EXPECT_EQ(backend.Dialogs()[0].Request.Text, kMemoryMessage);
    EXPECT_TRUE(app->TerminateRequested());
    EXPECT_FALSE(form.Timer1->Enabled());
    EXPECT_EQ(app->ExitCode(), 1);
  }
}

// 2799 and 2800 sit on either side of the limit. 2560, 3584 and 4608 are 2.5, 3.5 and 4.5 GB and
// show "2", "4" and "4", since halves go to the even number. 0 must give a plain "0" and the
// refusal.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherMemory,
                         ::testing::Values(MemoryCase{2799, "3", false}, MemoryCase{2800, "3", true},
                                           MemoryCase{2560, "2", false}, MemoryCase{3584, "4", true},
                                           MemoryCase{4608, "4", true}, MemoryCase{16384, "16", true},
                                           MemoryCase{0, "0", false}));

// 512 is exactly half a GB and goes down to 0, while 513 is just over and goes up to 1; 1536 (1.5)
// goes up to 2 and 2560 (2.5) down to 2. The last value is the largest 32-bit number: adding 512
// to it in 32 bits before dividing would wrap round and give 0 instead of 4194304.
TEST(LauncherMemoryInGB, RoundsHalvesToEven) {
  EXPECT_EQ(launcher::MemoryInGB(512), 0u);
  EXPECT_EQ(launcher::MemoryInGB(513), 1u);
  EXPECT_EQ(launcher::MemoryInGB(1536), 2u);
  EXPECT_EQ(launcher::MemoryInGB(2560), 2u);
  EXPECT_EQ(launcher::MemoryInGB(2561), 3u);
  EXPECT_EQ(launcher::MemoryInGB(3584), 4u);
  EXPECT_EQ(launcher::MemoryInGB(4294967295u), 4194304u);
}

struct VideoCase {
  friend void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> cards;
  // The expected FVideoCards, where each card ends with its own "\r".
  const char* shown;
  const char* summary = nullptr;  // the summary's card line, when it differs from `shown`
};

class LauncherVideoText : public LauncherWindow, public ::testing::WithParamInterface<VideoCase> {};

// Checks the visible summary and the stored FVideoCards separately, because they differ when no
// card is found: the field stays empty while the summary says "none found". The 16 GB comes from
// the fixture's default machine.
TEST_P(LauncherVideoText, SummaryShowsTheCardText) {
  hardware.Cards = GetParam().cards;
  auto& form = Show();
  EXPECT_EQ(form.Label6->Caption(), std::string("Your Hardware Detected\rVideo Card(s):") +
                                        (GetParam().summary ? GetParam().summary : GetParam().shown) + "Memory: 16 GB");
  EXPECT_EQ(form.FVideoCards, GetParam().shown);
}

// Marked cards are all kept, in their order. One marked card pushes out an Intel one listed before
// it. With no marked card, only the first in the list is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherVideoText,
    ::testing::Values(
        VideoCase{"two_marked",
                  {"AMD Radeon RX 580", "NVIDIA GeForce GTX 1060"},
                  "AMD Radeon RX 580\rNVIDIA GeForce GTX 1060\r"},
        VideoCase{"integrated_first", {"Intel HD Graphics 620", "NVIDIA GeForce MX150"}, "NVIDIA GeForce MX150\r"},
        VideoCase{"no_mark", {"Intel HD Graphics 620", "Microsoft Basic Display Adapter"}, "Intel HD Graphics 620\r"},
        // No display controller at all: the memory still starts its own line.
        VideoCase{"none", {}, "", "none found\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherWindow, AFailingRegistryShowsTheErrorBoxAndTheWindowStays) {
  // The key opens but refuses the new identifier.
  struct RefusingValues : doubles::FakeRegistry {
    // Makes the writing of values fail. CreateKey is overridden to succeed all the same, so the
    // error comes from storing "hwid" and not from opening the key.
    RefusingValues() { FailWrites = true; }
    bool CreateKey(const std::string& key) override {
      SetKey(key);
      return true;
    }
  };
  RefusingValues refusing;  // installed over the fixture's registry for this test
  auto& form = Show();
  ASSERT_EQ(backend.Errors().size(), 1u);
  EXPECT_THAT(backend.Errors()[0], ::testing::HasSubstr("hwid"));
  EXPECT_FALSE(app->TerminateRequested());
  EXPECT_FALSE(form.IsClosed());
  EXPECT_EQ(form.FDownloader, nullptr) << "the rest of the start-up is skipped";
  EXPECT_TRUE(form.Timer1->Enabled());
  // The timer outlives the failed start-up: one tick adds one dot to the first status text, and no
  // transfer is started.
  Advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(Status(), "Checking for the updates online ... .");
}

TEST_F(LauncherWindow, AnUnwritablePerProjectFileShowsTheErrorBox) {
  testsupport::WriteFileBytes(PerProjectSettings(), "[/Script/Velmoran.VM_GameInstance]\r\nserverHWId=OLD\r\n");
  // Read-only before Show(), so that the start-up's own write fails. This needs file permissions
  // to be enforced, which Linux does not do for root.
  std::filesystem::permissions(PerProjectSettings(), std::filesystem::perms::owner_read);
  auto& form = Show();
  ASSERT_EQ(backend.Errors().size(), 1u);
  EXPECT_FALSE(form.IsClosed());
  EXPECT_EQ(form.FDownloader, nullptr);
  // The failed write must leave the old content whole, neither emptied nor half replaced.
  EXPECT_EQ(testsupport::ReadFileIfAny(PerProjectSettings()),
            "[/Script/Velmoran.VM_GameInstance]\r\nserverHWId=OLD\r\n");
}

// ---- status line and timer

TEST_F(LauncherWindow, AWorkerErrorStaysRedAndGrowsADotPerTick) {
  auto& form = Create();
  // Put in place by hand, as the start-up would do, so that the message below finds a worker to
  // report on and release.
  form.FDownloader = std::make_unique<engine::TDownloader>("http://127.0.0.1:1/x", 0, engine::MSG_TRANSFER_DONE,
                                                           form.Handle(), "", -1);
  // Set before the message is dispatched, since the handler takes the status text from it.
  form.FDownloader->ErrorText = "Connection reset by peer";
  platform::PostMessage(form.Handle(), engine::MSG_TRANSFER_DONE, 0, 1);
  backend.DispatchPosted();
  EXPECT_EQ(Status(), "Error: Connection reset by peer");
  EXPECT_TRUE(StatusIsRed());
  // Unlike a missing answer, which sets 1, a worker error asks for no retry. It also records a
  // final state, which the endless retry never does.
  EXPECT_EQ(form.FCheckState, 0);
  EXPECT_EQ(form.FDownloader, nullptr) << "released after its message";
  ASSERT_TRUE(app->FinalStateReached().has_value());
  EXPECT_EQ(app->FinalStateReached()->State, ui::FinalState::Error);

  // One millisecond short of the interval nothing may change; the next one completes 2000 and adds
  // the first dot. The 4000 after that are two more ticks, making three dots.
  Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Status(), "Error: Connection reset by peer");
  Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Status(), "Error: Connection reset by peer.");
  Advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(Status(), "Error: Connection reset by peer...");
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(form.FDownloader, nullptr) << "no retry";
}

TEST_F(LauncherWindow, NoDataMeansARetryAtTheNextTick) {
  // The server cannot be reached: the worker reports that without an error.
  registry.SetString("\\Software\\Velmoran", "video", "NVIDIA GeForce GTX 1060\r");
  // With the card, the suggested settings and the identifier already stored, the update check is
  // the first transfer, so it is the manifest that gets retried.
  registry.SetString("\\Software\\Velmoran", "suggestedConfig", "sh=3");
  registry.SetString("\\Software\\Velmoran", "hwid", "ID");
  auto& form = Show();
  EXPECT_EQ(Status(), "Connecting");
  const std::string cantConnect = "Can't connect to the server, check your internet connection.";
  // The worker really tries to connect, so its report comes at no fixed moment and has to be
  // waited for; the fake clock stands still meanwhile.
  ASSERT_TRUE(WaitFor([&] { return Status() == cantConnect; }));
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(form.FCheckState, 1);
  EXPECT_EQ(form.FDownloader, nullptr);

  Advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(Status(), "Connecting.") << "the new attempt and its first dot on the same tick";
  EXPECT_FALSE(StatusIsRed());
  EXPECT_EQ(form.FCheckState, 0);
  ASSERT_NE(form.FDownloader, nullptr);
  // The retry asks for the manifest again from the start, with a new worker, as the old one was
  // released.
  EXPECT_EQ(form.FDownloader->URL, engine::ManifestURL);
  ASSERT_TRUE(WaitFor([&] { return Status() == cantConnect; }));
  EXPECT_FALSE(app->FinalStateReached().has_value()) << "retried without end";
}

// ---- links and "Play"

TEST_F(LauncherWindow, OnlyTheHereLinkOpensAPage) {
  auto& form = Create();
  // Label2 looks like a link, but a click on it must open nothing.
  form.Label2->Click();
  EXPECT_THAT(shell.Calls(), IsEmpty());
  form.Label3->Click();
  EXPECT_THAT(shell.Calls(),
              ElementsAre(doubles::FakeShell::Call{engine::VendorSiteRoot() + "/download", platform::ShellVerb::Open}));
}

TEST_F(LauncherWindow, PlayStartsTheGameAndClosesTheWindow) {
  auto& form = Create();
  // "Play" looks for the program before starting it; without this file the click would end in the
  // message tested next.
  testsupport::WriteFileBytes(game / platform::ExecutableName("go.exe"), "the game");
  // A partial download left behind: "Play" must remove the whole folder, not just finished files.
  testsupport::WriteFileBytes(game / "download/go.exe.download", "partial");
  form.Button1->Click();
  EXPECT_THAT(shell.Calls(),
              ElementsAre(doubles::FakeShell::Call{platform::ExecutableName("go.exe"), platform::ShellVerb::Open}));
  EXPECT_FALSE(std::filesystem::exists(game / "download"));
  EXPECT_TRUE(form.IsClosed());
  EXPECT_TRUE(app->ShouldQuit());
}

// A build without the game's program: "Play" says so (window and log) and the
// launcher stays, instead of closing as if the game had started.
TEST_F(LauncherWindow, PlayWithoutTheGameProgramSaysSoAndStays) {
  auto& form = Create();
  // Imitates the window after a finished check, with the status hidden and "Play" on show.
  // Otherwise the later check that Label1 is visible would prove nothing.
  form.Label1->Hide();
  form.Button1->Show();
  form.Button1->Click();
  const std::string go = platform::ExecutableName("go.exe");
  EXPECT_THAT(shell.Calls(), IsEmpty());
  EXPECT_FALSE(form.IsClosed());
  EXPECT_FALSE(app->ShouldQuit());
  EXPECT_TRUE(form.Label1->Visible());
  EXPECT_EQ(Status(), "The game cannot start: its program \"" + go + "\" is missing from the game folder " +
                          platform::CurrentDirectory() + ".\rClick \"Verify files\" to download it again.");
  EXPECT_TRUE(StatusIsRed());
  EXPECT_TRUE(form.lbVerify->Visible()) << "the way to mend it";
  // The dialog repeats the status line word for word.
  ASSERT_EQ(backend.Dialogs().size(), 1u);
  EXPECT_EQ(backend.Dialogs()[0].Request.Text, Status());
  std::string log;  // every log of this home (named after the test program)
  // Throws when the folder does not exist, which also fails the test if nothing was logged at all.
  for (const auto& entry : std::filesystem::directory_iterator(platform::LocalAppDataFolder() + "/Velmoran/Saved/logs"))
    log += testsupport::ReadFileIfAny(entry.path().string()).value_or("");
  EXPECT_THAT(log, HasSubstr("Play: the game's program " + go + " is missing from "));
}

TEST_F(LauncherWindow, PlayInDebugModeOnlyShowsTheMessageAndStillCloses) {
  char name[] = "VelmoranLauncher";
  char debug[] = "/debug";
  char* argv[] = {name, debug, nullptr};
  // Set before the form is created. The command line is shared by the whole program, not held by
  // the fixture.
  engine::SetCommandLine(2, argv);
  auto& form = Create();
  form.Button1->Click();
  // Drops "/debug" again so that later tests do not run in debug mode. It stands before the ASSERT
  // below, which could leave the test early.
  engine::SetCommandLine(1, argv);
  EXPECT_THAT(shell.Calls(), IsEmpty());
  ASSERT_EQ(backend.Dialogs().size(), 1u);
  // No game program was written here, yet the missing-program message does not appear: debug mode
  // takes precedence over that check.
  EXPECT_EQ(backend.Dialogs()[0].Request.Text, "Files were downloaded. Should start game");
  EXPECT_TRUE(form.IsClosed());
}

}  // namespace
