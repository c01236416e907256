// The downloader's Qt window (offscreen) during a real, slowed-down download from
// nginx and after "Done": screenshots are written to
// $VELMORAN_BINARY_DIR/screenshots/ for a person to look at, and a few pixels
// are checked here (the background, the progress strip, the speed bars).
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "downloader/DownloaderUI.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "tests/downloader/ManifestText.h"
#include "tests/downloader/ProgramLog.h"
#include "tests/downloader/ScreenshotTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeShell.h"
#include "ui/Application.h"
#include "ui/qt/QtBackend.h"

namespace {

using dltest::ScreenshotFolder;

class DownloaderScreenshots : public dltest::ScreenshotTest {};

// The colour at a point of the paint box (20, 186 on the form).
QColor InBox(const QImage& shot, int x, int y) { return shot.pixelColor(20 + x, 186 + y); }

TEST_F(DownloaderScreenshots, MidDownloadAndDone) {
  // Four files of 2 to 2.5 MiB at 256 KiB/s each: about nine seconds of downloading.
  testsupport::NginxServer nginx(dltest::SlowServer());
  std::vector<dltest::ManifestFile> files;
  for (int i = 0; i < 4; ++i)
    files.push_back(
        {"Velmoran/Content/Paks/part" + std::to_string(i) + ".pak", dltest::Content((4 + i % 2) << 19, 10 + i), ""});
  dltest::ServeBuild(nginx, files);

  const std::string folder = ScreenshotFolder();
  const std::string midPath = folder + "/downloader-mid-download.png";
  const std::string donePath = folder + "/downloader-done.png";

  std::string midStatus, doneStatus;
  bool midTaken = false, doneTaken = false;
  // One shot half-way, from a watcher on the window's own loop; one at the end.
  const int exitCode = dltest::RunDownloaderWindow(
      [&](ui::Application&, ui::Backend& backend, downloader::TfrmDownloader& form) {
        const std::string status = form.lbStatus->Caption();
        if (!midTaken && form.TotalSize > 0 && form.TotalDone * 2 >= form.TotalSize &&
            status.find("Est. download in:") != std::string::npos) {
          midTaken = backend.SaveScreenshot(form, midPath);
          midStatus = status;
        }
      },
      [&](ui::Application&, ui::Backend& backend, downloader::TfrmDownloader& form) {
        doneStatus = form.lbStatus->Caption();
        doneTaken = backend.SaveScreenshot(form, donePath);
      });
  ASSERT_TRUE(doneTaken);

  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(doneStatus, "Done");
  ASSERT_TRUE(midTaken) << "no screenshot half-way through the download";
  EXPECT_EQ(midStatus.rfind("Downloaded ", 0), 0u) << midStatus;
  for (const auto& f : files) EXPECT_TRUE(testsupport::ReadFileBytes(game_ / f.Path) == f.Bytes) << f.Path;

  const QImage mid(QString::fromStdString(midPath));
  const QImage done(QString::fromStdString(donePath));
  ASSERT_FALSE(mid.isNull());
  ASSERT_FALSE(done.isNull());
  EXPECT_EQ(done.width(), 548);
  EXPECT_EQ(done.height(), 395);

  // The background picture is there (not the form's white), the box is black.
  const QColor sky = done.pixelColor(10, 10);
  EXPECT_LT(sky.lightness(), 128) << sky.name().toStdString();
  EXPECT_EQ(InBox(done, 250, 5), QColor(0, 0, 0));
  // The progress strip: full width after "Done", about half-way in the middle.
  EXPECT_EQ(InBox(done, 2, 134), QColor(192, 192, 192));
  EXPECT_EQ(InBox(done, 491, 134), QColor(192, 192, 192));
  EXPECT_EQ(InBox(done, 493, 134), QColor(0, 0, 0));
  EXPECT_EQ(InBox(mid, 2, 134), QColor(192, 192, 192));
  EXPECT_EQ(InBox(mid, 491, 134), QColor(0, 0, 0));
  // Some green speed bar stands in the box half-way through.
  bool green = false;
  for (int x = 6; x < 491 && !green; ++x)
    if (InBox(mid, x, 130) == QColor(0, 32, 0)) green = true;
  EXPECT_TRUE(green);
}

// A red error text of two lines: it grows upward from the status line's place
// and leaves the alpha notice below it alone (no red on the notice's line).
TEST_F(DownloaderScreenshots, ATwoLineErrorKeepsOffTheFooter) {
  engine::ManifestURL = "http://127.0.0.1:9/distribution/public.xml";  // never fetched: no loop runs

  char name[] = "downloader_screenshot_tests";
  char* argv[] = {name, nullptr};
  int argc = 1;
  std::unique_ptr<ui::Backend> backend = ui::CreateQtBackend(argc, argv);
  const std::string path = ScreenshotFolder() + "/downloader-two-line-error.png";
  {
    ui::Application app(*backend);
    auto& form = app.CreateForm<downloader::TfrmDownloader>();
    form.lbStatus->SetCaption(
        "Cannot move \"Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak\" into place.\r\nAccess is denied.");
    form.lbStatus->SetFontColor(ui::clRed);
    ASSERT_TRUE(backend->SaveScreenshot(form, path));
  }
  backend.reset();
  engine::ResetLogForTesting();

  const QImage shot(QString::fromStdString(path));
  ASSERT_FALSE(shot.isNull());
  auto redIn = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y)
      for (int x = 20; x < 479; ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (c.red() > 150 && c.green() < 80 && c.blue() < 80) return true;
      }
    return false;
  };
  EXPECT_TRUE(redIn(310, 350)) << "the error is shown";
  EXPECT_FALSE(redIn(353, 367)) << "the error runs into the alpha notice";
}

}  // namespace
