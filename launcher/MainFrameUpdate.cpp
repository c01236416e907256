// TfrmMainFrame: transfers, the update check, the reply of a transfer, the
// hand-off to the downloader and "Play".
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/ManifestTrust.h"
#include "engine/UpdateCheck.h"
#include "launcher/MainFrame.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "ui/Backend.h"

namespace launcher {

namespace {

const char kConnecting[] = "Connecting";
const char kCheckingUpdates[] = "Checking for the updates online ...";
const char kCantConnect[] = "Can't connect to the server, check your internet connection.";
const char kDownloaded[] = "Downloaded";
const char kErrorWithData[] = "Error with data";
const char kPakFile[] = "Velmoran\\Content\\Paks\\Velmoran-WindowsNoEditor.pak";
const char kUpdateQuestion[] =
    "Velmoran have new update that is required to start the game.\r\rDo you want to download them now?";
const char kDownloaderProgram[] = "VelmoranDownloader.exe";
const char kCannotStartDownloader[] = "Cannot start the downloader";
// What the terminal front end prints for the state that offers "Play".
const char kPlayState[] = "Play";
const char kPlayInstalled[] = "\"Play\" starts the version already installed.";
// The game's start program, by the name every build must give it.
const char kGameProgram[] = "go.exe";

}  // namespace

void TfrmMainFrame::BeginTransfer() {
  FCheckState = kCheckRunning;
  FDownloader.reset();
  FAwaitingSignature = false;
  FSession->TakePendingManifest();
  FRequest = Request::None;
  SetStatus(kConnecting, false);
}

void TfrmMainFrame::StartTransfer(const std::string& url) {
  BeginTransfer();
  FDownloader = std::make_unique<engine::TDownloader>(url, 0, engine::MSG_TRANSFER_DONE, Handle(), std::string(), -1);
  FDownloader->Start();
}

void TfrmMainFrame::CheckForUpdates() {
  Label1->SetCaption(kCheckingUpdates);
  BeginTransfer();
  FDownloader = FSession->FetchManifest();  // below each distribution root in order
  FRequest = Request::Manifest;
}

namespace {

// Why a transfer brought no body, in the connection's words when it has them.
std::string NoAnswerReason(const std::string& failureReason) {
  if (!failureReason.empty()) return failureReason;
  return "the server did not answer";
}

std::string WithoutFinalStop(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void TfrmMainFrame::WMTransferDone(const platform::WindowMessage& message) {
  if (!FDownloader) {
    // Every transfer posts once and is released only after its message was
    // handled, so there is nothing this message could report on.
    engine::addToLog("MSG_TRANSFER_DONE without a transfer: ignored");
    return;
  }
  if (FSession->Checking()) {
    // The manifest's worker waits until the session's check has ended: this
    // message is that end.
    WMCheckDone(message);
    return;
  }
  if (FAwaitingSignature) {
    SignatureArrived(message);
    return;
  }
  if (FRequest == Request::Rating) {
    RatingArrived(message);
    return;
  }

  // The manifest. Its bytes are never taken for a rating, whatever they begin
  // with: a rating reply would write the game's settings and ask again.
  engine::FetchReply reply = engine::ReadReply(*FDownloader, message.lParam);
  if (reply.GaveUp) {
    CheckFailed("Error: " + reply.ErrorText, reply.ErrorText, true);
  } else if (!reply.Connected || reply.Size == 0) {
    FCheckState = kCheckRetry;
    CheckFailed(kCantConnect, NoAnswerReason(reply.FailureReason), false);
  } else {
    FCheckState = kCheckAnswered;
    SetStatus(kDownloaded, false);
    try {
      if (reply.Body.empty()) throw std::runtime_error("the reply is empty");
      if (engine::ManifestKeysConfigured()) {
        // The signature fetch replaces this worker; its message comes back here.
        FAwaitingSignature = true;
        FRequest = Request::Signature;
        FDownloader = FSession->FetchSignature(std::move(reply.Body), std::move(reply.BodySHA256));
        return;
      }
      if (ProcessManifest(std::move(reply.Body), std::nullopt)) return;
    } catch (const std::exception& e) {
      CheckFailed(std::string(kErrorWithData) + ". " + e.what(), e.what(), true);
    } catch (...) {
      CheckFailed(kErrorWithData, "the manifest could not be read", true);
    }
  }
  FDownloader.reset();
}

void TfrmMainFrame::RatingArrived(const platform::WindowMessage& message) {
  // A rating that fails in any way leaves the update check as it is: it is
  // logged with its own reason and the check follows.
  const engine::FetchReply reply = engine::ReadReply(*FDownloader, message.lParam);
  if (reply.GaveUp) {
    engine::addToLog("The hardware rating failed: " + reply.ErrorText);
    CheckForUpdates();
    return;
  }
  if (reply.Status != 0 && reply.Status != 200) {
    engine::addToLog("The hardware rating failed: the vendor site answered HTTP status " +
                     std::to_string(reply.Status) + " (it must answer 200 with a reply that begins with \"+\")");
    CheckForUpdates();
    return;
  }
  if (!reply.Connected || reply.Size == 0) {
    // No answer: the update check at the next tick, as after any transfer without data.
    engine::addToLog("The hardware rating got no answer: " + NoAnswerReason(reply.FailureReason));
    SetStatus(kCantConnect, true);
    FCheckState = kCheckRetry;
    FDownloader.reset();
    return;
  }
  const std::string& body = reply.Body;
  if (body.empty() || body.front() != '+') {
    engine::addToLog("The hardware rating failed: the vendor site's reply does not begin with \"+\"");
    CheckForUpdates();
    return;
  }
  FCheckState = kCheckAnswered;
  SetStatus(kDownloaded, false);
  try {
    // It ends by starting the next transfer (which releases this worker) or by
    // ending the program.
    ProcessHardwareReply(body);
    return;
  } catch (const std::exception& e) {
    SetStatus(std::string(kErrorWithData) + ". " + e.what(), true);
  } catch (...) {
    SetStatus(kErrorWithData, true);
  }
  ReachedFinalState(ui::FinalState::Error);
  FDownloader.reset();
}

void TfrmMainFrame::SignatureArrived(const platform::WindowMessage& message) {
  FAwaitingSignature = false;
  FRequest = Request::None;
  std::string manifest = FSession->TakePendingManifest();
  const std::string manifestSHA256 = FSession->TakePendingManifestSHA256();
  const engine::SignatureReply reply = engine::ReadSignatureReply(engine::ReadReply(*FDownloader, message.lParam));
  if (reply.What == engine::SignatureReply::Kind::Failed) {
    CheckFailed("Error: " + reply.Reason, reply.Reason, true);
  } else if (reply.What == engine::SignatureReply::Kind::NoAnswer) {
    // No answer at all: the whole check is tried again at the next tick.
    FCheckState = kCheckRetry;
    CheckFailed(kCantConnect, NoAnswerReason(reply.Reason), false);
  } else {
    try {
      if (ProcessManifest(std::move(manifest), reply.Signature, manifestSHA256)) return;
    } catch (const std::exception& e) {
      CheckFailed(std::string(kErrorWithData) + ". " + e.what(), e.what(), true);
    } catch (...) {
      CheckFailed(kErrorWithData, "the manifest could not be read", true);
    }
  }
  FDownloader.reset();
}

void TfrmMainFrame::CheckFailed(const std::string& text, const std::string& why, bool final) {
  if (!engine::InstallationComplete()) {
    SetStatus(text, true);
    if (final) ReachedFinalState(ui::FinalState::Error);
    return;
  }
  // The build on disk is the last one this installation accepted, complete:
  // the player may start it. Nothing of a refused manifest is used for that.
  const std::string offline = "The game could not check for updates: " + WithoutFinalStop(why) + ".";
  engine::addToLog(offline + " \"Play\" starts the installed build");
  SetStatus(text + "\r" + offline + "\r" + kPlayInstalled, true);
  if (!FPlayOffline) engine::addToLog("Play offered without the server");
  FPlayOffline = true;
  // A state nothing changes any more grows no dots: the line says all there is.
  if (final) FCheckState = kCheckAnswered;
  Button1->Show();
  Button2->Show();
  ReachedFinalState(ui::FinalState::Success, std::string(kPlayState));
}

bool TfrmMainFrame::ProcessManifest(std::string manifest, const std::optional<std::string>& signature,
                                    const std::string& manifestSHA256) {
  const engine::ManifestVerdict verdict = engine::UpdateSession::Trust(manifest, manifestSHA256, signature);
  if (!verdict.Accepted()) {
    // Nothing of a refused manifest is parsed, deleted, fetched or started;
    // the log says which check failed.
    CheckFailed(std::string(kErrorWithData) + ". " + verdict.Text, verdict.Text, true);
    return false;
  }
  // Parsed here (a damaged manifest raises to the caller); the files are
  // checked on the session's thread. The worker stays until WMCheckDone.
  FSession->StartCheck(std::move(manifest));
  return true;
}

void TfrmMainFrame::WMCheckDone(const platform::WindowMessage&) {
  try {
    FDownloadList = FSession->FinishCheck();
    const std::string& manifest = FSession->Manifest();
    if (!FDownloadList->ErrorText.empty()) {
      CheckFailed(FDownloadList->ErrorText, FDownloadList->ErrorText, true);
    } else if (!FDownloadList->Jobs.empty()) {
      // Until the downloader has put every file in place, the installation is
      // not complete for this manifest.
      engine::MarkManifestAccepted(manifest, false);
      HandOffToDownloader();
      return;
    } else {
      // Everything listed is in place: files of earlier builds that this one
      // dropped can go now (only those the installed-state record shows we put there).
      engine::RemoveFilesNoLongerListed(FSession->State().Check);
      engine::MarkManifestAccepted(manifest, FSession->State().Check.Complete);
      FPlayOffline = false;
      Label1->Hide();
      Button1->Show();
      Button2->Show();
      lbVerify->Show();
      ReachedFinalState(ui::FinalState::Success, std::string(kPlayState));
    }
  } catch (const std::exception& e) {
    CheckFailed(std::string(kErrorWithData) + ". " + e.what(), e.what(), true);
  } catch (...) {
    CheckFailed(kErrorWithData, "the manifest could not be read", true);
  }
  FDownloader.reset();
}

void TfrmMainFrame::HandOffToDownloader() {
  if (platform::FileExists(platform::ToNativePath(kPakFile)) && !GetApplication().AskYesNoWarning(kUpdateQuestion)) {
    GetApplication().Terminate();
    Close();
    return;
  }
  // A fixed program name: the manifest decides only whether it is started. In
  // the terminal it stays with the terminal, and the program waits for it.
  const bool terminal = std::string(GetApplication().GetBackend().Name()) == "terminal";
  const platform::Shell::Started started = platform::TheShell().Start(platform::ExecutableName(kDownloaderProgram),
                                                                      platform::ShellVerb::RunAs, terminal);
  if (!started.Ok) {
    engine::addToLog("Cannot start the downloader: " + started.Error);
    SetStatus(kCannotStartDownloader, true);
    GetApplication().ShowMessage(started.Error);
    ReachedFinalState(ui::FinalState::Error);
    return;
  }
  HandedOver = true;
  DownloaderProcess = started.Process;
  engine::addToLog("Handed over to the downloader");
  GetApplication().Terminate();
  ReachedFinalState(ui::FinalState::Success);
}

void TfrmMainFrame::VerifyFilesClick(ui::Control&) {
  // The downloader reads every file, whatever the record says, and repairs what is wrong.
  platform::TheShell().ExecuteWithArguments(platform::ExecutableName(kDownloaderProgram), platform::ShellVerb::RunAs,
                                            {"/verify"});
  GetApplication().Terminate();
  Close();
}

void TfrmMainFrame::Button1Click(ui::Control&) {
  const std::string game = platform::ExecutableName(kGameProgram);
  if (engine::ParamStr(1) != "/debug" && !platform::FileExists(game)) {
    // Nothing could start: the launcher stays, and says what is wrong and how
    // to mend it, instead of closing as if the game had started.
    const std::string text = "The game cannot start: its program \"" + game + "\" is missing from the game folder " +
                             platform::CurrentDirectory() + ".\rClick \"Verify files\" to download it again.";
    engine::addToLog("Play: the game's program " + game + " is missing from " + platform::CurrentDirectory());
    SetStatus(text, true);
    Label1->Show();
    lbVerify->Show();
    GetApplication().ShowMessage(text);
    ReachedFinalState(ui::FinalState::Error, text);
    return;
  }
  if (engine::startGame()) GetApplication().Terminate();
  Close();
}

}  // namespace launcher
