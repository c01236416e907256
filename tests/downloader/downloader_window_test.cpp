// The downloader window's logic on the headless backend: its layout, the job
// messages, the progress box's drawing and the status texts. Workers are not
// started here (the end-to-end tests run the real program); jobs and their files
// are laid out by hand in a temporary game folder.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/DownloaderUI.h"
#include "downloader/ProgressDisplay.h"
#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/Random.h"
#include "engine/UpdateLock.h"
#include "platform/GameFolder.h"
#include "platform/FileSystem.h"
#include "tests/downloader/HeadlessWindowTest.h"
#include "tests/downloader/ManifestText.h"
#include "tests/downloader/ProgramLog.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeShell.h"
#include "ui/headless/HeadlessBackend.h"

namespace {

using downloader::TfrmDownloader;
using ui::CanvasOp;

// Form times are day counts, so one second is 1/86400, about 0.0000116. The tests multiply by this
// to place samples and move the clock. A plain 1 added to such a time would be a whole day.
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kT0 = 45000.5;  // a day count: some afternoon in 2023

const ui::TColor kBlack = ui::RGBColor(0, 0, 0);
const ui::TColor kSilver = ui::RGBColor(192, 192, 192);
// Each bar is drawn in two steps, a dark fill and then a bright line along its top edge. Red pairs
// belong to hashing and green pairs to speed, so a test can recognise a bar's kind by its colour
// alone.
const ui::TColor kDarkRed = ui::RGBColor(32, 0, 0);
const ui::TColor kRed = ui::RGBColor(160, 0, 0);
const ui::TColor kDarkGreen = ui::RGBColor(0, 32, 0);
const ui::TColor kGreen = ui::RGBColor(0, 160, 0);

// The constructor's defaults let a test write {1000, 300} for a job still loading, add true for an
// installed one, or give false and a text for a failed one.
struct JobSetup {
  JobSetup(std::int64_t size, std::int64_t downloaded, bool installed = false, std::string errorText = {})
      : Size(size), Downloaded(downloaded), Installed(installed), ErrorText(std::move(errorText)) {}
  std::int64_t Size;
  std::int64_t Downloaded;
  bool Installed;
  std::string ErrorText;
};

// Base fixture for the tests that need a form. SetUp builds the application and the form on the
// headless backend and replaces the form's clock. Tests then hand the form a job list, call Send
// or Paint, and look at the form's fields, the backend's recorded paints and dialogs, the shell's
// calls and the log.
class DownloaderWindowTest : public dltest::HeadlessWindowTest {
 protected:
  void SetUp() override {
    HeadlessWindowTest::SetUp();
    // These three are globals of the engine and outlive a test. Tests below leave InstallerStarted
    // or DownloaderUpdated set and change HashingCount, so each test has to begin by clearing them
    // or its result would depend on the run order.
    engine::InstallerStarted = false;
    engine::DownloaderUpdated = false;
    engine::HashingCount = 0;
    app_ = std::make_unique<ui::Application>(backend_);
    app_->SetTitle("Velmoran - Downloader");
    form_ = &app_->CreateForm<TfrmDownloader>();
    form_->SetVisible(true);  // paints need a showing window; OnShow (the manifest fetch) is not run
    engine::NotifyWindowHandle = form_->Handle();
    // The lambda captures this and reads clock_ at each call, so a test moves the form's time just
    // by assigning clock_. Moving the backend's time is separate: that fires timers but does not
    // change what Now returns.
    form_->Now = [this] { return clock_; };
  }

  // A list of jobs that exist only in memory (no files behind them).
  void UseJobs(const std::vector<JobSetup>& setups) {
    // The position in the list is what matters: job messages name a job by its index, so the first
    // setup is job 0.
    auto list = std::make_unique<engine::TDownloadList>();
    int n = 0;
    for (const JobSetup& s : setups) {
      auto job = std::make_unique<engine::TJobToDo>();
      job->URL = "http://127.0.0.1:1/distribution/f" + std::to_string(n++);
      job->Size = s.Size;
      job->Downloaded = s.Downloaded;
      job->Installed = s.Installed;
      job->ErrorText = s.ErrorText;
      list->Add(std::move(job));
    }
    // Ownership of the list goes to the form. A test that needs the jobs afterwards has to reach
    // them through form_->DownloadList.
    form_->AdoptDownloadList(std::move(list));
  }

  // A job whose download lies complete in the download folder, ready to install.
  engine::TJobToDo& AddDownloadedJob(engine::TDownloadList& list, const std::string& name, const std::string& bytes,
                                     const std::string& sha1) {
    // The job's fields and the file on disk have to agree: Size and Downloaded both equal the byte
    // count, and the file is written where TempFile points. A caller can pass a digest that does
    // not fit the bytes to get a failed verification, or an empty one to have none checked.
    auto job = std::make_unique<engine::TJobToDo>();
    job->URL = "http://127.0.0.1:1/distribution/" + name;
    job->FileName = platform::ExpandFileName(name);
    job->TempFile = engine::getDownloadFile(name);
    job->Size = static_cast<std::int64_t>(bytes.size());
    job->Downloaded = job->Size;
    job->SHA1 = sha1;
    game_.Write("download/" + name + ".download", bytes);
    list.Add(std::move(job));
    // The list holds pointers to jobs, so this reference stays good when the list is later moved
    // into the form. Tests rely on that to look at the job after its message was handled.
    return *list.Jobs.back();
  }

  // Dispatch handles the message before it returns, so a test can check the outcome on the next
  // line. wParam is the job's index for job and stream messages; the meaning of lParam depends on
  // the message.
  void Send(std::uint32_t msg, std::int64_t wParam, std::int64_t lParam) { form_->Dispatch({msg, wParam, lParam}); }

  // A paint changes state as well as drawing. Once an earlier total is known, each one shifts both
  // sample arrays down by one entry and stores a new sample in entry 43. Call it exactly as often
  // as the samples should move; to look at the last paint again, use LastPaint.
  std::vector<CanvasOp> Paint() {
    form_->PaintBox1->Repaint();
    return backend_.LastPaint(*form_->PaintBox1);
  }

  std::string Status() const { return form_->lbStatus->Caption(); }
  bool StatusIsRed() const { return form_->lbStatus->FontColor() == ui::clRed; }
  std::vector<std::string> Log() const {
    return dltest::LogMessages(appData_.Path(), platform::ExtractFileName(platform::ProgramFilePath()));
  }

  // Records what would have been opened instead of opening it. Tests compare the whole call list,
  // so an extra launch fails them just as a missing one does.
  doubles::FakeShell shell_;
  double clock_ = kT0;
};

// ---------------------------------------------------------------- layout

TEST_F(DownloaderWindowTest, ComponentsSitWhereTheWindowPlacesThem) {
  struct Place {
    const char* Name;
    ui::Rect Bounds;
  };
  // Bounds are left, top, right, bottom. PaintBox1 at {20, 186, 515, 325} is therefore 495 wide
  // and 139 high, the size of the black fill that the paint tests expect. The rows also stand in
  // the order in which the form lists its controls.
  const Place places[] = {
      {"Image1", {0, 0, 548, 395}},      {"Image2", {180, 8, 535, 145}},   {"PaintBox1", {20, 186, 515, 325}},
      {"lbStatus", {20, 331, 95, 347}},  {"Label2", {20, 377, 147, 390}},  {"Label3", {485, 353, 507, 366}},
      {"Label4", {20, 353, 479, 366}},   {"Label5", {426, 377, 540, 390}}, {"Label1", {20, 157, 138, 170}},
      {"lbScale", {150, 157, 295, 170}}, {"Image3", {398, 369, 420, 394}}, {"lbLimit", {300, 157, 425, 170}},
      {"btPause", {435, 151, 515, 176}},
  };
  std::vector<std::string> order;
  for (ui::Control* c : form_->Controls()) order.push_back(c->Name());
  std::vector<std::string> expectedOrder;
  for (const Place& p : places) expectedOrder.push_back(p.Name);
  // Comparing the complete name lists catches a missing, extra or reordered control. The loop
  // after it could only notice a missing or misplaced one.
  EXPECT_EQ(order, expectedOrder);
  for (const Place& p : places) {
    ui::Control* c = form_->FindChild(p.Name);
    ASSERT_NE(c, nullptr) << p.Name;
    EXPECT_EQ(c->BoundsRect(), p.Bounds) << p.Name;
  }

  EXPECT_EQ(form_->Caption(), "Velmoran ");
  EXPECT_EQ(form_->ClientWidth(), 548);
  EXPECT_EQ(form_->ClientHeight(), 395);
  EXPECT_EQ(form_->GetBorderStyle(), ui::BorderStyle::Single);
  EXPECT_EQ(form_->Position(), ui::FormPosition::ScreenCenter);
  EXPECT_EQ(form_->Color(), ui::clWhite);
  EXPECT_TRUE(form_->DoubleBuffered());
  EXPECT_EQ(form_->GetFont().Name, "Tahoma");
  EXPECT_EQ(form_->GetFont().Height, -11);
  EXPECT_EQ(form_->GetFont().Color, ui::clWhite);
  EXPECT_TRUE(engine::IsDownloaderProcess);

  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_EQ(form_->lbStatus->GetFont().Height, -13);
  EXPECT_EQ(form_->lbStatus->FontColor(), ui::clWhite);
  EXPECT_EQ(form_->Label1->Caption(), "Downloading updates ...");
  EXPECT_EQ(form_->Label4->Caption(),
            "This is Alpha version of the game. If you will have problem to start game download new installer");
  EXPECT_FALSE(form_->Label5->Caption().empty());
  for (ui::Label* label : {form_->Label1, form_->Label4, form_->Label5}) {
    EXPECT_EQ(label->GetFont().Height, -11) << label->Name();
    EXPECT_EQ(label->FontColor(), ui::clWhite) << label->Name();
  }

  const std::string site = engine::VendorSiteRoot();
  EXPECT_EQ(form_->Label2->Caption(), site);
  EXPECT_EQ(form_->Label2->Hint(), site);
  EXPECT_EQ(form_->Label3->Caption(), "here");
  EXPECT_EQ(form_->Label3->Hint(), site + "/install");
  for (ui::Label* link : {form_->Label2, form_->Label3}) {
    EXPECT_EQ(link->FontColor(), 0xFF7171u) << link->Name();
    EXPECT_TRUE(link->GetFont().Underline) << link->Name();
    EXPECT_EQ(link->GetCursor(), ui::Cursor::HandPoint) << link->Name();
  }

  EXPECT_TRUE(form_->Image1->Center());
  EXPECT_EQ(form_->Image1->GetAlign(), ui::Align::Client);
  EXPECT_TRUE(form_->Image2->Stretch());
  EXPECT_TRUE(form_->Image3->Stretch());
  for (ui::Image* image : {form_->Image1, form_->Image2, form_->Image3})
    EXPECT_TRUE(image->HasPicture()) << image->Name() << " " << image->FileName();

  EXPECT_EQ(form_->Timer1->Interval(), 1000);
  EXPECT_TRUE(form_->Timer1->Enabled());
  // -1 means that no paint has recorded a total yet. Zero could not serve for this, because a
  // download that has not received a byte has a real total of 0.
  EXPECT_EQ(form_->PrevTotalDone, -1);
  EXPECT_EQ(form_->Attempts, 0);
}

TEST_F(DownloaderWindowTest, LinkLabelsOpenTheVendorSite) {
  form_->Label3->Click();
  form_->Label2->Click();
  // The label's handler is attached to a control that is not a label, so it has to look at its
  // sender before using it. The list below holds two calls for three clicks, which shows that the
  // third opened nothing.
  form_->PaintBox1->OnClick = [this](ui::Control& sender) { form_->Label3Click(sender); };
  form_->PaintBox1->Click();  // not a label: nothing to open
  const std::string site = engine::VendorSiteRoot();
  EXPECT_EQ(shell_.Calls(), (std::vector<doubles::FakeShell::Call>{{site + "/install", platform::ShellVerb::Open},
                                                                   {site, platform::ShellVerb::Open}}));
}

// ---------------------------------------------------------------- the progress box

TEST_F(DownloaderWindowTest, BoxStaysBlackWithoutJobsOrSizes) {
  const std::vector<CanvasOp> blackOnly{CanvasOp::Fill(0, 0, 495, 139, kBlack)};
  EXPECT_EQ(Paint(), blackOnly);  // no list yet

  UseJobs({});
  EXPECT_EQ(Paint(), blackOnly);
  // Jobs whose sizes add up to 0 leave nothing to divide by for the strip's width, so the paint
  // stops after the black fill and records neither a total nor a sample.
  UseJobs({{0, 0}, {0, 0}});
  EXPECT_EQ(Paint(), blackOnly);
  EXPECT_EQ(form_->PrevTotalDone, -1);
  EXPECT_EQ(form_->SpeedSamples[43].Time, 0);

  // ... and the timer leaves the status alone.
  backend_.AdvanceTime(std::chrono::milliseconds(1000));
  EXPECT_EQ(Status(), "Connecting...");
}

TEST_F(DownloaderWindowTest, FirstPaintWithASizeOnlyRecordsTheTotal) {
  // An installed job counts with its full size whatever its Downloaded says. The total is thus 300
  // + 3000 = 3300 of 4000, although the second job reports 0 bytes.
  UseJobs({{1000, 300}, {3000, 0, /*Installed*/ true}});
  EXPECT_EQ(Paint(), (std::vector<CanvasOp>{CanvasOp::Fill(0, 0, 495, 139, kBlack),
                                            // B = 3300 * 491 div 4000 = 405
                                            CanvasOp::Fill(2, 133, 407, 137, kSilver)}));
  EXPECT_EQ(form_->TotalSize, 4000);
  EXPECT_EQ(form_->TotalDone, 3300);
  // The first paint has no earlier total to subtract, so it only keeps 3300 as the base for the
  // next one. Taking a sample here would show everything already on disk as one huge burst of
  // speed.
  EXPECT_EQ(form_->PrevTotalDone, 3300);
  EXPECT_EQ(form_->SpeedSamples[43].Time, 0);
  EXPECT_EQ(form_->HashSamples[43].Time, 0);
}

TEST_F(DownloaderWindowTest, BarsForKnownSamples) {
  UseJobs({{1000, 500}});
  // The jobs have 500 bytes, so this makes the coming paint add a sample of 500 - 400 = 100. That
  // is also the largest value, and so it sets the scale for the other green bars.
  form_->PrevTotalDone = 400;
  form_->SpeedSamples[1] = {kT0 - 40 * kSecond, 30};    // -> entry 0
  form_->SpeedSamples[11] = {kT0 - 30 * kSecond, -20};  // negative: becomes 1, -> entry 10
  form_->SpeedSamples[43] = {kT0 - 1 * kSecond, 50};    // -> entry 42
  form_->HashSamples[1] = {kT0 - 40 * kSecond, 80};     // -> entry 0, never drawn
  form_->HashSamples[21] = {kT0 - 20 * kSecond, 100};   // -> entry 20
  // With nothing being hashed, the paint still stores a hash sample, with value 0 and the current
  // time. No red bar is drawn for it.
  engine::HashingCount = 0;

  // The bar of entry i starts at x = 6 + 11 * i and is 9 wide, so entry 10 starts at 116 and entry
  // 43 at 479. Green bars stand on row 133: a value of 30 gives a height of 30 * 133 div 100 = 39
  // and a top of 133 - 39 = 94. The order of operations counts too, with red bars drawn before
  // green ones.
  const std::vector<CanvasOp> expected{
      CanvasOp::Fill(0, 0, 495, 139, kBlack),
      CanvasOp::Fill(2, 133, 247, 137, kSilver),  // B = 500 * 491 div 1000 = 245
      // hashing bar of entry 20: top = 139 - 100
      CanvasOp::Fill(226, 39, 235, 133, kDarkRed), CanvasOp::Line(226, 39, 235, 39, kRed),
      // speed bars, Max = 100 (the new sample 500 - 400): h = Value * 133 div 100
      CanvasOp::Fill(6, 94, 15, 133, kDarkGreen), CanvasOp::Line(6, 94, 15, 94, kGreen),           // 30 -> 39
      CanvasOp::Fill(116, 132, 125, 133, kDarkGreen), CanvasOp::Line(116, 132, 125, 132, kGreen),  // 1 -> 1
      CanvasOp::Fill(468, 67, 477, 133, kDarkGreen), CanvasOp::Line(468, 67, 477, 67, kGreen),     // 50 -> 66
      CanvasOp::Fill(479, 0, 488, 133, kDarkGreen), CanvasOp::Line(479, 0, 488, 0, kGreen),        // 100 -> 133
  };
  // The result is kept because the failure text below needs it as well. Painting a second time
  // would shift the samples and print other operations than those compared.
  const std::vector<CanvasOp> got = Paint();
  EXPECT_EQ(got, expected) << [&] {
    std::string s;
    for (const CanvasOp& op : got) s += ui::ToString(op) + "\n";
    return s;
  }();
  EXPECT_EQ(form_->SpeedSamples[43].Value, 100);
  EXPECT_EQ(form_->SpeedSamples[43].Time, kT0);
  EXPECT_EQ(form_->SpeedSamples[10].Value, 1);
  EXPECT_EQ(form_->HashSamples[43].Value, 0);
  EXPECT_EQ(form_->HashSamples[43].Time, kT0);
  EXPECT_EQ(form_->PrevTotalDone, 500);
}

TEST_F(DownloaderWindowTest, HashingBarsWhileAFileIsHashed) {
  // A hash sample's value is random while a file is being hashed. The fixed seed makes every run
  // draw the same series, so the exact lowest and highest values can be checked after 3000 paints.
  engine::RandomizeForTesting(7);
  UseJobs({{1000, 0}});
  Paint();  // records PrevTotalDone
  engine::HashingCount = 1;
  // Both start outside the possible range, so the first sample replaces them.
  int lowest = 1000, highest = -1;
  for (int i = 0; i < 3000; ++i) {
    const std::vector<CanvasOp> ops = Paint();
    const std::int64_t value = form_->HashSamples[43].Value;
    lowest = std::min<int>(lowest, static_cast<int>(value));
    highest = std::max<int>(highest, static_cast<int>(value));
    // The newest bar is the last red one drawn: its top lies between row 1 and row 70.
    const CanvasOp* bar = nullptr;
    // Operations come in drawing order and entry 43 is drawn last, so the last dark red fill found
    // is the newest bar.
    for (const CanvasOp& op : ops)
      if (op.Op == CanvasOp::Kind::FillRect && op.Color == kDarkRed) bar = &op;
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->Area, (ui::Rect{479, static_cast<int>(139 - value), 488, 133}));
  }
  // The values run from 69 to 138. As a bar's top is 139 minus its value, that gives rows 70 and
  // 1.
  EXPECT_EQ(lowest, 69);
  EXPECT_EQ(highest, 138);

  engine::HashingCount = 0;
  // Each paint now adds a 0 and shifts the rest down. After 43 of them the last hashing sample has
  // gone from entry 43 to entry 0, where red bars are not drawn; the paint in the next line pushes
  // it out altogether.
  for (int i = 0; i < 43; ++i) Paint();
  for (const CanvasOp& op : Paint()) EXPECT_NE(op.Color, kDarkRed);
}

TEST_F(DownloaderWindowTest, NegativeSampleIsNotDrawnCountsAgainstTheSumThenBecomesOne) {
  UseJobs({{100 * 1024 * 1024, 10 * 1024 * 1024}});
  form_->PrevTotalDone = 10 * 1024 * 1024 + 4096;  // the job restarted from a smaller size
  // This sample is five seconds older than the one about to be taken. The span is therefore long
  // enough for an estimate, and a missing estimate can only come from the negative sum.
  form_->SpeedSamples[43] = {kT0 - 5 * kSecond, 1000};
  clock_ = kT0;
  form_->Timer1Timer(*form_->Timer1);  // paints, then writes the text
  EXPECT_EQ(form_->SpeedSamples[43].Value, -4096);
  // LastPaint reads the paint made by the timer handler. A new Paint() would shift the negative
  // sample to entry 42 and turn it into 1 before it could be checked. Left == 479 picks out the
  // newest bar.
  for (const CanvasOp& op : backend_.LastPaint(*form_->PaintBox1))
    EXPECT_FALSE(op.Op == CanvasOp::Kind::FillRect && op.Area.Left == 479) << ui::ToString(op);
  // Sum = 1000 - 4096 < 0: no estimate while the negative sample is the newest.
  EXPECT_EQ(Status(), "Downloaded 10M of 100M.");

  clock_ = kT0 + kSecond;
  Paint();
  // The shift turns -4096 into 1, so one restart lowers the sum for a single step and not for as
  // long as the sample stays in the array. No bytes arrived since, hence the 0 in entry 43.
  EXPECT_EQ(form_->SpeedSamples[42].Value, 1);
  EXPECT_EQ(form_->SpeedSamples[43].Value, 0);
}

// ---------------------------------------------------------------- status texts

TEST(ProgressArithmetic, RoundsHalvesToEven) {
  // Exact halves go to the even neighbour: 13.5 and 14.5 both give 14. The two huge inputs do not
  // fit a 64-bit integer, and converting them directly would be undefined in C++, so the result
  // has to stop at the type's limits.
  const struct {
    double In;
    std::int64_t Out;
  } cases[] = {{2.5, 2},    {13.5, 14},  {14.5, 14}, {0.5, 0},           {1.5, 2},           {-2.5, -2},
               {2.4999, 2}, {2.5001, 3}, {0, 0},     {1e300, INT64_MAX}, {-1e300, INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(downloader::RoundHalfEven(c.In), c.Out) << c.In;
}

TEST(ProgressArithmetic, EstimateTexts) {
  // Below one minute the text is in seconds (0.75 * 60 = 45), then in whole minutes, and from 60
  // in hours. Hours are rounded to one decimal, halves to even, and then printed with two: 81 / 60
  // = 1.35 becomes 1.40, and 87 / 60 = 1.45 also becomes 1.40.
  const struct {
    double Minutes;
    char Separator;
    const char* Text;
  } cases[] = {
      {0.75, '.', "45sec."},      {0.2, '.', "12sec."},  {15.011, '.', "15min."}, {13.5, '.', "14min."},
      {12.5, '.', "12min."},      {59.4, '.', "59min."}, {81, '.', "1.40hour"},   {87, '.', "1.40hour"},
      {93, '.', "1.60hour"},      {93, ',', "1,60hour"}, {60, '.', "1.00hour"},   {600, '.', "10.00hour"},
      {12345, '.', "205.80hour"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloader::EstimateText(c.Minutes, c.Separator), c.Text) << c.Minutes;
}

TEST(ProgressArithmetic, AmountsInWholeMiB) {
  // An empty estimate leaves out the whole second sentence. The timer tests below see this form
  // when the samples do not allow an estimate.
  EXPECT_EQ(downloader::ProgressText(1048576, 2621440, ""), "Downloaded 1M of 2M.");    // 2.5 MiB -> 2
  EXPECT_EQ(downloader::ProgressText(3670016, 14155776, ""), "Downloaded 4M of 14M.");  // 3.5 -> 4, 13.5 -> 14
  // One full stop at the end, also after "sec." and "min.".
  EXPECT_EQ(downloader::ProgressText(10485760, 104857600, "15min."),
            "Downloaded 10M of 100M. Est. download in: 15min.");
  EXPECT_EQ(downloader::ProgressText(10485760, 104857600, "56sec."),
            "Downloaded 10M of 100M. Est. download in: 56sec.");
  EXPECT_EQ(downloader::ProgressText(10485760, 104857600, "1.40hour"),
            "Downloaded 10M of 100M. Est. download in: 1.40hour.");
}

TEST(ProgressArithmetic, TheGraphsScaleIsTheRateOfItsTallestBar) {
  // Rates are in bytes per second and units step by 1024, so 512 * 1024 reads as 512.0 KB/s. A
  // rate of 0 gives an empty text, and the separator only replaces the decimal point.
  const struct {
    double rate;
    char separator;
    const char* text;
  } cases[] = {
      {0, '.', ""},
      {512 * 1024, '.', "Graph top: 512.0 KB/s"},
      {3.9 * 1024 * 1024, '.', "Graph top: 3.9 MB/s"},
      {3.9 * 1024 * 1024, ',', "Graph top: 3,9 MB/s"},
      {120.0 * 1024 * 1024, '.', "Graph top: 120.0 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloader::ScaleText(c.rate, c.separator), c.text) << c.rate;
}

TEST_F(DownloaderWindowTest, TimerShowsAmountsAndTheTimeLeft) {
  // One job of 100 MiB with 10 MiB done; every sample 102400 bytes, one a second.
  UseJobs({{104857600, 10485760}});
  form_->PrevTotalDone = 10485760 - 102400;
  // Entry 0 is dated one second before kT0 and is lost in the shift, so the oldest sample kept is
  // the one at kT0. With the new one there are 44 samples of 102400 bytes over 43 seconds, about
  // 104781 bytes a second. The 94371840 bytes left need about 901 seconds, or 15.01 minutes, shown
  // as 15min.
  for (int i = 0; i < 44; ++i) form_->SpeedSamples[i] = {kT0 + (i - 1) * kSecond, 102400};
  clock_ = kT0 + 43 * kSecond;  // the new sample: 43 s after the oldest one kept
  // The headless clock reaches the timer's interval of 1000 ms and fires it once. That one tick
  // paints, which takes the sample, and then writes the status.
  backend_.AdvanceTime(std::chrono::milliseconds(1000));
  EXPECT_EQ(Status(), "Downloaded 10M of 100M. Est. download in: 15min.");
  EXPECT_FALSE(StatusIsRed());
  EXPECT_EQ(backend_.LastProgress(), (std::pair<std::int64_t, std::int64_t>{10485760, 104857600}));
  EXPECT_TRUE(dltest::Contains(Log(), "Downloaded 10M of 100M. Est. download in: 15min."));
  EXPECT_EQ(form_->lbScale->Caption(), "Graph top: 100.0 KB/s") << "the graph says what its height stands for";

  // Samples less than a second apart: no estimate.
  form_->SpeedSamples.fill({});
  // The only earlier sample lies 0.5 s back and the clock moves on by 0.4 s, so the samples span
  // 0.9 s. That is just short of the second an estimate needs.
  form_->SpeedSamples[43] = {clock_ - 0.5 * kSecond, 102400};
  form_->PrevTotalDone = 10485760 - 2048;
  clock_ += 0.4 * kSecond;
  backend_.AdvanceTime(std::chrono::milliseconds(1000));
  EXPECT_EQ(Status(), "Downloaded 10M of 100M.");
}

TEST_F(DownloaderWindowTest, TimerAfterEveryByteArrived) {
  UseJobs({{1000, 1000}, {500, 0, /*Installed*/ true}});
  form_->Timer1Timer(*form_->Timer1);
  EXPECT_EQ(Status(), "Download completed. Verifying and installing.");
  EXPECT_FALSE(StatusIsRed());

  // Every byte counts as arrived here too, but a job's error takes precedence over the completion
  // text. With two failed jobs, the first in the list is the one shown.
  UseJobs({{1000, 1000}, {500, 500, false, "Can't update file A"}, {10, 10, false, "Can't update file B"}});
  form_->Timer1Timer(*form_->Timer1);
  EXPECT_EQ(Status(), "Can't update file A");
  EXPECT_TRUE(StatusIsRed());
}

TEST_F(DownloaderWindowTest, TimerLeavesTheStatusUntilBytesCount) {
  // The size is known but the total done is still 0, so three timer ticks must not replace the
  // connecting text.
  UseJobs({{1000, 0}});
  for (int i = 0; i < 3; ++i) backend_.AdvanceTime(std::chrono::milliseconds(1000));
  EXPECT_EQ(Status(), "Connecting...");
}

// ---------------------------------------------------------------- messages

TEST_F(DownloaderWindowTest, StreamMessagesSetTheJobsByteCount) {
  UseJobs({{5000000, 0}, {7000, 0}});
  engine::TJobToDo& job = *form_->DownloadList->Jobs[0];
  // A progress message carries KiB, so 1000 becomes 1024000 bytes. A complete message sets the
  // job's full Size whatever its lParam is. The steps share one job, and the progress after the
  // first complete shows that the count is simply overwritten, even with a smaller one.
  const struct {
    std::uint32_t Msg;
    std::int64_t LParam;
    std::int64_t Downloaded;
  } steps[] = {
      {engine::MSG_STREAM_PROGRESS, 1000, 1024000},       {engine::MSG_STREAM_PROGRESS, 2000, 2048000},
      {engine::MSG_STREAM_COMPLETE, 0, 5000000},          {engine::MSG_STREAM_PROGRESS, 3000, 3072000},
      {engine::MSG_STREAM_PROGRESS, -1, -1024},            // read as signed 32-bit
      {engine::MSG_STREAM_PROGRESS, 0x100000002LL, 2048},  // only its low 32 bits count
      {engine::MSG_STREAM_COMPLETE, 123, 5000000},
  };
  for (const auto& s : steps) {
    Send(s.Msg, 0, s.LParam);
    EXPECT_EQ(job.Downloaded, s.Downloaded) << s.Msg << " " << s.LParam;
  }
  EXPECT_EQ(form_->DownloadList->Jobs[1]->Downloaded, 0);
}

TEST_F(DownloaderWindowTest, MessagesNamingNoJobAreLoggedAndIgnored) {
  Send(engine::MSG_JOB_DONE, 0, 0);  // no list yet
  UseJobs({{1000, 0}, {2000, 0}});
  // Index 2 is one past the end of a list of two, the nearest value that has to be refused. The
  // next message tries a negative index.
  Send(engine::MSG_STREAM_PROGRESS, 2, 10);
  Send(engine::MSG_STREAM_COMPLETE, -1, 0);
  Send(engine::MSG_JOB_DONE, 7, 1);
  Send(engine::MSG_TRANSFER_DONE, 0, 0);  // no manifest download is running
  EXPECT_TRUE(backend_.Errors().empty());
  EXPECT_TRUE(backend_.Dialogs().empty());
  EXPECT_EQ(form_->DownloadList->Jobs[0]->Downloaded, 0);
  EXPECT_EQ(form_->DownloadList->Jobs[1]->Downloaded, 0);
  EXPECT_EQ(Status(), "Connecting...");
  int ignored = 0;
  for (const std::string& line : Log())
    if (line.rfind("Ignored ", 0) == 0) ++ignored;
  // One log line for each of the five messages sent, including the one that came before there was
  // a list.
  EXPECT_EQ(ignored, 5);
}

TEST_F(DownloaderWindowTest, EveryJobInstalledEndsWithDone) {
  auto list = std::make_unique<engine::TDownloadList>();
  const std::string a = dltest::Content(3000, 1), b = dltest::Content(5000, 2);
  AddDownloadedJob(*list, "Velmoran/a.pak", a, dltest::Sha1Hex(a));
  AddDownloadedJob(*list, "b.txt", b, "");  // no digest: installed unverified
  form_->AdoptDownloadList(std::move(list));
  // Makes sure that nothing was painted before, so the count of 1 further down can only come from
  // the job message.
  ASSERT_EQ(backend_.PaintCount(*form_->PaintBox1), 0);

  // The second job finishes first, since jobs may end in any order. The window must install it at
  // once yet keep its timer running and open no launcher until the other one is in place.
  Send(engine::MSG_JOB_DONE, 1, 0);
  EXPECT_TRUE(form_->DownloadList->Jobs[1]->Installed);
  EXPECT_EQ(testsupport::ReadFileBytes(game_ / "b.txt"), b);
  EXPECT_EQ(backend_.PaintCount(*form_->PaintBox1), 1);  // repainted at once
  EXPECT_FALSE(app_->TerminateRequested());
  EXPECT_TRUE(form_->Timer1->Enabled());
  EXPECT_TRUE(shell_.Calls().empty());

  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(game_ / "Velmoran/a.pak"), a);
  EXPECT_EQ(Status(), "Done");
  EXPECT_FALSE(StatusIsRed());
  EXPECT_FALSE(form_->Timer1->Enabled());
  EXPECT_TRUE(app_->TerminateRequested());
  EXPECT_EQ(shell_.Calls(), (std::vector<doubles::FakeShell::Call>{
                                {platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open}}));
  EXPECT_TRUE(backend_.Dialogs().empty());
  EXPECT_TRUE(dltest::Contains(Log(), "Done"));
  EXPECT_EQ(app_->ExitCode(), 0);
}

TEST_F(DownloaderWindowTest, TheDownloadersOwnProgramFileCompletesTheUpdate) {
  // The verified new program file is renamed over the running one; the update
  // is complete and the launcher opens.
  auto list = std::make_unique<engine::TDownloadList>();
  const std::string program = dltest::Content(2000, 7);
  const std::string name = platform::ExecutableName("VelmoranDownloader.exe");
  engine::TJobToDo& job = AddDownloadedJob(*list, name, program, dltest::Sha1Hex(program));
  form_->AdoptDownloadList(std::move(list));
  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_TRUE(engine::DownloaderUpdated);
  EXPECT_TRUE(job.Installed);
  EXPECT_FALSE(platform::FileExists(job.TempFile));
  EXPECT_EQ(testsupport::ReadFileBytes(job.FileName), program);
  EXPECT_EQ(Status(), "Done");
  EXPECT_TRUE(app_->TerminateRequested());
  EXPECT_EQ(shell_.Calls(), (std::vector<doubles::FakeShell::Call>{
                                {platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open}}));
}

TEST_F(DownloaderWindowTest, AnInstallerProgramTakesOverWithoutDone) {
  auto list = std::make_unique<engine::TDownloadList>();
  const std::string installer = dltest::Content(2000, 8);
  engine::TJobToDo& job = AddDownloadedJob(*list, "Setup/VelmoranInstall.exe", installer, dltest::Sha1Hex(installer));
  // Sets a known text beforehand, so that the check below can tell an untouched status from one
  // replaced by "Done".
  form_->lbStatus->SetCaption("Download completed. Verifying and installing.");
  form_->AdoptDownloadList(std::move(list));
  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_TRUE(engine::InstallerStarted);
  // The job does not count as installed even though it is the only one and its program was
  // started, which keeps the window off the path that writes "Done" and opens the launcher.
  EXPECT_FALSE(job.Installed);
  EXPECT_EQ(Status(), "Download completed. Verifying and installing.");
  EXPECT_TRUE(app_->TerminateRequested());
  EXPECT_FALSE(app_->FinalStateReached());
  // The installer is run from the download folder under its own name, which is the temporary name
  // without the ".download" ending.
  const std::string program = job.TempFile.substr(0, job.TempFile.size() - std::string(".download").size());
  EXPECT_EQ(shell_.Calls(), (std::vector<doubles::FakeShell::Call>{{program, platform::ShellVerb::Open}}));
}

TEST_F(DownloaderWindowTest, AJobThatFailsShowsItsErrorAndKeepsTheWindowOpen) {
  auto list = std::make_unique<engine::TDownloadList>();
  const std::string a = dltest::Content(3000, 1), b = dltest::Content(100, 2);
  AddDownloadedJob(*list, "a.pak", a, dltest::Sha1Hex(a));
  AddDownloadedJob(*list, "b.pak", b, dltest::Sha1Hex(b));
  // b cannot be moved into place: a folder of that name is in the way.
  platform::ForceDirectories(game_ / "b.pak/inside");
  form_->AdoptDownloadList(std::move(list));

  // Job 1 fails while job 0 is still open. The error must show at once, but the final state has to
  // wait, because the remaining job can still change things.
  Send(engine::MSG_JOB_DONE, 1, 0);
  const std::string error = "Can't update file " + platform::ExpandFileName("b.pak");
  EXPECT_EQ(form_->DownloadList->Jobs[1]->ErrorText, error);
  EXPECT_EQ(Status(), error);
  EXPECT_TRUE(StatusIsRed());
  ASSERT_EQ(backend_.Dialogs().size(), 1u);
  EXPECT_EQ(backend_.Dialogs()[0].Request.Kind, ui::DialogKind::Message);
  EXPECT_EQ(backend_.Dialogs()[0].Request.Caption, "Velmoran - Downloader");
  EXPECT_EQ(backend_.Dialogs()[0].Request.Text, error);
  EXPECT_FALSE(app_->FinalStateReached());  // job 0 still runs

  // The other job goes on; the window stays open afterwards.
  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_TRUE(form_->DownloadList->Jobs[0]->Installed);
  EXPECT_FALSE(app_->TerminateRequested());
  EXPECT_TRUE(shell_.Calls().empty());
  EXPECT_TRUE(form_->Timer1->Enabled());
  // Nothing left that could change it: the terminal front end ends on the error.
  ASSERT_TRUE(app_->FinalStateReached());
  EXPECT_EQ(app_->FinalStateReached()->State, ui::FinalState::Error);
  EXPECT_EQ(app_->FinalStateReached()->Text, error);
}

TEST_F(DownloaderWindowTest, AWrongDigestOpensTheLauncherAndEnds) {
  auto list = std::make_unique<engine::TDownloadList>();
  // The digest belongs to other bytes, so verification fails. Unlike a file that cannot be moved
  // into place, this deletes the download, opens the launcher and ends the program with exit code
  // 1.
  AddDownloadedJob(*list, "a.pak", "corrupt bytes", dltest::Sha1Hex("the right bytes"));
  form_->AdoptDownloadList(std::move(list));
  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_EQ(Status(),
            "There was problem to download the file.\rPlease restart the installer and if the problem continues, "
            "contact the Velmoran support.");
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(backend_.Dialogs().size(), 1u);
  EXPECT_FALSE(platform::FileExists(engine::getDownloadFile("a.pak")));
  EXPECT_EQ(shell_.Calls(), (std::vector<doubles::FakeShell::Call>{
                                {platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open}}));
  EXPECT_TRUE(app_->TerminateRequested());
  EXPECT_EQ(app_->ExitCode(), 1);
}

TEST_F(DownloaderWindowTest, AResumedJobThatFailsToInstallIsStartedAgainQuietly) {
  // This test needs a real server, because the job is started again and its new transfer actually
  // fetches the file.
  testsupport::NginxServer nginx;
  const std::string right = dltest::Content(4096, 3);
  nginx.WriteFile("distribution/a.pak", right);
  auto list = std::make_unique<engine::TDownloadList>();
  // The resumed download came out corrupt: the install finds a wrong digest.
  engine::TJobToDo& job = AddDownloadedJob(*list, "a.pak", dltest::Content(4096, 4), dltest::Sha1Hex(right));
  job.URL = nginx.URL("/distribution/a.pak");
  // This flag is what separates the case from the wrong digest above: a job that continued an
  // earlier download gets a fresh start, without a dialog or a red status.
  job.Resumed = true;
  form_->AdoptDownloadList(std::move(list));
  form_->lbStatus->SetCaption("Downloaded 0M of 0M.");

  Send(engine::MSG_JOB_DONE, 0, 0);
  EXPECT_EQ(Status(), "Downloaded 0M of 0M.");
  EXPECT_FALSE(StatusIsRed());
  EXPECT_TRUE(backend_.Dialogs().empty());
  EXPECT_TRUE(job.ErrorText.empty());  // cleared by the new start
  EXPECT_FALSE(job.Resumed);           // the corrupt file was deleted: a fresh transfer
  ASSERT_NE(job.Downloader, nullptr);
  // The wrong digest opened the launcher and ends the program: on that error.
  EXPECT_TRUE(app_->TerminateRequested());
  ASSERT_TRUE(app_->FinalStateReached());
  EXPECT_EQ(app_->FinalStateReached()->State, ui::FinalState::Error);
  EXPECT_EQ(app_->FinalStateReached()->Text.rfind("There was problem to download the file.\r", 0), 0u);
  EXPECT_EQ(app_->ExitCode(), 1);
  const std::vector<std::string> requests = nginx.WaitForAccessLog(1);
  // Status 200 with 4096 bytes is the whole file. A transfer that continued a partial file would
  // have asked for a range and been answered with 206.
  EXPECT_NE(requests[0].find("\"GET /distribution/a.pak HTTP/1.1\" 200 4096 \"-\""), std::string::npos) << requests[0];
}

TEST_F(DownloaderWindowTest, FailedManifestTransferShowsTheWorkersError) {
  // The transfer object is only put in place and given its error text by hand. The message with
  // lParam 1 then reports it as failed, and the handler has to read ErrorText before it releases
  // the object.
  form_->VersionsDownloader = std::make_unique<engine::TDownloader>("http://127.0.0.1:1/x", 0,
                                                                    engine::MSG_TRANSFER_DONE, form_->Handle(), "", -1);
  form_->VersionsDownloader->ErrorText = "Connection refused";
  form_->Attempts = 1;
  Send(engine::MSG_TRANSFER_DONE, 0, 1);
  EXPECT_EQ(Status(), "Error: Connection refused");
  EXPECT_TRUE(StatusIsRed());
  EXPECT_EQ(form_->VersionsDownloader, nullptr);
  EXPECT_EQ(form_->Attempts, 1);  // no new attempt
  ASSERT_TRUE(app_->FinalStateReached());
  EXPECT_EQ(app_->FinalStateReached()->State, ui::FinalState::Error);
  EXPECT_TRUE(dltest::Contains(Log(), "Error: Connection refused"));
}

TEST_F(DownloaderWindowTest, ManifestThatIsNotXmlIsAnErrorWithData) {
  // An empty body, XML that breaks off before its closing tags, and text that is not XML at all.
  const std::vector<std::string> bodies{"", "<distribution><packages>", "HTTP/1.1 garbage"};
  for (const std::string& body : bodies) {
    // The handler drops the transfer object each time, so every body needs a new one.
    form_->VersionsDownloader = std::make_unique<engine::TDownloader>("http://127.0.0.1:1/x", 0,
                                                                      engine::MSG_TRANSFER_DONE, form_->Handle(), "",
                                                                      -1);
    form_->VersionsDownloader->Connection = std::make_unique<http::THTTPConnection>();
    form_->VersionsDownloader->Connection->Document.Write(body.data(), body.size());
    // Goes back to the start after writing, so that the handler reads the body from its first
    // byte.
    form_->VersionsDownloader->Connection->Document.SetPosition(0);
    Send(engine::MSG_TRANSFER_DONE, 0, 0);
    EXPECT_EQ(Status().rfind("Error with data. ", 0), 0u) << body << ": the reason follows";
    EXPECT_TRUE(StatusIsRed());
    EXPECT_EQ(form_->VersionsDownloader, nullptr);
  }
  const std::vector<std::string> log = Log();
  EXPECT_TRUE(dltest::Contains(log, "Downloading data ..."));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& line) { return line.rfind("Error with data. ", 0) == 0; }));
  EXPECT_FALSE(app_->TerminateRequested());
  EXPECT_FALSE(form_->IsClosed());
}

}  // namespace

// ---------------------------------------------------------------- one update at a time

// Another downloader holds the game folder's update lock: this one waits with
// its status saying so, fetches nothing, and starts its own check once the
// lock is free.
TEST_F(DownloaderWindowTest, WaitsForTheOtherUpdateOfTheFolder) {
  engine::ManifestURL = "http://127.0.0.1:1/distribution/public.xml";
  platform::BelowResult held;
  // The test takes the lock through its own GameFolder object and so plays the other downloader.
  // This has to happen before FormShow, which is where the form first tries for the lock.
  std::unique_ptr<platform::GameFolder> other = platform::GameFolder::Open(game_.Path());
  std::unique_ptr<platform::FolderLock> lock = other->TryLock(engine::kUpdateLockFile, held);
  ASSERT_TRUE(lock) << held.Message;

  // SetUp made the form visible without running this handler, so the test calls it directly to
  // begin the start-up steps.
  form_->FormShow(*form_);
  EXPECT_EQ(Status(), "Waiting for the other update of this game to finish");
  EXPECT_FALSE(StatusIsRed());
  backend_.AdvanceTime(std::chrono::seconds(3));
  EXPECT_EQ(Status(), "Waiting for the other update of this game to finish") << "still held: still waiting";
  EXPECT_FALSE(form_->VersionsDownloader);

  // Destroying the lock object releases the lock. Nothing tells the form about it; it finds out
  // when it tries again as time advances, and one second is enough for that.
  lock.reset();
  backend_.AdvanceTime(std::chrono::seconds(1));
  EXPECT_TRUE(form_->VersionsDownloader) << "the lock is free: the check starts";
  EXPECT_EQ(Status(), "Downloading versions");
}
