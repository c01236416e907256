// The player's controls of the downloader window on the headless backend: pause
// and resume, the speed-limit link with the settings store and the command
// line, the disk-space texts, and a transfer that found the disk full.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/DownloaderUI.h"
#include "engine/DiskSpace.h"
#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/TransferControl.h"
#include "platform/FileSystem.h"
#include "tests/downloader/HeadlessWindowTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/downloader/ProgramLog.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"
#include "ui/headless/HeadlessBackend.h"

namespace {

using downloader::TfrmDownloader;

// Being 64-bit, this keeps products such as 5 * 1024 * kMiB / 2 (2684354560) from overflowing an
// int.
constexpr std::int64_t kMiB = 1024 * 1024;

// A test opens the window with Open, gives it a job with UseJob if it needs totals, then drives it
// by direct clicks, timer ticks and messages instead of running app_. The pause, the limit and the
// command line are engine state outside the window, so the assertions read the engine as well as
// the captions, and TearDown has to undo them.
class PlayerControlsTest : public dltest::HeadlessWindowTest {
 protected:
  // The engine's settings outlive a window: the terminal-stop test ends with transfers paused, and
  // the start-up cases set 1024 KB/s last. Without this reset the next test in the same process
  // could begin paused or limited.
  void TearDown() override {
    // The window goes first, so it is no longer there when the pause and the limit change; form_
    // must not be used after this.
    app_.reset();
    engine::PauseTransfers(false);
    engine::SetSpeedLimit(0);
    engine::SetCommandLine(0, nullptr);
    HeadlessWindowTest::TearDown();
  }

  // The window as the program makes it, with this command line.
  TfrmDownloader& Open(std::vector<std::string> args = {}) {
    // The program name takes the place of argv[0]. It goes in before the pointers below are taken,
    // because inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "VelmoranDownloader");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    engine::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    // The new application is complete before the assignment destroys an old one, so a test that
    // opens several windows in turn resets app_ between them.
    app_ = std::make_unique<ui::Application>(backend_);
    form_ = &app_->CreateForm<TfrmDownloader>();
    form_->SetVisible(true);
    engine::NotifyWindowHandle = form_->Handle();
    return *form_;
  }

  // Needs Open first, since the list goes to form_, which takes it over by move. The job has no
  // Downloader, so its progress is just these two numbers: 100 MiB and 10 MiB become "Downloaded
  // 10M of 100M".
  void UseJob(std::int64_t size, std::int64_t downloaded) {
    auto list = std::make_unique<engine::TDownloadList>();
    auto job = std::make_unique<engine::TJobToDo>();
    job->URL = "http://127.0.0.1:1/distribution/big.pak";
    job->Size = size;
    job->Downloaded = downloaded;
    list->Add(std::move(job));
    form_->AdoptDownloadList(std::move(list));
  }

  std::string Status() const { return form_->lbStatus->Caption(); }

  doubles::FakeRegistry registry_;
};

// The new controls sit in the free row between the logo and the progress box
// and overlap neither each other nor the texts and pictures around them.
TEST_F(PlayerControlsTest, ControlsOverlapNothing) {
  TfrmDownloader& form = Open();
  // The comparisons are strict, so controls that merely share an edge pass: a right edge at 100
  // and a left edge at 100 do not overlap.
  auto overlap = [](const ui::Rect& a, const ui::Rect& b) {
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
  };
  for (ui::Control* mine : std::vector<ui::Control*>{form.lbLimit, form.btPause}) {
    for (ui::Control* other : form.Controls()) {
      if (other == mine || other == form.Image1) continue;  // Image1 is the background
      EXPECT_FALSE(overlap(mine->BoundsRect(), other->BoundsRect())) << mine->Name() << " over " << other->Name();
    }
  }
}

TEST_F(PlayerControlsTest, PauseHoldsTheTransfersSaysSoAndResumeStartsTheEstimateAfresh) {
  TfrmDownloader& form = Open();
  UseJob(100 * kMiB, 10 * kMiB);
  form.PaintBox1->Repaint();  // the totals
  // No transfer runs here, so one graph sample is planted by hand as a marker to look for after
  // the resume.
  form.SpeedSamples[43] = {45000.5, 5 * kMiB};

  form.btPause->Click();
  EXPECT_TRUE(engine::TransfersPaused());
  EXPECT_EQ(form.btPause->Caption(), "Resume");
  EXPECT_EQ(Status(), "Downloaded 10M of 100M. Paused.");
  EXPECT_EQ(form.Label1->Caption(), "Downloads paused") << "the heading above the graph says it too";
  // Calling the timer's handler directly gives one tick without waiting for it.
  form.Timer1Timer(*form.Timer1);
  EXPECT_EQ(Status(), "Downloaded 10M of 100M. Paused.") << "no estimate while nothing moves";

  form.btPause->Click();
  EXPECT_FALSE(engine::TransfersPaused());
  EXPECT_EQ(form.btPause->Caption(), "Pause");
  EXPECT_EQ(form.Label1->Caption(), "Downloading updates ...");
  EXPECT_EQ(Status(), "Downloaded 10M of 100M.");
  // The graph keeps what it showed before the pause; the estimate starts after it.
  bool kept = false;
  // The marker is searched for in all slots, not just at 43, so the check does not depend on its
  // position.
  for (const auto& sample : form.SpeedSamples) kept = kept || sample.Value == 5 * kMiB;
  EXPECT_TRUE(kept) << "the resume cleared the graph";
  form.Timer1Timer(*form.Timer1);
  EXPECT_EQ(Status(), "Downloaded 10M of 100M.") << "the pause must not count as a slow second";
  // The window names the log after the downloader (engine::IsDownloaderProcess).
  const auto log = dltest::LogMessages(appData_.Path(), platform::ExecutableName("VelmoranDownloader.exe"));
  EXPECT_TRUE(dltest::Contains(log, "Paused by the player"));
  EXPECT_TRUE(dltest::Contains(log, "Resumed by the player"));
}

// The terminal's `p` key and a stop of the terminal job reach the same pause;
// a continue undoes only the pause the stop made.
TEST_F(PlayerControlsTest, PauseKeyAndTerminalStop) {
  TfrmDownloader& form = Open();
  form.OnPauseKey();
  EXPECT_TRUE(form.Paused);
  form.OnPauseKey();
  EXPECT_FALSE(form.Paused);

  form.OnTerminalStop(true);
  EXPECT_TRUE(engine::TransfersPaused());
  form.OnTerminalStop(false);
  EXPECT_FALSE(engine::TransfersPaused()) << "fg resumes what Ctrl-Z paused";

  // The order matters: the player's pause is in place before the stop, so the stop has made no
  // pause of its own for the continue to undo.
  form.btPause->Click();
  form.OnTerminalStop(true);
  form.OnTerminalStop(false);
  EXPECT_TRUE(engine::TransfersPaused()) << "a pause the player chose outlasts a stop and continue";
}

TEST_F(PlayerControlsTest, LimitLinkStepsThroughTheLimitsAndKeepsTheChoice) {
  TfrmDownloader& form = Open();
  EXPECT_EQ(form.lbLimit->Caption(), "Speed limit: none");
  EXPECT_EQ(engine::SpeedLimit(), 0);
  // Six clicks make a full circle: the window opens without a limit, climbs to 10 MB/s, and the
  // last click wraps round to none.
  const struct {
    const char* caption;
    std::int64_t kbps;
  } steps[] = {{"Speed limit: 256 KB/s", 256}, {"Speed limit: 1 MB/s", 1024},   {"Speed limit: 2 MB/s", 2048},
               {"Speed limit: 5 MB/s", 5120},  {"Speed limit: 10 MB/s", 10240}, {"Speed limit: none", 0}};
  for (const auto& step : steps) {
    form.lbLimit->Click();
    EXPECT_EQ(form.lbLimit->Caption(), step.caption);
    // The engine holds the limit in units 1024 times smaller than the stored ones: 256 in the
    // settings store is 262144 here.
    EXPECT_EQ(engine::SpeedLimit(), step.kbps * 1024) << step.caption;
    EXPECT_EQ(registry_.ReadInteger(engine::kRegistryKey, TfrmDownloader::kLimitValue), step.kbps) << step.caption;
  }
}

TEST_F(PlayerControlsTest, LimitAtStartFromTheCommandLineElseTheSettingsStore) {
  // The order of precedence is command line, then store, then no limit. A 0 on the command line is
  // a real choice and beats a stored 5120, while an argument that cannot be read falls back to the
  // store. 300 is not one of the link's steps, yet it is applied and shown as given.
  const struct {
    const char* name;
    std::optional<std::int32_t> stored;
    std::vector<std::string> args;
    std::int64_t kbps;
    const char* caption;
  } cases[] = {
      {"nothing set", std::nullopt, {}, 0, "Speed limit: none"},
      {"stored", 5120, {}, 5120, "Speed limit: 5 MB/s"},
      {"command line", std::nullopt, {"/limit=300"}, 300, "Speed limit: 300 KB/s"},
      {"command line wins", 5120, {"/limit=0"}, 0, "Speed limit: none"},
      {"unreadable argument ignored", 1024, {"/limit=fast"}, 1024, "Speed limit: 1 MB/s"},
  };
  for (const auto& c : cases) {
    doubles::FakeRegistry registry;  // a store of this case's own
    // Stored before Open, because the window reads the limit as it starts. This seeding must not
    // count among Writes(), which is expected to be empty even in the cases with a stored value.
    if (c.stored) registry.SetInteger(engine::kRegistryKey, TfrmDownloader::kLimitValue, *c.stored);
    TfrmDownloader& form = Open(c.args);
    EXPECT_EQ(engine::SpeedLimit(), c.kbps * 1024) << c.name;
    EXPECT_EQ(form.lbLimit->Caption(), c.caption) << c.name;
    EXPECT_TRUE(registry.Writes().empty()) << c.name << ": the command line is for one run, not stored";
    // Closes the window while this case's registry still exists; the registry is destroyed at the
    // end of the loop body.
    app_.reset();
  }
}

TEST(SpeedLimitArgument, Reading) {
  const struct {
    const char* text;
    // An optional keeps "/limit=0", which asks for no limit, apart from text that is refused.
    // 99999999999 would fit the 64-bit result and is refused all the same.
    std::optional<std::int64_t> kbps;
  } cases[] = {
      {"/limit=0", 0},
      {"/limit=10240", 10240},
      {"/limit=", std::nullopt},
      {"/limit=-5", std::nullopt},
      {"/limit=5k", std::nullopt},
      {"/limits=5", std::nullopt},
      {"/debug", std::nullopt},
      {"/limit=99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(downloader::SpeedLimitArgument(c.text), c.kbps) << c.text;
}

TEST(DiskSpaceText, AmountsRoundAgainstThePlayer) {
  // The need is rounded up and the free space down, so the text never promises room that is not
  // there: 38 MiB and one byte reads 39 MB, one byte short of 9 MiB reads 8 MB. From 1024 MiB on,
  // the unit is GB with one decimal, rounded the same way, and a negative free amount reads 0 MB.
  // In the last case, multiplying by ten to get the decimal would give 10^19, beyond a signed
  // 64-bit integer.
  const struct {
    std::int64_t needed, free;
    const char* text;
  } cases[] = {
      {38 * kMiB, 8 * kMiB, "Not enough disk space: 38 MB needed, 8 MB free on /g"},
      {38 * kMiB + 1, 8 * kMiB + kMiB - 1, "Not enough disk space: 39 MB needed, 8 MB free on /g"},
      {5 * 1024 * kMiB / 2, 1024 * kMiB + 1, "Not enough disk space: 2.5 GB needed, 1.0 GB free on /g"},
      {1024 * kMiB + 1, 1023 * kMiB, "Not enough disk space: 1.1 GB needed, 1023 MB free on /g"},
      {10 * kMiB, -1, "Not enough disk space: 10 MB needed, 0 MB free on /g"},
      {1000000000000000000, 0, "Not enough disk space: 931322574.7 GB needed, 0 MB free on /g"},  // no overflow
  };
  for (const auto& c : cases) EXPECT_EQ(engine::NotEnoughSpaceText(c.needed, c.free, "/g"), c.text);
}

// A list's needs: sizes less the partial downloads, nothing for installed jobs.
TEST_F(PlayerControlsTest, BytesStillNeededCountsPartialDownloads) {
  engine::TDownloadList list;
  const struct {
    std::int64_t size;
    std::int64_t partial;  // -1: no partial file
    bool installed;
  } jobs[] = {{1000, -1, false}, {5000, 1200, false}, {700, -1, true}, {300, 300, false}};
  int n = 0;
  for (const auto& j : jobs) {
    auto job = std::make_unique<engine::TJobToDo>();
    job->URL = "http://127.0.0.1:1/f" + std::to_string(n);
    job->Size = j.size;
    job->Installed = j.installed;
    // The increment happens here, after the URL took the same number, so the next line needs n - 1
    // to name the same file: the first job is f0 in all three places.
    job->TempFile = engine::getDownloadFile("f" + std::to_string(n++));
    if (j.partial >= 0) game_.Write("download/f" + std::to_string(n - 1) + ".download", std::string(j.partial, 'x'));
    list.Add(std::move(job));
  }
  // The jobs count 1000, 5000 - 1200 = 3800, nothing for the installed one, and 300 - 300 = 0.
  // Downloaded is left unset, so the partial amounts can come only from the files on disk.
  EXPECT_EQ(engine::BytesStillNeeded(list), 1000 + 3800);
}

// A transfer the disk refused: the text says how much room the update needs,
// then the system's words, and the update stops on it.
TEST_F(PlayerControlsTest, FullDiskDuringTheDownloadStopsTheUpdateWithTheRoomNeeded) {
  TfrmDownloader& form = Open();
  auto list = std::make_unique<engine::TDownloadList>();
  auto job = std::make_unique<engine::TJobToDo>();
  job->URL = "http://127.0.0.1:1/distribution/big.pak";
  job->FileName = platform::ExpandFileName("big.pak");
  job->TempFile = engine::getDownloadFile("big.pak");
  job->Size = 50 * kMiB;
  const std::string systemError = "Cannot write file \"" + job->TempFile + "\". There is not enough space on the disk";
  job->Downloader = std::make_unique<engine::TDownloader>(job->URL, 0, engine::MSG_JOB_DONE, form.Handle(),
                                                          job->TempFile, job->Size);
  // The outcome of a failed write is set by hand, before the message below makes the window look
  // at it.
  job->Downloader->ErrorText = systemError;
  job->Downloader->DiskFull = true;
  list->Add(std::move(job));
  form.AdoptDownloadList(std::move(list));

  // Handled at once, so the results can be read on the next lines. The job was moved into the
  // form's list, hence the access through DownloadList.
  form.Dispatch({engine::MSG_JOB_DONE, 0, 1});
  const std::string text = form.DownloadList->Jobs[0]->ErrorText;
  // The text asks for 82 MB although the job is 50 MiB, so 32 MB come on top. The free amount
  // differs between machines, so the text is checked on both sides of it.
  EXPECT_EQ(text.rfind("Not enough disk space: 82 MB needed, ", 0), 0u) << text;
  EXPECT_NE(text.find(" free on " + platform::CurrentDirectory() + ". There was problem to download the file.\r" +
                      systemError),
            std::string::npos)
      << text;
  EXPECT_EQ(Status(), text);
  // Stops here if no final state was reached, since the next line dereferences it.
  ASSERT_TRUE(app_->FinalStateReached());
  EXPECT_EQ(app_->FinalStateReached()->State, ui::FinalState::Error);
}

}  // namespace
