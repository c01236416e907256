/*
 * Parses a manifest on the caller's thread and checks it on a worker, which leaves a result or an
 * exception in unlocked members that Finish reads only after joining.
 */
#include "engine/CheckThread.h"

#include <utility>

#include "engine/EngineState.h"
#include "engine/Xml.h"

namespace engine {

CheckThread::~CheckThread() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

void CheckThread::Start(const std::string& manifest, SessionState& state, platform::WindowHandle window,
                        std::uint32_t doneMessage) {
  {
    std::unique_ptr<XmlDocument> document = CreateXmlDocument();
    document->LoadFromBytes(manifest);  // a damaged manifest raises here, before any thread
    manifest_ = ParsedManifest::Read(*document, manifest.size());
  }  // the tree is released: the check reads the typed manifest
  result_ = CheckResult{};
  error_ = nullptr;
  progress_.BytesToHash = 0;
  progress_.BytesHashed = 0;
  // Without this reset, a Stop meant for an earlier check would also end this one.
  progress_.Stop = false;
  began_ = std::chrono::steady_clock::now();
  worker_ = std::thread([this, &state, window, doneMessage] {
    try {
      result_ = CheckManifest(manifest_, &progress_, state);
    } catch (...) {
      error_ = std::current_exception();
    }
    platform::PostMessage(window, doneMessage, kCheckDoneId, 0);
  });
}

std::unique_ptr<TDownloadList> CheckThread::Finish() {
  if (worker_.joinable()) worker_.join();
  manifest_ = ParsedManifest{};
  // The exchange clears the error so that it is raised once; plan_ then still holds the plan of
  // the last successful check.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  plan_ = std::move(result_.Plan);
  return std::move(result_.Jobs);
}

}  // namespace engine
