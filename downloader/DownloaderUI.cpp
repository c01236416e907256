// TfrmDownloader: components, start-up, manifest fetch and the job messages.
#include "downloader/DownloaderUI.h"
#include "downloader/ProgressDisplay.h"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/ManifestTrust.h"
#include "engine/Paths.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdateLock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "ui/Backend.h"
#include "ui/ProgramWindow.h"

#ifndef VELMORAN_DOWNLOADER_PICTURES
#define VELMORAN_DOWNLOADER_PICTURES ""
#endif

namespace downloader {

namespace {

// "Error with data. <why>", or the text alone when there is no reason to add.
std::string WithReason(const std::string& text, const std::string& reason) {
  return reason.empty() ? text : text + ". " + reason;
}

const char kBackgroundPicture[] = "background.jpg";
const char kLogoPicture[] = "logo.png";
const char kMarkPicture[] = "mark.bmp";

std::string MessageName(std::uint32_t msg) {
  switch (msg) {
    case engine::MSG_TRANSFER_DONE: return "MSG_TRANSFER_DONE";
    case engine::MSG_JOB_DONE: return "MSG_JOB_DONE";
    case engine::MSG_STREAM_PROGRESS: return "MSG_STREAM_PROGRESS";
    case engine::MSG_STREAM_COMPLETE: return "MSG_STREAM_COMPLETE";
    case engine::MSG_CHUNK_PLAN: return "MSG_CHUNK_PLAN";
  }
  return platform::DecimalText(msg);
}

}  // namespace

std::string PictureFolder() {
  return ui::PictureFolder("downloader", VELMORAN_DOWNLOADER_PICTURES, kBackgroundPicture);
}

TfrmDownloader::TfrmDownloader(ui::Application& app)
    : ui::Form(app), Now(platform::NowAsDateTime), session_(std::make_unique<engine::UpdateSession>(Handle())) {
  SetCaption("Velmoran ");
  SetClientSize(548, 395);
  SetBorderStyle(ui::BorderStyle::Single);
  SetPosition(ui::FormPosition::ScreenCenter);
  SetColor(ui::clWhite);
  ui::Font font;  // Tahoma, height -11
  font.Color = ui::clWhite;
  SetFont(font);

  const std::string pictures = PictureFolder();

  Image1 = &Add<ui::Image>("Image1");
  Image1->SetBounds(0, 0, 548, 395);
  Image1->SetAlign(ui::Align::Client);
  Image1->SetCenter(true);
  Image1->LoadFromFile(pictures + kBackgroundPicture);

  Image2 = &Add<ui::Image>("Image2");
  Image2->SetBounds(180, 8, 355, 137);
  Image2->SetStretch(true);
  Image2->LoadFromFile(pictures + kLogoPicture);

  PaintBox1 = &Add<ui::PaintBox>("PaintBox1");
  PaintBox1->SetBounds(20, 186, 495, 139);
  PaintBox1->OnPaint = [this](ui::Control& sender) { PaintBox1Paint(sender); };

  lbStatus = &Add<ui::Label>("lbStatus");
  lbStatus->SetBounds(20, 331, 75, 16);
  lbStatus->SetFontHeight(-13);
  lbStatus->SetFontColor(ui::clWhite);
  lbStatus->SetCaption("Connecting...");
  // An error text of two lines grows upward, not over the alpha notice below.
  lbStatus->SetLayout(ui::TextLayout::Bottom);

  const std::string site = engine::VendorSiteRoot();

  Label2 = &Add<ui::Label>("Label2");
  Label2->SetBounds(20, 377, 127, 13);
  Label2->SetCaption(site);
  Label2->SetHint(site);
  ui::StyleAsLink(*Label2);
  Label2->OnClick = [this](ui::Control& sender) { Label3Click(sender); };

  Label3 = &Add<ui::Label>("Label3");
  Label3->SetBounds(485, 353, 22, 13);
  Label3->SetCaption("here");
  Label3->SetHint(site + "/install");
  ui::StyleAsLink(*Label3);
  Label3->OnClick = [this](ui::Control& sender) { Label3Click(sender); };

  Label4 = &Add<ui::Label>("Label4");
  Label4->SetBounds(20, 353, 459, 13);
  Label4->SetCaption(
      "This is Alpha version of the game. If you will have problem to start game download new installer");

  Label5 = &Add<ui::Label>("Label5");
  Label5->SetBounds(426, 377, 114, 13);
  Label5->SetCaption("(c) Velmoran Games");

  Label1 = &Add<ui::Label>("Label1");
  Label1->SetBounds(20, 157, 118, 13);
  Label1->SetCaption(kDownloadingCaption);

  // The graph's scale, in the free row above it between Label1 and the limit link.
  lbScale = &Add<ui::Label>("lbScale");
  lbScale->SetBounds(150, 157, 145, 13);
  lbScale->SetFontColor(ui::clWhite);

  Image3 = &Add<ui::Image>("Image3");
  Image3->SetBounds(398, 369, 22, 25);
  Image3->SetStretch(true);
  Image3->LoadFromFile(pictures + kMarkPicture);

  Timer1 = &AddTimer("Timer1");
  Timer1->SetInterval(1000);
  Timer1->SetEnabled(true);
  Timer1->OnTimer = [this](ui::Timer& sender) { Timer1Timer(sender); };

  CreatePlayerControls();
  SetStatusLabel(lbStatus);
  // Ctrl-C in the terminal: where the run stopped, in the log as well.
  OnInterrupt = [this] {
    std::int64_t done = 0, size = 0;
    int installed = 0, files = 0;
    if (DownloadList) {
      for (const auto& job : DownloadList->Jobs) {
        size += job->Size;
        done += job->Installed ? job->Size : job->Downloaded;
        installed += job->Installed ? 1 : 0;
      }
      files = static_cast<int>(DownloadList->Jobs.size());
    }
    const std::string text = InterruptedText(done, size, installed, files, platform::InterruptName());
    try {
      engine::addToLog(text);
    } catch (const engine::IOError&) {
      // The terminal still gets the line.
    }
    return text;
  };

  OnCreate = [this](ui::Control& sender) { FormCreate(sender); };
  OnShow = [this](ui::Control& sender) { FormShow(sender); };
  OnMessage(engine::MSG_TRANSFER_DONE, [this](const platform::WindowMessage& m) { WMTransferDone(m); });
  OnMessage(engine::MSG_JOB_DONE, [this](const platform::WindowMessage& m) { WMJobDone(m); });
  OnMessage(engine::MSG_STREAM_PROGRESS, [this](const platform::WindowMessage& m) { WMStreamProgress(m); });
  OnMessage(engine::MSG_STREAM_COMPLETE, [this](const platform::WindowMessage& m) { WMStreamComplete(m); });
  OnMessage(engine::MSG_CHUNK_PLAN, [this](const platform::WindowMessage& m) { WMChunkPlan(m); });
}

// The list goes first: its jobs' workers may still be posting to this window,
// whose handle stays registered until the Form base goes.
TfrmDownloader::~TfrmDownloader() {
  session_.reset();  // a check still running stops and its thread is waited for
  DownloadList.reset();
  VersionsDownloader.reset();
}

void TfrmDownloader::FormCreate(ui::Control&) {
  engine::IsDownloaderProcess = true;
  Session().State().IsDownloader = true;
  Xml = engine::CreateXmlDocument();
  SetDoubleBuffered(true);
  PrevTotalDone = -1;
  SpeedSamples.fill(TProgressSample{});
  HashSamples.fill(TProgressSample{});
}

void TfrmDownloader::FormShow(ui::Control&) {
  engine::NotifyWindowHandle = Handle();
  if (TakeUpdateLock()) DownloadVersions();
}

bool TfrmDownloader::TakeUpdateLock() {
  platform::BelowResult result;
  updateLock_ = engine::TryTakeUpdateLock(result);
  if (updateLock_ || result.Error == platform::BelowError::Failed) {
    // A folder where no lock file can be made gets the update as before; the
    // update says what the folder refuses.
    if (lockTimer_) lockTimer_->SetEnabled(false);
    return true;
  }
  if (result.Error == platform::BelowError::Busy) {
    if (!lockTimer_) {
      SetStatus(engine::kWaitingForOtherUpdate, false);
      lockTimer_ = &AddTimer();
      lockTimer_->SetInterval(500);
      lockTimer_->OnTimer = [this](ui::Timer&) {
        if (TakeUpdateLock()) DownloadVersions();
      };
      lockTimer_->SetEnabled(true);
    }
    return false;
  }
  if (lockTimer_) lockTimer_->SetEnabled(false);
  SetStatus("Error: " + result.Message, true);
  ReachedFinalState(ui::FinalState::Error);
  return false;
}

void TfrmDownloader::DownloadVersions() {
  ++Attempts;
  SetStatus("Downloading versions", false);
  VersionsDownloader = Session().FetchManifest();
}

void TfrmDownloader::SetStatus(const std::string& text, bool isError) {
  engine::addToLog(text);
  lbStatus->SetCaption(text);
  lbStatus->SetFontColor(isError ? ui::clRed : ui::clWhite);
}

void TfrmDownloader::AdoptDownloadList(std::unique_ptr<engine::TDownloadList> list) {
  DownloadList = std::move(list);
  Session().Jobs().Begin(DownloadList.get());
}

void TfrmDownloader::WMTransferDone(const platform::WindowMessage& message) {
  if (Session().Checking()) {
    // While the check runs no fetch does: the message is the check's end.
    WMCheckDone(message);
    return;
  }
  if (SignatureDownloader) {
    // The signature fetch that follows a manifest (only one fetch runs at a time).
    std::unique_ptr<engine::TDownloader> finished = std::move(SignatureDownloader);
    const engine::SignatureReply reply = engine::ReadSignatureReply(engine::ReadReply(*finished, message.lParam));
    if (reply.What == engine::SignatureReply::Kind::Failed) {
      SetStatus("Error: " + reply.Reason, true);
      ReachedFinalState(ui::FinalState::Error);
      return;
    }
    if (reply.What == engine::SignatureReply::Kind::NoAnswer) {
      SetStatus(WithReason("Error with data", reply.Reason), true);
      ReachedFinalState(ui::FinalState::Error);
      return;
    }
    std::string manifest = Session().TakePendingManifest();
    ManifestArrived(std::move(manifest), reply.Signature, Session().TakePendingManifestSHA256());
    return;
  }

  // Only one manifest fetch runs at a time: the message reports the current one.
  std::unique_ptr<engine::TDownloader> finished = std::move(VersionsDownloader);
  if (!finished) {
    engine::addToLog("Ignored " + MessageName(message.Msg) + ": no manifest download is running");
    return;
  }
  engine::FetchReply reply = engine::ReadReply(*finished, message.lParam);
  if (reply.GaveUp) {
    SetStatus("Error: " + reply.ErrorText, true);
    ReachedFinalState(ui::FinalState::Error);
    return;  // `finished` is released here
  }

  ManifestFetchFailure = reply.FailureReason;
  if (engine::ManifestKeysConfigured()) {
    if (reply.Status != 200) {
      // No manifest came (no reply, or an answer other than 200): nothing to
      // check a signature against.
      SetStatus(WithReason("Error with data", ManifestFetchFailure), true);
      ReachedFinalState(ui::FinalState::Error);
      return;
    }
    SignatureDownloader = Session().FetchSignature(std::move(reply.Body), std::move(reply.BodySHA256));
    return;
  }
  ManifestArrived(std::move(reply.Body), std::nullopt);
}

void TfrmDownloader::ManifestArrived(std::string manifest, const std::optional<std::string>& signature,
                                     const std::string& manifestSHA256) {
  const engine::ManifestVerdict verdict = engine::UpdateSession::Trust(manifest, manifestSHA256, signature);
  if (!verdict.Accepted()) {
    // Nothing of a refused manifest is parsed, deleted, fetched or started.
    SetStatus("Error with data. " + verdict.Text, true);
    ReachedFinalState(ui::FinalState::Error);
    return;
  }

  SetStatus("Downloading data ...", false);
  try {
    // Parsed here; the files are checked on the session's check thread, which
    // ends with MSG_TRANSFER_DONE (WMTransferDone, then WMCheckDone).
    Session().StartCheck(std::move(manifest));
  } catch (const std::exception& e) {
    ShowDataError(e.what());
  } catch (...) {
    SetStatus("Error with data", true);
    ReachedFinalState(ui::FinalState::Error);
  }
}

void TfrmDownloader::ShowDataError(const std::string& what) {
  // The reason goes after the usual text, so the player (and the log) can tell
  // a server that did not answer from a damaged manifest or a disk that
  // refused a folder.
  SetStatus("Error with data. " + (ManifestFetchFailure.empty() ? what : ManifestFetchFailure), true);
  ReachedFinalState(ui::FinalState::Error);
}

void TfrmDownloader::WMCheckDone(const platform::WindowMessage&) {
  try {
    AdoptDownloadList(Session().FinishCheck());
    // Until every file of this manifest is in place the installation is not
    // complete for it (the launcher offers "Play" without the server only then).
    if (DownloadList->ErrorText.empty())
      engine::MarkManifestAccepted(Session().Manifest(),
                                   DownloadList->Jobs.empty() && Session().State().Check.Complete);
    Session().ReleaseManifest();
    if (Session().State().VerifyAll && DownloadList->ErrorText.empty()) ReportVerification();
    if (!DownloadList->ErrorText.empty()) {
      if (Attempts < 5) {
        DownloadVersions();
      } else {
        SetStatus(DownloadList->ErrorText, true);
        ReachedFinalState(ui::FinalState::Error);
      }
    } else if (RefuseWhenDiskTooSmall()) {
      // Nothing is started; the text says how much room is missing.
    } else if (Session().StartJobs(*DownloadList)) {
      UpdateInstalled();
      // A refused link: nothing is started, the window stays on the error.
      if (EndedOnRefusedLink()) return;
      if (Session().Jobs().InstallerStarted()) {
        // The installer program has taken over.
      } else if (Session().Jobs().SelfUpdated() || Session().State().VerifyAll) {
        // After a verification the player goes back to the launcher, not straight into the game.
        platform::TheShell().Execute(platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open);
      } else if (engine::startGame()) {
        GetApplication().Terminate();
      }
      Close();
    } else {
      // A complete download found by a job's start was installed on the way.
      for (const auto& job : DownloadList->Jobs) ActOnInstallOutcome(*job);
    }
  } catch (const std::exception& e) {
    ShowDataError(e.what());
  } catch (...) {
    SetStatus("Error with data", true);
    ReachedFinalState(ui::FinalState::Error);
  }
}

void TfrmDownloader::ActOnInstallOutcome(engine::TJobToDo& job) {
  // An installer that took over ends the run without "Done" and without the
  // launcher; a wrong digest has the launcher begin the update afresh.
  const engine::AfterInstall next = engine::WhatFollows(job.Outcome);
  if (next.StartLauncher)
    platform::TheShell().Execute(platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open);
  if (next.EndProgram) GetApplication().Terminate();
}

engine::TJobToDo* TfrmDownloader::JobAt(const platform::WindowMessage& message, const char* what) {
  const auto count = DownloadList ? DownloadList->Jobs.size() : 0;
  if (message.wParam < 0 || static_cast<std::uint64_t>(message.wParam) >= count) {
    engine::addToLog("Ignored " + MessageName(message.Msg) + " for job " + platform::DecimalText(message.wParam) +
                     " (" + what + "): the list has " + platform::DecimalText(static_cast<std::int64_t>(count)) +
                     " jobs");
    return nullptr;
  }
  return DownloadList->Jobs[static_cast<std::size_t>(message.wParam)].get();
}

void TfrmDownloader::WMJobDone(const platform::WindowMessage& message) {
  engine::TJobToDo* job = JobAt(message, "job done");
  if (!job) return;
  engine::JobRun& run = Session().Jobs();

  const engine::JobRun::Step step = run.JobDone(*job, [this](engine::TJobToDo& done, bool installed) {
    if (!installed) ExplainFullDisk(done);
    ActOnInstallOutcome(done);
  });
  // The jobs this one made room for: a start may have installed a complete
  // download (an installer among them takes over), or raised.
  for (engine::TJobToDo* started : step.Started) ActOnInstallOutcome(*started);
  if (!step.StartError.empty()) {
    ShowDataError(step.StartError);
    return;
  }
  if (step.Restarted) {
    // The start of a complete download may have handed over to an installer.
    ActOnInstallOutcome(*job);
    // A wrong digest has already handed over to the launcher and asked the
    // program to end: the run ends on that error, although the window shows none.
    if (GetApplication().TerminateRequested() && !step.InstallError.empty())
      ReachedFinalState(ui::FinalState::Error, step.InstallError);
    return;
  }

  if (!job->ErrorText.empty()) {
    const std::string text = job->ErrorText;
    SetStatus(text, true);
    GetApplication().ShowMessage(text);
  }

  // Every paint walks the whole job list: with thousands of small files one
  // paint per finished job would cost more than the transfers. The timer
  // repaints each second anyway; here at most ten times a second, and always
  // for the last job.
  const auto now = std::chrono::steady_clock::now();
  if (run.Running() == 0 || now - lastJobPaint_ >= std::chrono::milliseconds(100)) {
    lastJobPaint_ = now;
    PaintBox1->Repaint();
  }

  if (job->GaveUp) {
    // The server cannot give this file: the update stops here with the reason
    // instead of trying every other file against it. Transfers still running
    // end on their own; the partial files are resumed by the next start.
    run.StopWaiting(*DownloadList);
    engine::addToLog("Update stopped: " + job->ErrorText);
    ReachedFinalState(ui::FinalState::Error, job->ErrorText);
    return;
  }

  // While a job still runs neither the end nor an error of the whole list can
  // be near; the walks over the list wait until then.
  if (run.Running() > 0) return;
  if (!run.AllFinished(*DownloadList)) {
    if (const engine::TJobToDo* failed = run.FirstFailureWhenOnlyFailuresRemain(*DownloadList))
      ReachedFinalState(ui::FinalState::Error, failed->ErrorText);
    return;
  }

  Timer1->SetEnabled(false);
  UpdateInstalled();
  if (EndedOnRefusedLink()) return;
  // The terminal's bar shows everything arrived before "Done" is printed.
  if (TotalSize > 0)
    ReportProgress(TotalSize, TotalSize, ProgressText(TotalSize, TotalSize, std::string()) + ReusedText(TotalReused));
  SetStatus("Done", false);
  // In the terminal the launcher stays with the terminal too, and the program
  // waits for it (LauncherProcess): the prompt returns when the road has ended.
  const bool terminal = std::string(GetApplication().GetBackend().Name()) == "terminal";
  const platform::Shell::Started launcher = platform::TheShell().Start(platform::ExecutableName("VelmoranLauncher.exe"),
                                                                       platform::ShellVerb::Open, terminal);
  if (!launcher.Ok) engine::addToLog("Cannot start the launcher again: " + launcher.Error);
  LauncherProcess = launcher.Process;
  GetApplication().Terminate();
}

bool TfrmDownloader::EndedOnRefusedLink() {
  const std::string refused = engine::RefusedLinkError();
  if (refused.empty()) return false;
  Timer1->SetEnabled(false);
  SetStatus(refused, true);
  ReachedFinalState(ui::FinalState::Error, refused);
  return true;
}

void TfrmDownloader::ReportVerification() {
  const engine::CheckSummary& check = Session().State().Check;
  const std::int64_t mib = (check.BytesHashed + 512 * 1024) / (1024 * 1024);
  SetStatus("Verified " + platform::DecimalText(check.FilesHashed) + " files (" + platform::DecimalText(mib) +
                " MiB): " + platform::DecimalText(check.Damaged) + " damaged, " + platform::DecimalText(check.Missing) +
                " missing",
            false);
}

void TfrmDownloader::UpdateInstalled() {
  const engine::CheckSummary& check = Session().State().Check;
  const int removed = engine::RemoveFilesNoLongerListed(check);
  if (removed > 0) engine::addToLog("Removed " + platform::DecimalText(removed) + " files the build no longer lists");
  // A program file left in the download folder for the launcher is not in place yet.
  bool everyFileInPlace = check.Complete;
  for (const auto& job : DownloadList->Jobs) everyFileInPlace = everyFileInPlace && job->Installed;
  if (everyFileInPlace) engine::MarkAcceptedManifestInstalled();
  engine::SaveInstalledState(true);
  if (!Session().State().VerifyAll) return;
  std::int64_t repaired = 0;
  for (const auto& job : DownloadList->Jobs) {
    if (job->Installed) ++repaired;
  }
  SetStatus("Repaired " + platform::DecimalText(repaired) + " of " +
                platform::DecimalText(check.Damaged + check.Missing) + " files",
            false);
}

void TfrmDownloader::WMStreamProgress(const platform::WindowMessage& message) {
  engine::TJobToDo* job = JobAt(message, "progress");
  if (!job) return;
  job->Downloaded = static_cast<std::int64_t>(static_cast<std::int32_t>(message.lParam)) * 1024;
}

void TfrmDownloader::WMStreamComplete(const platform::WindowMessage& message) {
  engine::TJobToDo* job = JobAt(message, "complete");
  if (!job) return;
  job->Downloaded = job->Size;
}

void TfrmDownloader::WMChunkPlan(const platform::WindowMessage& message) {
  engine::TJobToDo* job = JobAt(message, "chunk plan");
  if (!job) return;
  job->Reused = std::min<std::int64_t>(static_cast<std::uint32_t>(message.lParam) * 1024LL, job->Size);
}

void TfrmDownloader::Label3Click(ui::Control& sender) {
  if (auto* label = ui::As<ui::Label>(sender)) platform::TheShell().Execute(label->Hint(), platform::ShellVerb::Open);
}

}  // namespace downloader
