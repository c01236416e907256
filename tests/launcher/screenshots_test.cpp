// The launcher window rendered by the Qt backend offscreen, in each phase the
// player can see, saved as PNGs under $VELMORAN_BINARY_DIR/screenshots/ to be
// looked at by a person: created, connecting, rated, the two red error texts,
// "Play", the two fatal start-up messages and the open video-settings panel.
// A few pixels are checked so that a broken rendering fails the test.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/InstalledState.h"
#include "engine/UpdateCheck.h"
#include "platform/FileSystem.h"
#include "tests/launcher/WindowFixture.h"
#include "tests/support/FaultServer.h"
#include "tests/support/FileBytes.h"
#include "ui/qt/QtBackend.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;

ui::Backend* g_qt = nullptr;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    backend_ = ui::CreateQtBackend(argc_, argv_);
    g_qt = backend_.get();
  }
  void TearDown() override {
    g_qt = nullptr;
    backend_.reset();
  }

 private:
  int argc_ = 1;
  char name_[24] = "launcher_qt_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<ui::Backend> backend_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

const char kKey[] = "\\Software\\Velmoran";
const char kUpToDate[] = "<distribution><packages></packages></distribution>";

Reply Ok(const std::string& body) { return Reply::Http(200, "OK", body); }

struct ServerFirst {
  testsupport::FaultServer server;
};

class LauncherScreens : public ::testing::Test, protected ServerFirst, public launchertest::WindowFixture {
 protected:
  LauncherScreens() : WindowFixture(g_qt) {
    UseServer("http://" + server.HostPort());
    // The links show the vendor site of the build; only the rating needs the
    // test server as the vendor.
    ::unsetenv("VELMORAN_VENDOR_ROOT");
    hardware.Cards = {"NVIDIA GeForce GTX 1060"};
    hardware.MemoryMB = 16384;
  }

  void KnownMachine() {
    registry.SetString(kKey, "hwid", "HWID");
    registry.SetString(kKey, "video", "NVIDIA GeForce GTX 1060\r");
    registry.SetString(kKey, "suggestedConfig", "sh=3");
  }

  // Shows the window with its timer stopped, so that a tick never changes a
  // phase while it is being photographed.
  launcher::TfrmMainFrame& ShowStill() {
    Create().Timer1->SetEnabled(false);
    return Show();
  }

  QImage Shoot(const std::string& name) {
    const char* bin = std::getenv("VELMORAN_BINARY_DIR");
    const fs::path path = (bin ? fs::path(bin) : fs::temp_directory_path()) / "screenshots" / (name + ".png");
    EXPECT_TRUE(g_qt->SaveScreenshot(*form, path.string())) << path;
    QImage shot(QString::fromStdString(path.string()));
    EXPECT_EQ(shot.size(), QSize(542, 395)) << name;
    return shot;
  }

  static int Count(const QImage& shot, const ui::Control& c, const std::function<bool(QColor)>& match) {
    return CountIn(shot, QRect(Origin(c), QSize(c.Width(), c.Height())), match);
  }
  static int CountIn(const QImage& shot, const QRect& area, const std::function<bool(QColor)>& match) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom() && y < shot.height(); ++y)
      for (int x = area.left(); x <= area.right() && x < shot.width(); ++x)
        if (match(QColor(shot.pixel(x, y)))) ++n;
    return n;
  }
  static QPoint Origin(const ui::Control& c) {
    QPoint p(c.Left(), c.Top());
    for (const ui::Control* parent = c.Parent(); parent && !dynamic_cast<const ui::Form*>(parent);
         parent = parent->Parent())
      p += QPoint(parent->Left(), parent->Top());
    return p;
  }
  static bool White(QColor c) { return c.red() > 225 && c.green() > 225 && c.blue() > 225; }
  static bool Red(QColor c) { return c.red() > 200 && c.green() < 70 && c.blue() < 70; }

  // The background picture covers the form everywhere (no button-face grey).
  void ExpectBackground(const QImage& shot) {
    EXPECT_NE(QColor(shot.pixel(5, 5)), QColor(240, 240, 240));
    EXPECT_NE(QColor(shot.pixel(536, 300)), QColor(240, 240, 240));
  }
};

TEST_F(LauncherScreens, Created) {
  auto& form = Create();
  const QImage shot = Shoot("launcher_1_created");
  ExpectBackground(shot);
  EXPECT_GT(Count(shot, *form.Label1, White), 10) << "Checking for the updates online ...";
  EXPECT_EQ(Count(shot, *form.Label6, White), 0);
}

TEST_F(LauncherScreens, Connecting) {
  KnownMachine();
  server.EnqueueFor("/distribution/public.xml", Reply().Sleep(1500).Close());
  auto& form = ShowStill();
  form.Timer1Timer(*form.Timer1);
  form.Timer1Timer(*form.Timer1);
  ASSERT_EQ(Status(), "Connecting..");
  const QImage shot = Shoot("launcher_2_connecting");
  ExpectBackground(shot);
  EXPECT_GT(Count(shot, *form.Label6, White), 100) << "hardware summary";
  EXPECT_GT(Count(shot, *form.Label1, White), 5);
}

TEST_F(LauncherScreens, Rated) {
  ::setenv("VELMORAN_VENDOR_ROOT", ("http://" + server.HostPort()).c_str(), 1);
  registry.SetString(kKey, "hwid", "HWID");
  server.EnqueueFor("/ajax/hwtest.php", Ok("+rating=1\r\nCONFIG:sh=1"));
  server.EnqueueFor("/distribution/public.xml", Reply().Sleep(1500).Close());
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return form.Label6->Caption().ends_with("NOT GOOD"); }));
  const QImage shot = Shoot("launcher_3_rated");
  EXPECT_GT(Count(shot, *form.Label6, White), 150);
}

TEST_F(LauncherScreens, CantConnect) {
  KnownMachine();
  server.EnqueueFor("/distribution/public.xml", Ok(""));
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return form.FCheckState == 1; }));
  const QImage shot = Shoot("launcher_4_cant_connect");
  EXPECT_GT(Count(shot, *form.Label1, Red), 60);
}

TEST_F(LauncherScreens, ErrorWithData) {
  KnownMachine();
  server.EnqueueFor("/distribution/public.xml", Ok("<html><body><p>Service unavailable</body></html>"));
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return form.FDownloader == nullptr; }));
  ASSERT_EQ(Status().rfind("Error with data. ", 0), 0u) << Status();  // the reason follows
  const QImage shot = Shoot("launcher_5_error_with_data");
  EXPECT_GT(Count(shot, *form.Label1, Red), 40);
}

TEST_F(LauncherScreens, Play) {
  KnownMachine();
  server.EnqueueFor("/distribution/public.xml", Ok(kUpToDate));
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));
  const QImage shot = Shoot("launcher_6_play");
  ExpectBackground(shot);
  EXPECT_EQ(Count(shot, *form.Label1, Red), 0);
  // The buttons are drawn (not the background picture's dark floor).
  auto light = [](QColor c) { return c.lightness() > 150; };
  EXPECT_GT(Count(shot, *form.Button1, light), 1000);
  EXPECT_GT(Count(shot, *form.Button2, light), 1000);
}

// A complete install and a server that does not answer: "Play" beside the reason.
TEST_F(LauncherScreens, PlayWithoutTheServer) {
  KnownMachine();
  const std::string go = platform::ExecutableName("go.exe");
  testsupport::WriteFileBytes(game / go, "the installed game");
  engine::RecordInstalled(go, std::string(40, 'a'), std::string(), true);
  engine::MarkManifestAccepted("the manifest accepted before", true);
  server.EnqueueFor("/distribution/public.xml", Reply().Close());
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return form.FDownloader == nullptr && form.Button1->Visible(); }));
  const QImage shot = Shoot("launcher_play_offline");
  EXPECT_GT(Count(shot, *form.Label1, Red), 60);
  auto light = [](QColor c) { return c.lightness() > 150; };
  EXPECT_GT(Count(shot, *form.Button1, light), 1000);
}

// "Play" in a build without the game's program: the window says so and stays.
TEST_F(LauncherScreens, GameProgramMissing) {
  KnownMachine();
  server.EnqueueFor("/distribution/public.xml", Ok(kUpToDate));
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));
  form.Button1->Click();  // offscreen, the message box closes by itself
  ASSERT_FALSE(form.IsClosed());
  const QImage shot = Shoot("launcher_game_missing");
  EXPECT_GT(Count(shot, *form.Label1, Red), 60);
}

TEST_F(LauncherScreens, ThirtyTwoBitWindows) {
  hardware.Is64Bit = false;
  auto& form = Show();
  ASSERT_TRUE(app->TerminateRequested());
  const QImage shot = Shoot("launcher_7_32bit");
  EXPECT_GT(Count(shot, *form.Label1, White), 60);
  EXPECT_EQ(Count(shot, *form.Label6, White), 0);
}

TEST_F(LauncherScreens, LowMemory) {
  hardware.MemoryMB = 2048;
  KnownMachine();
  auto& form = Show();
  ASSERT_TRUE(app->TerminateRequested());
  // The start-up steps after the message ran on: the status line shows their
  // "Connecting"; the program ends at the next turn of the loop.
  const QImage shot = Shoot("launcher_8_low_memory");
  EXPECT_GT(Count(shot, *form.Label6, White), 100);
}

TEST_F(LauncherScreens, VideoSettings) {
  KnownMachine();
  testsupport::WriteFileBytes(
      PerUserSettings(),
      "[/Script/Engine.GameUserSettings]\r\nFullscreenMode=0\r\n[ScalabilityGroups]\r\n"
      "sg.ResolutionQuality=70\r\nsg.ViewDistanceQuality=3\r\nsg.AntiAliasingQuality=2\r\n"
      "sg.PostProcessQuality=1\r\nsg.ShadowQuality=0\r\nsg.TextureQuality=3\r\nsg.EffectsQuality=2\r\n");
  server.EnqueueFor("/distribution/public.xml", Ok(kUpToDate));
  auto& form = ShowStill();
  ASSERT_TRUE(WaitFor([&] { return Playable(); }));
  form.Button2->Click();
  ASSERT_TRUE(form.Panel1->Visible());
  const QImage shot = Shoot("launcher_9_video_settings");
  const QPoint panel = Origin(*form.Panel1);
  EXPECT_EQ(QColor(shot.pixel(panel.x() + 1, panel.y() + 100)), QColor(57, 68, 75)) << "outline";
  EXPECT_EQ(QColor(shot.pixel(panel.x() + 5, panel.y() + 60)), QColor(0, 0, 0)) << "black inside";
  // "Full Screen" (an auto-size label: measured by its text, not its bounds).
  EXPECT_GT(CountIn(shot, QRect(panel + QPoint(22, 48), QSize(100, 20)), White), 30);
  // Quality names in their colours: "Epic" white, "Medium"/"High" gold, "Low" grey.
  auto gold = [](QColor c) { return c.red() > 150 && c.green() > 110 && c.blue() < 120; };
  auto grey = [](QColor c) {
    return std::abs(c.red() - 128) < 30 && std::abs(c.green() - 128) < 30 && std::abs(c.blue() - 128) < 30;
  };
  EXPECT_GT(Count(shot, *form.FConfigParams[2]->Control, White), 10);
  EXPECT_GT(Count(shot, *form.FConfigParams[3]->Control, gold), 10);
  EXPECT_GT(Count(shot, *form.FConfigParams[5]->Control, grey), 10);
}

}  // namespace
