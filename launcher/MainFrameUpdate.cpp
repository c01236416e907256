// TfrmMainFrame: transfers, the update check, the reply of a transfer, the
// hand-off to the downloader and "Play".
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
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

}  // namespace

void TfrmMainFrame::StartTransfer(const std::string& url) {
  FCheckState = kCheckRunning;
  FDownloader.reset();
  FAwaitingSignature = false;
  FPendingManifest.clear();
  SetStatus(kConnecting, false);
  FDownloader = std::make_unique<engine::TDownloader>(url, 0, engine::MSG_TRANSFER_DONE, Handle(), std::string(), -1);
  FDownloader->Start();
}

void TfrmMainFrame::CheckForUpdates() {
  Label1->SetCaption(kCheckingUpdates);
  StartTransfer(engine::ManifestURL);
}

void TfrmMainFrame::WMTransferDone(const platform::WindowMessage& message) {
  if (!FDownloader) {
    // Every transfer posts once and is released only after its message was
    // handled, so there is nothing this message could report on.
    engine::addToLog("MSG_TRANSFER_DONE without a transfer: ignored");
    return;
  }
  if (FAwaitingSignature) {
    SignatureArrived(message);
    return;
  }

  if (message.lParam == 1) {
    SetStatus("Error: " + FDownloader->ErrorText, true);
    ReachedFinalState(ui::FinalState::Error);
  } else if (!FDownloader->Connection || FDownloader->Connection->DownloadSize == 0) {
    SetStatus(kCantConnect, true);
    FCheckState = kCheckRetry;
  } else {
    FCheckState = kCheckAnswered;
    SetStatus(kDownloaded, false);
    try {
      const std::string reply = FDownloader->Connection->Document.Bytes();
      if (reply.empty()) throw std::runtime_error("The reply is empty");
      if (reply.front() == '+') {
        // It ends by starting the next transfer (which releases this worker) or
        // by ending the program.
        ProcessHardwareReply(reply);
        return;
      }
      if (engine::ManifestKeysConfigured()) {
        // The signature fetch replaces this worker; its message comes back here.
        FPendingManifest = reply;
        FAwaitingSignature = true;
        FDownloader = std::make_unique<engine::TDownloader>(engine::SignatureURL(engine::ManifestURL), 0,
                                                            engine::MSG_TRANSFER_DONE, Handle(), std::string(), -1);
        FDownloader->Start();
        return;
      }
      if (ProcessManifest(reply, std::nullopt)) return;
    } catch (...) {
      SetStatus(kErrorWithData, true);
      ReachedFinalState(ui::FinalState::Error);
    }
  }
  FDownloader.reset();
}

void TfrmMainFrame::SignatureArrived(const platform::WindowMessage& message) {
  FAwaitingSignature = false;
  const std::string manifest = std::move(FPendingManifest);
  FPendingManifest.clear();
  const http::THTTPConnection* reply = FDownloader->Connection.get();
  if (message.lParam == 1) {
    SetStatus("Error: " + FDownloader->ErrorText, true);
    ReachedFinalState(ui::FinalState::Error);
  } else if (!reply || reply->ResultCode == 0) {
    // No answer at all: the whole check is tried again at the next tick.
    SetStatus(kCantConnect, true);
    FCheckState = kCheckRetry;
  } else {
    std::optional<std::string> signature;
    if (reply->ResultCode == 200) {
      signature = reply->Document.Bytes();
    } else {
      engine::addToLog("The manifest's signature was not fetched: HTTP status " + std::to_string(reply->ResultCode));
    }
    try {
      if (ProcessManifest(manifest, signature)) return;
    } catch (...) {
      SetStatus(kErrorWithData, true);
      ReachedFinalState(ui::FinalState::Error);
    }
  }
  FDownloader.reset();
}

bool TfrmMainFrame::ProcessManifest(const std::string& manifest, const std::optional<std::string>& signature) {
  if (!engine::CheckManifestTrust(manifest, signature).Accepted()) {
    // Nothing of a refused manifest is parsed, deleted, fetched or started;
    // the log says which check failed.
    SetStatus(kErrorWithData, true);
    ReachedFinalState(ui::FinalState::Error);
    return false;
  }
  FManifestXml->LoadFromBytes(manifest);
  FDownloadList = engine::proceedXML(*FManifestXml);
  if (!FDownloadList->ErrorText.empty()) {
    SetStatus(FDownloadList->ErrorText, true);
    ReachedFinalState(ui::FinalState::Error);
  } else if (!FDownloadList->Jobs.empty()) {
    HandOffToDownloader();
    return true;
  } else {
    // Everything listed is in place: files of earlier builds that this one
    // dropped can go now (only those the installed-state record shows we put there).
    engine::RemoveFilesNoLongerListed();
    Label1->Hide();
    Button1->Show();
    Button2->Show();
    lbVerify->Show();
    ReachedFinalState(ui::FinalState::Success, std::string(kPlayState));
  }
  return false;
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
  engine::startGame();
  Close();
}

}  // namespace launcher
