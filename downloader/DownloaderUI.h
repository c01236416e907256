// TfrmDownloader: the one window of VelmoranDownloader. It shows a whole update
// that its update session (engine/UpdateSession.h) conducts:
//   FormShow -> (the game folder's update lock: while another update holds it,
//   "Waiting for the other update of this game to finish") -> DownloadVersions
//   (manifest fetch on a worker) -> WMTransferDone
//   (with trusted keys: the signature fetch and its WMTransferDone, then the
//   trust check) -> the check (proceedXML) on the session's check thread ->
//   its MSG_TRANSFER_DONE: WMCheckDone -> downloadData -> MSG_STREAM_PROGRESS / MSG_STREAM_COMPLETE keep
//   each job's byte count -> WMJobDone: the session installs each finished file
//   and the window acts on its outcome -> "Done", the launcher is opened and
//   the program ends.
// Workers never touch the window: they post the engine messages to its
// handle. A message naming a job that is not in the list is logged and ignored.
// While the check reads the game's files the status says how far it has come
// (Timer1Timer), and the window stays responsive.
//
// The progress box (PaintBox1Paint) and the once-a-second status text
// (Timer1Timer) live in ProgressDisplay.cpp.
//
// Terminal front end: where the window would stay open on a state that nothing
// will change any more (a failed manifest transfer, a manifest still in error
// after the last fetch, "Error with data", jobs that failed and will not be
// started again while no other job is running), the window reports a final error
// state; the terminal prints it and ends with exit code 1. Windowed backends
// only record it and keep the window open for the user.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/UpdateSession.h"
#include "engine/Xml.h"
#include "platform/GameFolder.h"
#include "platform/WindowMessages.h"
#include "ui/Forms.h"

namespace downloader {

// One entry of the progress history: when it was taken (a day count since
// 30 December 1899, 0 = never) and its value (bytes gained, or a bar height).
struct TProgressSample {
  double Time = 0;
  std::int64_t Value = 0;
};
static_assert(sizeof(TProgressSample) == 16);

constexpr int kSampleCount = 44;
using TSampleArray = std::array<TProgressSample, kSampleCount>;

// Where the window's pictures are looked for: "resources/downloader/" next to the
// program file (the build copies them there), else the source tree's
// resources/downloader/ (a build run from anywhere on the developer's machine).
// The folder ends with a separator.
std::string PictureFolder();

// The KB/s of a "/limit=KBPS" argument (0 = no limit); nullopt for any other
// argument or a value that is not a whole number in range.
std::optional<std::int64_t> SpeedLimitArgument(const std::string& argument);

class TfrmDownloader : public ui::Form {
 public:
  explicit TfrmDownloader(ui::Application& app);
  ~TfrmDownloader() override;

  // --- components, in the order of the form (bottom of the z-order first)
  ui::Image* Image1 = nullptr;  // background
  ui::Image* Image2 = nullptr;  // logo
  ui::PaintBox* PaintBox1 = nullptr;
  ui::Label* lbStatus = nullptr;
  ui::Label* Label2 = nullptr;  // link: the vendor web site
  ui::Label* Label3 = nullptr;  // link: "here", the install page
  ui::Label* Label4 = nullptr;
  ui::Label* Label5 = nullptr;  // the distributor's notice
  ui::Label* Label1 = nullptr;
  ui::Image* Image3 = nullptr;  // small mark beside Label5
  ui::Timer* Timer1 = nullptr;
  ui::Label* lbLimit = nullptr;   // link: the speed limit (PlayerControls.cpp)
  ui::Button* btPause = nullptr;  // pause / resume
  ui::Label* lbScale = nullptr;   // the speed graph's scale: the rate of its tallest bar (ProgressDisplay.cpp)

  // --- events
  void FormCreate(ui::Control& sender);
  void FormShow(ui::Control& sender);
  void Label3Click(ui::Control& sender);
  void PaintBox1Paint(ui::Control& sender);  // ProgressDisplay.cpp
  void Timer1Timer(ui::Timer& sender);       // ProgressDisplay.cpp

  void btPauseClick(ui::Control& sender);  // PlayerControls.cpp
  void lbLimitClick(ui::Control& sender);

  // --- window messages
  void WMTransferDone(const platform::WindowMessage& message);
  void WMJobDone(const platform::WindowMessage& message);
  // The session's check has ended (its MSG_TRANSFER_DONE, through WMTransferDone).
  void WMCheckDone(const platform::WindowMessage& message);
  void WMStreamProgress(const platform::WindowMessage& message);
  void WMStreamComplete(const platform::WindowMessage& message);
  // A job's chunked transfer says what it takes from the player's files.
  void WMChunkPlan(const platform::WindowMessage& message);

  // --- fields
  std::int32_t Attempts = 0;
  std::int64_t TotalSize = 0;
  std::int64_t TotalDone = 0;
  std::int64_t TotalReused = 0;  // of the files, taken from the player's installed ones
  std::unique_ptr<engine::TDownloader> VersionsDownloader;
  // With trusted keys: the fetch of the manifest's signature (the manifest's
  // bytes wait in the session; nothing of them is parsed before it held).
  std::unique_ptr<engine::TDownloader> SignatureDownloader;
  std::unique_ptr<engine::TDownloadList> DownloadList;
  std::unique_ptr<engine::XmlDocument> Xml;
  std::int64_t PrevTotalDone = -1;
  TSampleArray SpeedSamples{};
  // The time left is estimated from speed samples taken after this moment (the
  // last resume; 0 = all).
  double EstimateSince = 0;
  TSampleArray HashSamples{};

  // The player's controls (PlayerControls.cpp): transfers held, and the limit
  // for all of them together in KB/s (0 = none).
  bool Paused = false;
  std::int64_t LimitKBps = 0;
  void SetPaused(bool paused);
  void ApplySpeedLimit(std::int64_t kbps, bool store);
  // The settings-store value of the limit.
  static constexpr char kLimitValue[] = "speedLimitKBps";
  // Label1 above the graph, while the downloads run and while they are paused.
  static constexpr char kDownloadingCaption[] = "Downloading updates ...";
  static constexpr char kPausedCaption[] = "Downloads paused";

  // The launcher started after "Done" in the terminal front end, for the program
  // to wait for (platform::Shell::WaitForProgram); 0 when none was.
  std::int64_t LauncherProcess = 0;

  // The clock of the progress samples (local date-time as a day count). Tests
  // replace it to place samples in time.
  std::function<double()> Now;

  // Makes `list` the window's job list as WMTransferDone does after a manifest
  // was processed (tests use it to skip the manifest fetch).
  void AdoptDownloadList(std::unique_ptr<engine::TDownloadList> list);

  // The update this window shows.
  engine::UpdateSession& Session() { return *session_; }

 private:
  void DownloadVersions();
  // The game folder's update lock (engine/UpdateLock.h): true when this window
  // holds it now; while another update holds it, the status says so and a
  // timer tries again.
  bool TakeUpdateLock();
  std::unique_ptr<platform::FolderLock> updateLock_;
  ui::Timer* lockTimer_ = nullptr;
  // The manifest's bytes have arrived (and its signature, with keys): the trust
  // check, then the check on the session's thread (WMCheckDone).
  // manifestSHA256: the manifest's digest taken as it arrived ("" when none was).
  void ManifestArrived(std::string manifest, const std::optional<std::string>& signature,
                       const std::string& manifestSHA256 = std::string());
  void SetStatus(const std::string& text, bool isError);
  // The job at that position of the list, or null (the message is logged).
  engine::TJobToDo* JobAt(const platform::WindowMessage& message, const char* what);
  std::string ManifestFetchFailure;  // why the last manifest fetch failed, for the error text
  // "Error with data. <why>" as the final state.
  void ShowDataError(const std::string& what);
  // What the program does after a job's install (engine/InstallOutcome.h): an
  // installer that took over or a restart through the launcher ends the run.
  void ActOnInstallOutcome(engine::TJobToDo& job);
  // Every listed file is in place: files of earlier builds the record shows we
  // installed go, the record is saved, and a verification says what it repaired.
  void UpdateInstalled();
  // A link was refused below the game folder during this update: the status
  // names it and the run ends on that error (never "Done"); true then.
  bool EndedOnRefusedLink();
  // "/verify": what the check read and found, as a status line.
  void ReportVerification();

  void CreatePlayerControls();
  // Before any transfer: the update's needs against the game folder's volume;
  // true when it does not fit (the window then shows why and starts nothing).
  bool RefuseWhenDiskTooSmall();
  // A job whose transfer found the disk full: the text says how much room the
  // update needs, then the system's words; the update stops.
  void ExplainFullDisk(engine::TJobToDo& job);
  bool pausedByStop_ = false;  // the pause came from a stop of the terminal job

  std::chrono::steady_clock::time_point lastJobPaint_{};
  std::unique_ptr<engine::UpdateSession> session_;
};

}  // namespace downloader
