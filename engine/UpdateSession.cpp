/*
 * Carries an update from the manifest's download to a job list ready to start. The steps are tied
 * together by the address that answered the manifest request: the worker reports it through a
 * shared string, and both the signature's address and the default distribution folder are derived
 * from it. The session's state is filled in before the check starts and touched again only once
 * the check has finished.
 */
#include "engine/UpdateSession.h"

#include <chrono>
#include <utility>
#include <vector>

#include "engine/EngineState.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace engine {

UpdateSession::UpdateSession(platform::WindowHandle window) : window_(window) {
  const SessionState& process = ProcessSession();
  state_.DistributionURL = process.DistributionURL;
  state_.VerifyAll = process.VerifyAll;
  state_.IsDownloader = process.IsDownloader;
  state_.NotifyWindow = window;
}

std::unique_ptr<TDownloader> UpdateSession::FetchManifest() {
  const std::vector<std::string> urls = ManifestURLs();
  auto worker = std::make_unique<TDownloader>(urls.front(), 0, MSG_TRANSFER_DONE, window_, std::string(), -1);
  worker->OtherURLs.assign(urls.begin() + 1, urls.end());
  // A new string for each fetch, so a worker from an earlier one cannot overwrite this answer.
  manifestAnswered_ = std::make_shared<std::string>();
  worker->AnsweredURL = manifestAnswered_;
  worker->Start();
  return worker;
}

std::string UpdateSession::AnsweredManifestURL() const {
  return manifestAnswered_ && !manifestAnswered_->empty() ? *manifestAnswered_ : ManifestURL;
}

std::unique_ptr<TDownloader> UpdateSession::FetchSignature(std::string manifest, std::string manifestSHA256) {
  pendingManifest_ = std::move(manifest);
  pendingSHA256_ = std::move(manifestSHA256);
  // From the root that sent the manifest.
  auto worker = std::make_unique<TDownloader>(SignatureURL(AnsweredManifestURL()), 0, MSG_TRANSFER_DONE, window_,
                                              std::string(), -1);
  worker->Start();
  return worker;
}

void UpdateSession::StartCheck(std::string manifest) {
  manifest_ = std::move(manifest);
  // Files without servers listed come from the root that sent the manifest.
  const std::string answered = AnsweredManifestURL();
  for (const std::string& root : DistributionServerRoots()) {
    // A distribution folder other than the default is kept as it is.
    if (state_.DistributionURL != DistributionServerRoot() + "/distribution/") break;
    // The slash is compared too, so a root ending in "game" does not match an address going on
    // with "game2/".
    if (answered.compare(0, root.size() + 1, root + "/") == 0) {
      state_.DistributionURL = root + "/distribution/";
      break;
    }
  }
  check_.Start(manifest_, state_, window_, MSG_TRANSFER_DONE);
}

std::unique_ptr<TDownloadList> UpdateSession::FinishCheck() {
  // Comes first: if it raises, neither the speeds nor the jobs are touched.
  std::unique_ptr<TDownloadList> list = check_.Finish();
  // What earlier runs measured of the servers ranks them within a priority.
  if (state_.Health) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    state_.Health->LoadSpeeds(platform::Registry(), std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  // Only a bare pointer; the caller owns the list.
  jobs_.Begin(list.get());
  return list;
}

std::string CheckProgressText(const CheckProgress& progress) {
  const std::int64_t total = progress.BytesToHash.load();
  if (total <= 0) return std::string();
  // Whole MiB, rounded down: 1572864 bytes show as 1.
  const auto mib = [](std::int64_t bytes) { return platform::DecimalText(bytes / (1024 * 1024)); };
  return "Checking the game's files: " + mib(progress.BytesHashed.load()) + " of " + mib(total) + " MiB";
}

}  // namespace engine
