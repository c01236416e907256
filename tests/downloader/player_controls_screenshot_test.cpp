// The downloader's Qt window (offscreen) with the player's controls: paused in
// the middle of a real download from nginx, and refusing an update the disk
// cannot hold. The screenshots go to $VELMORAN_BINARY_DIR/screenshots/ for a
// person to look at; a few facts are checked here.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "downloader/DownloaderUI.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/FileSystem.h"
#include "tests/downloader/ManifestText.h"
#include "tests/downloader/ProgramLog.h"
#include "tests/downloader/ScreenshotTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"
#include "tests/support/doubles/FakeShell.h"

namespace {

using dltest::ScreenshotFolder;

struct Road {
  std::string finalStatus;
  bool taken = false;
};

// Runs the window's whole road against the server until `shoot` says the
// moment has come (checked ten times a second), saves the screenshot there
// and ends the run.
Road RunAndShoot(const std::string& path, const std::function<bool(downloader::TfrmDownloader&)>& shoot) {
  Road road;
  dltest::RunDownloaderWindow([&](ui::Application& app, ui::Backend& backend, downloader::TfrmDownloader& form) {
    if (!road.taken && shoot(form)) {
      road.taken = backend.SaveScreenshot(form, path);
      road.finalStatus = form.lbStatus->Caption();
      app.Terminate();
    }
  });
  return road;
}

class PlayerControlsScreenshots : public dltest::ScreenshotTest {
 protected:
  doubles::FakeRegistry registry_;
};

TEST_F(PlayerControlsScreenshots, PausedMidDownload) {
  testsupport::NginxServer nginx(dltest::SlowServer());
  std::vector<dltest::ManifestFile> files;
  for (int i = 0; i < 3; ++i)
    files.push_back({"Velmoran/Content/Paks/part" + std::to_string(i) + ".pak", dltest::Content(3 << 20, 20 + i), ""});
  dltest::ServeBuild(nginx, files);
  registry_.SetInteger(engine::kRegistryKey, downloader::TfrmDownloader::kLimitValue, 2048);

  std::chrono::steady_clock::time_point pausedAt{};
  const std::string path = ScreenshotFolder() + "/downloader-paused.png";
  const Road road = RunAndShoot(path, [&](downloader::TfrmDownloader& form) {
    if (!form.Paused) {
      if (form.TotalSize > 0 && form.TotalDone * 3 >= form.TotalSize) {
        form.btPause->Click();
        pausedAt = std::chrono::steady_clock::now();
      }
      return false;
    }
    // After a tick of the window's own timer with the pause on.
    return std::chrono::steady_clock::now() - pausedAt > std::chrono::milliseconds(1500);
  });
  ASSERT_TRUE(road.taken);
  EXPECT_EQ(road.finalStatus.rfind("Downloaded ", 0), 0u) << road.finalStatus;
  EXPECT_NE(road.finalStatus.find(" Paused."), std::string::npos) << road.finalStatus;
  EXPECT_EQ(road.finalStatus.find("Est."), std::string::npos) << road.finalStatus;

  const QImage shot(QString::fromStdString(path));
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), 548);
}

TEST_F(PlayerControlsScreenshots, NotEnoughDiskSpace) {
  testsupport::NginxServer nginx;
  // A build 12 GiB larger than this disk's free space: the check refuses it
  // before any transfer.
  const std::int64_t size = platform::FreeDiskSpace(game_.Path()) + (12LL << 30);
  const dltest::ManifestFile pak{"Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak", "x", ""};
  std::string manifest = dltest::Manifest({pak});
  for (std::size_t at; (at = manifest.find("size=\"1\"")) != std::string::npos;)
    manifest.replace(at, 8, "size=\"" + std::to_string(size) + "\"");
  nginx.WriteFile("distribution/public.xml", manifest);
  engine::ManifestURL = nginx.URL("/distribution/public.xml?rnd=1");
  engine::DistributionURL = nginx.URL("/distribution/");

  const std::string path = ScreenshotFolder() + "/downloader-not-enough-disk-space.png";
  const Road road = RunAndShoot(path, [](downloader::TfrmDownloader& form) {
    return form.lbStatus->Caption().rfind("Not enough disk space", 0) == 0;
  });
  ASSERT_TRUE(road.taken);
  EXPECT_EQ(road.finalStatus.rfind("Not enough disk space: ", 0), 0u) << road.finalStatus;
  const std::string where = " GB free on " + platform::CurrentDirectory();
  EXPECT_EQ(road.finalStatus.substr(road.finalStatus.size() - std::min(road.finalStatus.size(), where.size())), where)
      << road.finalStatus;
  for (const std::string& line : nginx.AccessLog())
    EXPECT_EQ(line.find(".pak"), std::string::npos) << "no transfer starts: " << line;
}

}  // namespace
