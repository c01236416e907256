// The downloader's progress box and its once-a-second status text.
//
// Every paint of PaintBox1 recomputes TotalSize and TotalDone from the job list
// and, once a first paint has recorded PrevTotalDone, takes one sample into each
// of the two 44-entry shift registers (index 43 newest): the bytes gained since
// the previous paint, and a hashing bar (a random height while any file is being
// hashed, else 0). The box shows a silver strip of the overall progress along the
// bottom, the hashing bars in red and the speed bars in green over them.
//
// Timer1Timer repaints first, so its text uses fresh totals: the amounts in MiB
// and the time left at the mean rate over the sample window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "downloader/DownloaderUI.h"
#include "downloader/ProgressDisplay.h"
#include "engine/EngineState.h"
#include "engine/Random.h"
#include "platform/Environment.h"
#include "platform/Text.h"

namespace downloader {

namespace {

constexpr ui::TColor kStripColour = ui::RGBColor(192, 192, 192);
constexpr ui::TColor kHashFill = ui::RGBColor(32, 0, 0);
constexpr ui::TColor kHashTop = ui::RGBColor(160, 0, 0);
constexpr ui::TColor kSpeedFill = ui::RGBColor(0, 32, 0);
constexpr ui::TColor kSpeedTop = ui::RGBColor(0, 160, 0);

constexpr double kOneSecond = 1.0 / 86400.0;  // in days

// Canvas coordinates are ints; a strip past any sensible width is cut there.
int ToCoordinate(std::int64_t value) {
  constexpr std::int64_t kLimit = std::numeric_limits<int>::max() / 2;
  return static_cast<int>(std::clamp<std::int64_t>(value, -kLimit, kLimit));
}

// One bar: filled body from `top` down to the bar bottom, and its top line.
void DrawBar(ui::Canvas& canvas, int left, int right, int top, int bottom) {
  canvas.FillRect(left, top, right, bottom);
  canvas.MoveTo(left, top);
  canvas.LineTo(right, top);
}

}  // namespace

std::int64_t RoundHalfEven(double value) {
  if (std::isnan(value)) return 0;
  // Independent of the floating-point rounding mode.
  double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (whole >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

std::string EstimateText(double minutes, char decimalSeparator) {
  if (minutes < 1) return platform::DecimalText(RoundHalfEven(minutes * 60)) + "sec.";
  if (minutes < 60) return platform::DecimalText(RoundHalfEven(minutes)) + "min.";
  // Hours to one tenth, "0.00": the tenths count written out exactly.
  const std::int64_t tenths = RoundHalfEven(minutes / 6);
  std::string text = platform::DecimalText(tenths / 10);
  text += decimalSeparator;
  text += static_cast<char>('0' + tenths % 10);
  text += '0';
  return text + "hour";
}

std::string ScaleText(double bytesPerSecond, char decimalSeparator) {
  if (!(bytesPerSecond > 0)) return "";
  const bool mega = bytesPerSecond >= 1024.0 * 1024.0;
  const std::int64_t tenths = RoundHalfEven(bytesPerSecond * 10 / (mega ? 1024.0 * 1024.0 : 1024.0));
  return "Graph top: " + platform::DecimalText(tenths / 10) + decimalSeparator + platform::DecimalText(tenths % 10) +
         (mega ? " MB/s" : " KB/s");
}

std::string ProgressText(std::int64_t totalDone, std::int64_t totalSize, const std::string& estimate) {
  std::string text = "Downloaded " +
                     platform::DecimalText(RoundHalfEven(static_cast<double>(totalDone) / 1024 / 1024)) + "M of " +
                     platform::DecimalText(RoundHalfEven(static_cast<double>(totalSize) / 1024 / 1024)) + "M.";
  // "45sec." and "15min." end in their own full stop: the sentence takes no second.
  if (!estimate.empty()) text += " Est. download in: " + estimate + (estimate.back() == '.' ? "" : ".");
  return text;
}

std::string ReusedText(std::int64_t reusedBytes) {
  const std::int64_t mib = reusedBytes / 1024 / 1024;
  if (mib <= 0) return std::string();
  return " Reused " + platform::DecimalText(mib) + " MB from your installed files.";
}

std::string InterruptedText(std::int64_t totalDone, std::int64_t totalSize, int installed, int files,
                            const std::string& by) {
  if (files <= 0) return "Stopped by " + by + " while fetching the list of files. The next start begins again.";
  const auto mib = [](std::int64_t bytes) {
    return platform::DecimalText(RoundHalfEven(static_cast<double>(bytes) / 1024 / 1024));
  };
  return "Stopped by " + by + ": downloaded " + mib(totalDone) + "M of " + mib(totalSize) + "M, " +
         platform::DecimalText(installed) + " of " + platform::DecimalText(files) +
         " files installed. The next start resumes the partial downloads.";
}

void TfrmDownloader::PaintBox1Paint(ui::Control&) {
  ui::Canvas& canvas = PaintBox1->Canvas();
  const int W = PaintBox1->Width();
  const int H = PaintBox1->Height();
  const int U = W - 4;
  canvas.Pen.Width = 1;
  canvas.Brush.Color = ui::clBlack;
  canvas.FillRect(0, 0, W, H);

  if (!DownloadList) return;

  // Bytes the chunked transfers take from the player's files are not
  // downloaded: the bar, the graph and the time left count the others.
  TotalSize = 0;
  TotalDone = 0;
  TotalReused = 0;
  for (const auto& job : DownloadList->Jobs) {
    const std::int64_t toDownload = std::max<std::int64_t>(job->Size - job->Reused, 0);
    TotalSize += toDownload;
    TotalDone += job->Installed ? toDownload : std::min(job->Downloaded, toDownload);
    TotalReused += job->Reused;
  }
  if (TotalSize == 0) return;

  const std::int64_t B = TotalDone * U / TotalSize;
  canvas.Brush.Color = kStripColour;
  canvas.FillRect(2, H - 6, ToCoordinate(B + 2), H - 2);

  if (PrevTotalDone >= 0) {
    // Hashing sample.
    std::copy(HashSamples.begin() + 1, HashSamples.end(), HashSamples.begin());
    HashSamples[kSampleCount - 1].Time = Now();
    HashSamples[kSampleCount - 1].Value = engine::HashingCount.load() > 0 ? H / 2 + engine::Random(H - H / 2) : 0;

    // Speed sample. A negative sample (a job restarted from a smaller size)
    // counts as one byte once it is no longer the newest.
    std::int64_t max = 0;
    for (int i = 1; i < kSampleCount; ++i) {
      if (SpeedSamples[i].Value < 0) SpeedSamples[i].Value = 1;
      SpeedSamples[i - 1] = SpeedSamples[i];
      max = std::max(max, SpeedSamples[i - 1].Value);
    }
    TProgressSample& newest = SpeedSamples[kSampleCount - 1];
    newest.Time = Now();
    newest.Value = TotalDone - PrevTotalDone;
    max = std::max(max, newest.Value);

    // The scale: the rate of the tallest bar, over the time its sample covers.
    double topRate = 0;
    for (int i = 1; i < kSampleCount; ++i) {
      const TProgressSample& sample = SpeedSamples[i];
      const double seconds = (sample.Time - SpeedSamples[i - 1].Time) * 86400.0;
      if (sample.Value == max && max > 0 && SpeedSamples[i - 1].Time > 0 && seconds > 0)
        topRate = std::max(topRate, static_cast<double>(sample.Value) / seconds);
    }
    if (lbScale) lbScale->SetCaption(ScaleText(topRate, platform::UserLocale().Decimal));

    const int S = U / kSampleCount;
    const int bottom = H - 6;

    canvas.Brush.Color = kHashFill;
    canvas.Pen.Color = kHashTop;
    for (int i = 1; i < kSampleCount; ++i) {
      const std::int64_t value = HashSamples[i].Value;
      if (value <= 0) continue;
      DrawBar(canvas, S * i + 6, S * i + S + 4, ToCoordinate(H - value), bottom);
    }

    canvas.Brush.Color = kSpeedFill;
    canvas.Pen.Color = kSpeedTop;
    for (int i = 0; i < kSampleCount; ++i) {
      const std::int64_t value = SpeedSamples[i].Value;
      if (value <= 0) continue;
      const std::int64_t h = value * bottom / max;
      DrawBar(canvas, S * i + 6, S * i + S + 4, ToCoordinate(bottom - h), bottom);
    }
  }

  PrevTotalDone = TotalDone;
}

void TfrmDownloader::Timer1Timer(ui::Timer&) {
  if (Session().Checking() && std::chrono::steady_clock::now() - Session().CheckBegan() >= std::chrono::seconds(1)) {
    // The check has read the game's files for a second or more: each second the
    // status says how far (on the screen only; the log gets the check's outcome).
    const std::string text = engine::CheckProgressText(Session().Progress());
    if (!text.empty()) {
      lbStatus->SetCaption(text);
      lbStatus->SetFontColor(ui::clWhite);
    }
  }
  if (DownloadList) {
    PaintBox1->Repaint();
    // The terminal's progress line shows the status text of the same figures
    // (below, while bytes arrive), so the bar and the status share one unit.
    if (TotalSize > 0 && (TotalDone <= 0 || TotalDone >= TotalSize))
      ReportProgress(TotalDone, TotalSize, ProgressText(TotalDone, TotalSize, std::string()));
  }
  if (TotalDone <= 0) return;

  if (TotalDone >= TotalSize) {
    if (DownloadList) {
      for (const auto& job : DownloadList->Jobs) {
        if (!job->ErrorText.empty()) {
          SetStatus(job->ErrorText, true);
          return;
        }
      }
    }
    SetStatus("Download completed. Verifying and installing.", false);
    return;
  }

  if (Paused) {
    // No estimate while nothing moves.
    const std::string text = ProgressText(TotalDone, TotalSize, std::string()) + " Paused.";
    ReportProgress(TotalDone, TotalSize, text);
    SetStatus(text, false);
    return;
  }

  // The estimate counts only samples taken since the last resume: the pause
  // would count as time without bytes. The graph keeps them all.
  std::int64_t sum = 0;
  double oldest = 0;
  for (const TProgressSample& sample : SpeedSamples) {
    if (sample.Time <= EstimateSince) continue;
    sum += sample.Value;
    if (oldest == 0 && sample.Time > 0) oldest = sample.Time;
  }
  const double latest = SpeedSamples[kSampleCount - 1].Time;

  std::string estimate;
  if (oldest > 0 && latest - kOneSecond > oldest && sum > 0) {
    const long double exact = static_cast<long double>(latest - oldest) *
                              static_cast<long double>(TotalSize - TotalDone) * 24 * 60 / static_cast<long double>(sum);
    const double minutes = static_cast<double>(exact);
    estimate = EstimateText(minutes, platform::UserLocale().Decimal);
  }
  const std::string text = ProgressText(TotalDone, TotalSize, estimate) + ReusedText(TotalReused);
  ReportProgress(TotalDone, TotalSize, text);
  SetStatus(text, false);
}

}  // namespace downloader
