// TfrmMainFrame: the online hardware rating request and its reply.
#include "launcher/MainFrame.h"

namespace launcher {

// StartTransfer returns once the worker is started, so the answer comes later through
// WMTransferDone, which passes it to RatingArrived.
void TfrmMainFrame::RequestHardwareRating(const std::string& hwId, const std::string& videoCards,
                                          std::uint32_t memoryMB) {
  Label1->SetCaption(kCheckingHardwareText);
  StartTransfer(HardwareRatingURL(hwId, videoCards, memoryMB));
  // Set after StartTransfer, which resets FRequest to None; set earlier, it would be lost and the
  // rating would be read as a manifest.
  FRequest = Request::Rating;
}

void TfrmMainFrame::ProcessHardwareReply(const std::string& reply) {
  // The qualifier picks the free function, which gets this window as its HardwareReplyHost.
  launcher::ProcessHardwareReply(reply, FVideoCards, FSuggestedConfig, *this);
}

void TfrmMainFrame::AppendToHardwareSummary(const std::string& text) { Label6->SetCaption(Label6->Caption() + text); }

bool TfrmMainFrame::AskWarningYesNo(const std::string&, const std::string& text) {
  // The warning dialog's caption is always "Warning".
  return GetApplication().AskYesNoWarning(text);
}

void TfrmMainFrame::ShowMessageAndTerminate(const std::string& text) {
  GetApplication().ShowMessage(text);
  GetApplication().Terminate();
}

}  // namespace launcher
