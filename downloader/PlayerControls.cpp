// TfrmDownloader: the player's controls beside the window's own texts — pause
// and resume, the speed limit, and the disk-space checks.
//
// Pause: btPause toggles; the terminal's `p` key and a stop of the terminal job
// (Ctrl-Z) reach OnPauseKey / OnTerminalStop. While paused the status reads
// "Downloaded 120M of 600M. Paused.", the heading above the graph says the
// downloads are paused, and after the resume the time left is taken from the
// bytes after the pause only (the graph keeps its history).
//
// Speed limit: lbLimit cycles through kLimitSteps; the choice is kept in the
// settings store (value kLimitValue, KB/s, 0 = none). /limit=KBPS on the
// command line sets it for that run without storing it.
#include <charconv>
#include <optional>
#include <string>

#include "downloader/DownloaderUI.h"
#include "downloader/ProgressDisplay.h"
#include "engine/DiskSpace.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "engine/TransferControl.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "ui/ProgramWindow.h"

namespace downloader {

namespace {

// KB/s (1 KB = 1024 bytes), 0 = none; the link steps through them in order.
constexpr std::int64_t kLimitSteps[] = {0, 256, 1024, 2048, 5120, 10240};

std::string LimitCaption(std::int64_t kbps) {
  if (kbps <= 0) return "Speed limit: none";
  if (kbps % 1024 == 0) return "Speed limit: " + std::to_string(kbps / 1024) + " MB/s";
  return "Speed limit: " + std::to_string(kbps) + " KB/s";
}

}  // namespace

std::optional<std::int64_t> SpeedLimitArgument(const std::string& argument) {
  static const std::string prefix = "/limit=";
  if (argument.size() <= prefix.size() || argument.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::int64_t value = 0;
  const char* first = argument.data() + prefix.size();
  const char* last = argument.data() + argument.size();
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last || value < 0 || value > (1LL << 31) / 1024) return std::nullopt;
  return value;
}

void TfrmDownloader::CreatePlayerControls() {
  // In the free row between the logo and the progress box, right of Label1.
  lbLimit = &Add<ui::Label>("lbLimit");
  lbLimit->SetBounds(300, 157, 125, 13);
  ui::StyleAsLink(*lbLimit);
  lbLimit->SetHint("Click to change the download speed limit");
  lbLimit->OnClick = [this](ui::Control& sender) { lbLimitClick(sender); };

  btPause = &Add<ui::Button>("btPause");
  btPause->SetBounds(435, 151, 80, 25);
  btPause->SetCaption("Pause");
  btPause->OnClick = [this](ui::Control& sender) { btPauseClick(sender); };

  OnPauseKey = [this] { SetPaused(!Paused); };
  OnTerminalStop = [this](bool stopping) {
    if (stopping) {
      pausedByStop_ = !Paused;
      SetPaused(true);
      // The process stops next: the transfers let go of the server first.
      engine::WaitUntilNoRequestRuns(std::chrono::seconds(2));
    } else if (pausedByStop_) {
      pausedByStop_ = false;
      SetPaused(false);
    }
  };

  // The command line holds for this run; else the player's stored choice.
  std::optional<std::int64_t> limit;
  for (int i = 1; !engine::ParamStr(i).empty(); ++i) {
    if (auto value = SpeedLimitArgument(engine::ParamStr(i))) limit = value;
  }
  if (!limit) {
    try {
      if (auto stored = platform::Registry().ReadInteger(engine::kRegistryKey, kLimitValue); stored && *stored >= 0)
        limit = *stored;
    } catch (...) {
      // An unreadable store: no limit.
    }
  }
  ApplySpeedLimit(limit.value_or(0), false);
}

void TfrmDownloader::ApplySpeedLimit(std::int64_t kbps, bool store) {
  LimitKBps = kbps;
  engine::SetSpeedLimit(kbps * 1024);
  lbLimit->SetCaption(LimitCaption(kbps));
  if (!store) return;
  try {
    platform::Registry().WriteInteger(engine::kRegistryKey, kLimitValue, static_cast<std::int32_t>(kbps));
  } catch (...) {
    engine::addToLog("Cannot keep the speed limit in the settings store");
  }
}

void TfrmDownloader::lbLimitClick(ui::Control&) {
  std::int64_t next = kLimitSteps[0];
  for (std::size_t i = 0; i < std::size(kLimitSteps); ++i) {
    if (kLimitSteps[i] > LimitKBps) {
      next = kLimitSteps[i];
      break;
    }
  }
  ApplySpeedLimit(next, true);
  engine::addToLog(LimitCaption(next));
}

void TfrmDownloader::btPauseClick(ui::Control&) { SetPaused(!Paused); }

void TfrmDownloader::SetPaused(bool paused) {
  if (paused == Paused) return;
  Paused = paused;
  engine::PauseTransfers(paused);
  btPause->SetCaption(paused ? "Resume" : "Pause");
  engine::addToLog(paused ? "Paused by the player" : "Resumed by the player");
  // The graph keeps its history across the pause; the time left is taken from
  // the samples after it only (Timer1Timer), since the pause would count as
  // time without bytes and stretch the estimate.
  if (!paused) EstimateSince = Now();
  Label1->SetCaption(paused ? kPausedCaption : kDownloadingCaption);
  if (DownloadList && TotalSize > 0 && TotalDone < TotalSize) {
    const std::string text = ProgressText(TotalDone, TotalSize, std::string()) + (paused ? " Paused." : "");
    ReportProgress(TotalDone, TotalSize, text);
    SetStatus(text, false);
  }
}

bool TfrmDownloader::RefuseWhenDiskTooSmall() {
  const std::string folder = platform::CurrentDirectory();
  const std::string text = engine::CheckDiskSpace(*DownloadList, folder);
  if (text.empty()) return false;
  btPause->SetEnabled(false);  // nothing runs that could be paused
  SetStatus(text, true);
  ReachedFinalState(ui::FinalState::Error);
  return true;
}

void TfrmDownloader::ExplainFullDisk(engine::TJobToDo& job) {
  if (!job.Downloader || !job.Downloader->DiskFull) return;
  const std::string folder = platform::CurrentDirectory();
  std::int64_t free = platform::FreeDiskSpace(folder);
  if (free < 0) free = 0;
  job.ErrorText = engine::NotEnoughSpaceText(engine::BytesStillNeeded(*DownloadList) + engine::kDiskMargin, free,
                                             folder) +
                  ". " + job.ErrorText;
  job.GaveUp = true;  // the other files need the same room: the update stops
}

}  // namespace downloader
