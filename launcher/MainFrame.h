// TfrmMainFrame: the one window of VelmoranLauncher.
//
// What it does, on the GUI thread:
//   FormCreate   the manifest document, double buffering, the eight game settings
//   FormShow     64-bit check, video cards and memory, the hardware summary, the
//                game settings read, the registry record and installation
//                identifier, then either the hardware rating request or the
//                update check, each through StartTransfer (one worker at a time)
//   WMTransferDone  the worker's reply, read as the answer to the request that
//                was made (FRequest), never guessed from its bytes: the rating's
//                "+" reply goes to ProcessHardwareReply (which ends in the update
//                check or the end of the program), and a rating that failed in
//                any way is logged and followed by the update check; the
//                manifest: no jobs shows "Play" and "Video Settings", jobs hand
//                over to the downloader; with trusted keys the manifest's
//                signature is fetched by a second transfer and checked before
//                the manifest is parsed. When the check cannot be done (no
//                answer, an error, a refused manifest) and the installed-state
//                record says the installation is complete for the last manifest
//                it accepted, "Play" is offered beside the reason (retries go on).
//                The manifest's fetch, signature, trust check and the check of
//                the game's files are the update session's (FSession,
//                engine/UpdateSession.h); the files are read on its thread
//   WMCheckDone  the session's check has ended (its MSG_TRANSFER_DONE, handed
//                on by WMTransferDone): no jobs shows "Play" and "Video
//                Settings", jobs hand over to the downloader
//   Timer1Timer  every 2 s: the retry after a transfer without data, and one
//                more dot on the status line while a transfer runs
// The video-settings panel Panel1 (Button2Click, the "<" / ">" buttons, Apply
// and Back) lives in MainFrameSettings.cpp; the hardware rating in
// MainFrameRating.cpp; the transfers and the hand-off in MainFrameUpdate.cpp.
//
// The only program this window starts by itself is the downloader (elevated);
// "Play" starts the game through engine::startGame (the window then ends the
// run), and the link label opens its
// own fixed address. Nothing a server sends chooses what is started.
//
// Terminal front end (VELMORAN_UI=terminal): the state that shows "Play" is a
// final success state; "Error: ...", "Error with data", a manifest's error text,
// a downloader that could not be started and the fatal start-up messages are
// final error states. Windowed backends only record them and keep the window as
// it is. The downloader is started attached to the terminal there, and the
// program waits for it (DownloaderProcess).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/DownloaderThread.h"
#include "engine/UpdateSession.h"
#include "engine/Xml.h"
#include "launcher/GameSettings.h"
#include "launcher/HardwareRating.h"
#include "platform/WindowMessages.h"
#include "ui/Forms.h"

namespace launcher {

// Where the window's pictures are looked for: "resources/launcher/" next to the
// program file (the build copies them there), else the source tree's
// resources/launcher/ (a build run from anywhere on the developer's machine).
// The folder ends with a separator.
std::string PictureFolder();

// Memory in MiB shown in whole GB: MiB / 1024 rounded to the nearest whole
// number, an exact half to the even neighbour (2560 -> 2, 3584 -> 4).
std::uint32_t MemoryInGB(std::uint32_t memoryMB);

// The hardware summary of FormShow: "Your Hardware Detected\r" + "Video Card(s):"
// + video cards (VideoCardLine: always a line of their own) + "Memory: " +
// MemoryInGB + " GB".
std::string HardwareSummary(const std::string& videoCards, std::uint32_t memoryMB);

class TfrmMainFrame : public ui::Form, public HardwareReplyHost {
 public:
  explicit TfrmMainFrame(ui::Application& app);
  ~TfrmMainFrame() override;

  // --- components, in the order of the form (bottom of the z-order first)
  ui::Image* Image1 = nullptr;    // background
  ui::Image* Image2 = nullptr;    // logo
  ui::Label* Label6 = nullptr;    // hardware summary
  ui::Label* Label1 = nullptr;    // status line
  ui::Button* Button1 = nullptr;  // "Play"
  ui::Button* Button2 = nullptr;  // "Video Settings"
  ui::Label* lbVerify = nullptr;  // link "Verify files": the downloader's full check, shown with "Play"
  ui::Label* Label4 = nullptr;    // alpha-version notice
  ui::Label* Label3 = nullptr;    // link "here": the download page
  ui::Label* Label2 = nullptr;    // the vendor web site (looks like a link, no action)
  ui::Label* Label5 = nullptr;    // legal notice
  ui::Image* Image3 = nullptr;    // emblem beside the legal notice
  ui::Panel* Panel1 = nullptr;    // the video-settings panel
  ui::Shape* Shape1 = nullptr;
  ui::Label* Label15 = nullptr;  // "Video Settings"
  ui::Label* Label16 = nullptr;  // "Full Screen"
  ui::Label* Label7 = nullptr;   // "Video Quality"
  ui::Label* Label8 = nullptr;   // "View Distance"
  ui::Label* Label9 = nullptr;   // "AntiAliasing"
  ui::Label* Label10 = nullptr;  // "Post Process"
  ui::Label* Label11 = nullptr;  // "Shadows"
  ui::Label* Label12 = nullptr;  // "Textures"
  ui::Label* Label13 = nullptr;  // "Effects"
  ui::CheckBox* CheckBox1 = nullptr;
  ui::TrackBar* TrackBar1 = nullptr;
  ui::Button* Button3 = nullptr;  // "Apply"
  ui::Button* Button4 = nullptr;  // "Back"
  ui::Timer* Timer1 = nullptr;

  // --- events
  void FormCreate(ui::Control& sender);
  void FormShow(ui::Control& sender);
  void Timer1Timer(ui::Timer& sender);
  void Label3Click(ui::Control& sender);
  void Button1Click(ui::Control& sender);         // "Play"
  void Button2Click(ui::Control& sender);         // "Video Settings"
  void VerifyFilesClick(ui::Control& sender);     // "Verify files": hands over to "VelmoranDownloader /verify"
  void Button3Click(ui::Control& sender);         // "Apply"
  void Button4Click(ui::Control& sender);         // "Back"
  void LowerSettingsClick(ui::Control& sender);   // "<"
  void HigherSettingsClick(ui::Control& sender);  // ">"

  // --- window message MSG_TRANSFER_DONE (a transfer, or the end of the update
  // session's check: WMCheckDone, "Play" or the hand-off)
  void WMTransferDone(const platform::WindowMessage& message);
  void WMCheckDone(const platform::WindowMessage& message);

  // --- operations
  void SetStatus(const std::string& text, bool isError);
  void BeginTransfer();  // the window's state for a new fetch (the old one dropped)
  void StartTransfer(const std::string& url);
  void CheckForUpdates() override;
  void RequestHardwareRating(const std::string& hwId, const std::string& videoCards, std::uint32_t memoryMB);
  void ProcessHardwareReply(const std::string& reply);
  void CreateConfigParams();
  void LoadGameSettings();
  void SaveGameSettings();
  void ApplySuggestedConfig(const std::string& text) override;
  // The settings' rows on the panel: ShowOnPanel makes a quality row's value
  // label and "<" / ">" buttons the first time, then shows the value;
  // ReadFromControl takes the value back from the row's control.
  void ShowOnPanel(TConfigParam& param);
  void ReadFromControl(TConfigParam& param);
  void setVideoQuality(ui::Label& valueLabel, std::int64_t level);
  ui::Label* FindValueLabel(const ui::Control& button) const;

  // --- fields
  std::string FSuggestedConfig;
  TConfigParams FConfigParams;
  std::string FVideoCards;
  // Where the last transfer stands, for Timer1: while it runs each tick adds a
  // dot to the status line; after one without data the next tick starts the
  // check again; once a reply arrived the timer leaves it alone.
  static constexpr std::uint8_t kCheckRunning = 0;
  static constexpr std::uint8_t kCheckRetry = 1;
  static constexpr std::uint8_t kCheckAnswered = 2;
  std::uint8_t FCheckState = kCheckRunning;
  // What the transfer in FDownloader asks for; its reply is read as that.
  enum class Request { None, Rating, Manifest, Signature };
  Request FRequest = Request::None;
  // "Play" is offered although the update check failed (the installed build).
  bool FPlayOffline = false;
  std::unique_ptr<engine::TDownloader> FDownloader;
  std::unique_ptr<engine::TDownloadList> FDownloadList;
  std::unique_ptr<engine::XmlDocument> FManifestXml;
  // With trusted keys the manifest's bytes wait in the update session while
  // FDownloader fetches its signature (engine/ManifestTrust.h); nothing of them
  // is parsed before.
  bool FAwaitingSignature = false;
  // The update check: manifest, signature, trust, and the check of the files
  // on the session's own thread; the launcher stops after the plan.
  std::unique_ptr<engine::UpdateSession> FSession;

  // The downloader started in the terminal front end, for the program to wait
  // for (platform::Shell::WaitForProgram); 0 when none was.
  std::int64_t DownloaderProcess = 0;
  // The downloader was started (the run ended by handing over to it).
  bool HandedOver = false;

  // The two "GameUserSettings.ini" files (per-user and installation copy).
  // Tests point the installation copy into a temporary folder.
  std::function<GameSettingsFiles()> SettingsFiles = DefaultGameSettingsFiles;

 private:
  // FormShow's fatal message: timer off, status text, message box, then the
  // (queued) end of the program.
  void showError(const std::string& msg);
  // WMTransferDone of the rating request and of the signature fetch.
  void RatingArrived(const platform::WindowMessage& message);
  void SignatureArrived(const platform::WindowMessage& message);
  // The update check failed: `text` on the status line in red, and "Play" with
  // a line that says why (`why`) when the installed build may be started
  // without the server (engine::InstallationComplete). A retry that `text`
  // implies goes on. `final`: nothing will change this state any more (without
  // "Play" it is then a final error state).
  void CheckFailed(const std::string& text, const std::string& why, bool final);
  // The trust check, then the check on the session's thread (WMCheckDone:
  // "Play" or the hand-off). True when the handler ends here, without
  // releasing the worker (released once the check has ended).
  // manifestSHA256: the manifest's digest taken as it arrived ("" when none was).
  bool ProcessManifest(std::string manifest, const std::optional<std::string>& signature,
                       const std::string& manifestSHA256 = std::string());
  // Jobs are waiting: the question when the game is installed, then the
  // downloader, elevated, and the end of the program.
  void HandOffToDownloader();
  // Ctrl-C or SIGTERM: the line that ends the run, also logged.
  std::string InterruptedText();

  // --- HardwareReplyHost
  void AppendToHardwareSummary(const std::string& text) override;
  bool AskWarningYesNo(const std::string& caption, const std::string& text) override;
  void ShowMessageAndTerminate(const std::string& text) override;
};

}  // namespace launcher
