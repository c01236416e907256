#include "engine/UpdateSession.h"

#include <utility>

#include "engine/EngineState.h"
#include "platform/Text.h"

namespace engine {

UpdateSession::UpdateSession(platform::WindowHandle window) : window_(window) {
  const SessionState& process = ProcessSession();
  state_.DistributionURL = process.DistributionURL;
  state_.VerifyAll = process.VerifyAll;
  state_.IsDownloader = process.IsDownloader;
  state_.NotifyWindow = window;
}

std::unique_ptr<TDownloader> UpdateSession::FetchManifest() const {
  auto worker = std::make_unique<TDownloader>(ManifestURL, 0, MSG_TRANSFER_DONE, window_, std::string(), -1);
  worker->Start();
  return worker;
}

std::unique_ptr<TDownloader> UpdateSession::FetchSignature(std::string manifest, std::string manifestSHA256) {
  pendingManifest_ = std::move(manifest);
  pendingSHA256_ = std::move(manifestSHA256);
  auto worker = std::make_unique<TDownloader>(SignatureURL(ManifestURL), 0, MSG_TRANSFER_DONE, window_, std::string(),
                                              -1);
  worker->Start();
  return worker;
}

void UpdateSession::StartCheck(std::string manifest) {
  manifest_ = std::move(manifest);
  check_.Start(manifest_, state_, window_, MSG_TRANSFER_DONE);
}

std::unique_ptr<TDownloadList> UpdateSession::FinishCheck() {
  std::unique_ptr<TDownloadList> list = check_.Finish();
  jobs_.Begin(list.get());
  return list;
}

std::string CheckProgressText(const CheckProgress& progress) {
  const std::int64_t total = progress.BytesToHash.load();
  if (total <= 0) return std::string();
  const auto mib = [](std::int64_t bytes) { return platform::DecimalText(bytes / (1024 * 1024)); };
  return "Checking the game's files: " + mib(progress.BytesHashed.load()) + " of " + mib(total) + " MiB";
}

}  // namespace engine
