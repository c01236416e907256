// The Qt backend, offscreen: the demo form rendered and saved as a PNG under
// $VELMORAN_BINARY_DIR/screenshots/ (looked at by a person), a few pixels of it
// checked, and Qt's loop running posted messages, timers and a modal dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo_form.h"
#include "platform/WindowMessages.h"
#include "tests/support/TempDir.h"
#include "ui/Forms.h"
#include "ui/qt/QtBackend.h"

namespace {

namespace fs = std::filesystem;

// Checks one Qt backend shared by the whole test program: a GoogleTest environment creates it
// before the first test and publishes it through g_backend, and each test builds its own
// Application on it. The first test paints picture files, loads them into the demo form and
// compares pixels of screenshots read back from disk. The second records the order of events while
// Run is active and checks that order afterwards. Tests only borrow the backend, and the pointer
// is null outside SetUp and TearDown.
ui::Backend* g_backend = nullptr;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before the backend exists, because Qt picks its platform plugin when the application
    // object is built. A value already in the environment wins, so the tests can also run on a
    // real display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    backend_ = ui::CreateQtBackend(argc_, argv_);
    g_backend = backend_.get();
  }
  void TearDown() override {
    // Cleared before the backend is destroyed, so g_backend never points to a dead object.
    g_backend = nullptr;
    backend_.reset();
  }

 private:
  // Members rather than locals of SetUp: Qt requires argc and argv to stay valid as long as its
  // application object. They are declared before backend_, so they are destroyed after it.
  int argc_ = 1;
  char name_[16] = "ui_qt_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<ui::Backend> backend_;
};

// GoogleTest takes ownership of the environment, so nothing deletes it here. The namespace-scope
// initialiser registers it before main starts the tests.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

fs::path ScreenshotDir() {
  const char* bin = std::getenv("VELMORAN_BINARY_DIR");
  return (bin ? fs::path(bin) : fs::temp_directory_path()) / "screenshots";
}

// Pictures like the programs': a JPEG landscape, a PNG logo with transparency
// and a small BMP emblem.
demo::Pictures MakePictures(const fs::path& dir) {
  // QImage::save does not create folders, so the folder must exist first; an existing one is no
  // error.
  fs::create_directories(dir);
  demo::Pictures p{(dir / "background.jpg").string(), (dir / "logo.png").string(), (dir / "emblem.bmp").string()};

  QImage bg(542, 395, QImage::Format_RGB32);
  QPainter g(&bg);
  // The gradient spans the full height, so the stop at 0.6 lies at y = 237.
  QLinearGradient sky(0, 0, 0, 395);
  sky.setColorAt(0, QColor(18, 24, 58));
  sky.setColorAt(0.6, QColor(70, 40, 90));
  sky.setColorAt(1, QColor(20, 12, 30));
  g.fillRect(bg.rect(), sky);
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(30, 22, 44));
  g.drawPolygon(QPolygon({QPoint(0, 300), QPoint(120, 200), QPoint(230, 280), QPoint(360, 170), QPoint(542, 290),
                          QPoint(542, 395), QPoint(0, 395)}));
  // Painting must end before the image is saved; the same holds for the two painters below.
  g.end();
  bg.save(QString::fromStdString(p.Background), "JPG", 90);

  QImage logo(357, 137, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so without this fill the area around the letters would hold
  // random colour and alpha.
  logo.fill(Qt::transparent);
  QPainter l(&logo);
  l.setRenderHint(QPainter::Antialiasing);
  QFont f("DejaVu Sans");
  f.setPixelSize(54);
  f.setBold(true);
  QPainterPath text;
  // Added as a path so that the pen outlines the letters while the brush fills them. The y of 90
  // is the baseline, not the top.
  text.addText(12, 90, f, "VELMORAN");
  l.setPen(QPen(QColor(90, 50, 10), 3));
  l.setBrush(QColor(232, 180, 70));
  l.drawPath(text);
  l.end();
  logo.save(QString::fromStdString(p.Logo), "PNG");

  QImage emblem(22, 25, QImage::Format_RGB32);
  emblem.fill(QColor(20, 12, 30));
  QPainter e(&emblem);
  e.setBrush(QColor(200, 160, 60));
  e.setPen(Qt::NoPen);
  e.drawPolygon(QPolygon({QPoint(2, 2), QPoint(19, 2), QPoint(19, 14), QPoint(11, 23), QPoint(2, 14)}));
  e.end();
  emblem.save(QString::fromStdString(p.Emblem), "BMP");
  return p;
}

// The QColor made from a raw pixel is opaque, so it compares equal to a QColor given as red, green
// and blue alone.
QColor Pixel(const QImage& shot, int x, int y) { return QColor(shot.pixel(x, y)); }

// Scans the control's rectangle with right and bottom excluded. The control's Left and Top are
// used directly as image coordinates, so it must sit directly on the form and lie within the shot.
int CountPixels(const QImage& shot, const ui::Control& c, const std::function<bool(QColor)>& match) {
  int n = 0;
  for (int y = c.Top(); y < c.Top() + c.Height(); ++y)
    for (int x = c.Left(); x < c.Left() + c.Width(); ++x)
      if (match(Pixel(shot, x, y))) ++n;
  return n;
}

TEST(QtBackend, DemoFormRendersAtItsPixelPositions) {
  ASSERT_NE(g_backend, nullptr);
  std::vector<std::string> logged;
  ui::Application app(*g_backend);
  app.SetLogSink([&](const std::string& line) { logged.push_back(line); });
  app.SetTitle("Velmoran");
  testsupport::TempDir pictureFolder;
  auto pictures = MakePictures(fs::path(pictureFolder.Path()));
  auto& form = app.CreateForm<demo::TfrmDemo>(pictures);
  EXPECT_TRUE(form.Image1->HasPicture());
  EXPECT_TRUE(form.Image2->HasPicture());
  EXPECT_TRUE(form.Image3->HasPicture());
  EXPECT_THAT(logged, ::testing::IsEmpty());
  app.ShowMainForm();
  form.SetStatus("Connecting...", false);

  auto shotPath = ScreenshotDir() / "ui_demo.png";
  ASSERT_TRUE(g_backend->SaveScreenshot(form, shotPath.string()));
  QImage shot(QString::fromStdString(shotPath.string()));
  // Stops the test here if the file could not be loaded, since a null image has size 0 x 0 and the
  // pixel reads below would fall outside it.
  ASSERT_EQ(shot.size(), QSize(542, 395));

  const ui::PaintBox& box = *form.PaintBox1;
  EXPECT_EQ(Pixel(shot, box.Left() + 1, box.Top() + 1), QColor(0, 0, 0)) << "paint box background";
  EXPECT_EQ(Pixel(shot, box.Left() + 3, box.Top() + 55), QColor(192, 192, 192)) << "progress strip";
  EXPECT_EQ(Pixel(shot, box.Left() + 110, box.Top() + 0), QColor(0, 160, 0)) << "top line of the full bar";
  EXPECT_EQ(Pixel(shot, box.Left() + 110, box.Top() + 20), QColor(0, 32, 0)) << "the full bar";
  EXPECT_EQ(Pixel(shot, box.Left() + 118, box.Top() + 20), QColor(0, 0, 0)) << "right edge excluded";
  const ui::Panel& panel = *form.Panel1;
  EXPECT_EQ(Pixel(shot, panel.Left() + 1, panel.Top() + 1), QColor(57, 68, 75)) << "shape outline, pen width 3";
  EXPECT_EQ(Pixel(shot, panel.Left() + 3, panel.Top() + 50), QColor(0, 0, 0)) << "black panel inside the outline";
  // Thresholds instead of equality, because smoothed glyph edges blend with the picture. A bare
  // (240, 240, 240) area would pass too, which is why the background is checked separately below.
  auto white = [](QColor c) { return c.red() > 230 && c.green() > 230 && c.blue() > 230; };
  EXPECT_GT(CountPixels(shot, *form.Label1, white), 50) << "white status text over the picture";
  EXPECT_GT(CountPixels(shot, *form.Label6, white), 50);
  EXPECT_NE(Pixel(shot, 5, 5), QColor(240, 240, 240)) << "the background picture covers the form";

  // The error state: red status text, panel hidden.
  form.SetStatus("Error: Connection refused", true);
  // Hidden without returning to the loop, so the second screenshot has to show the state at the
  // moment of the call.
  form.Panel1->Hide();
  auto errorPath = ScreenshotDir() / "ui_demo_error.png";
  ASSERT_TRUE(g_backend->SaveScreenshot(form, errorPath.string()));
  QImage error(QString::fromStdString(errorPath.string()));
  auto red = [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
  EXPECT_GT(CountPixels(error, *form.Label1, red), 50);
  EXPECT_EQ(CountPixels(error, panel, [](QColor c) { return c == QColor(57, 68, 75); }), 0);
}

TEST(QtBackend, TheLoopRunsPostedMessagesTimersAndANestedDialogLoop) {
  ASSERT_NE(g_backend, nullptr);
  ui::Application app(*g_backend);
  app.SetTitle("Velmoran");
  struct Form : ui::Form {
    using ui::Form::Form;
  };
  auto& form = app.CreateForm<Form>();
  form.SetClientSize(200, 100);
  std::vector<std::string> seen;
  constexpr int kMessages = 30;
  // All messages are queued from OnShow, with wParam 0 to 29, so the order of handling can be
  // compared with the order of posting.
  form.OnShow = [&](ui::Control&) {
    for (int i = 0; i < kMessages; ++i) platform::PostMessage(form.Handle(), 5034, i, 0);
  };
  // Message 10 blocks in ShowMessage, so the later messages re-enter this handler from the
  // dialog's loop, and "box closed" is recorded after them.
  form.OnMessage(5034, [&](const platform::WindowMessage& m) {
    seen.push_back("message " + std::to_string(m.wParam));
    if (m.wParam == 10) {
      app.ShowMessage("A job failed");  // offscreen: pressed by itself
      seen.push_back("box closed");
    }
  });
  auto& timer = form.AddTimer("Timer1");
  timer.SetInterval(5);
  timer.OnTimer = [&](ui::Timer&) {
    // The rfind call is a starts-with test, so "box closed" is not counted. The condition stays
    // true once all 30 messages are in, so any further timer event would record a second tick.
    if (std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.rfind("message", 0) == 0; }) == kMessages) {
      seen.push_back("tick");
      engine::App().Terminate();
      seen.push_back("after terminate");
    }
  };
  EXPECT_EQ(app.Run(), 0);

  std::vector<std::string> messages;
  for (auto& s : seen)
    if (s.rfind("message", 0) == 0) messages.push_back(s);
  // Fatal on a mismatch, because the next loop indexes messages up to 29.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i], "message " + std::to_string(i));
  // Gives the index of the first match, or seen.size() if there is none, so a missing left-hand
  // entry fails the EXPECT_LT checks.
  auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(pos("message 11"), pos("box closed")) << "queued messages run while the box is open";
  EXPECT_LT(pos("tick"), pos("after terminate")) << "the statements after Terminate still run";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tick"), 1) << "no tick after the terminate request";
}

}  // namespace
