#include "engine/CheckThread.h"

#include <utility>

#include "engine/Xml.h"

namespace engine {

CheckThread::~CheckThread() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

void CheckThread::Start(const std::string& manifest, platform::WindowHandle window, std::uint32_t doneMessage) {
  document_ = CreateXmlDocument();
  document_->LoadFromBytes(manifest);  // a damaged manifest raises here, before any thread
  list_.reset();
  error_ = nullptr;
  progress_.BytesToHash = 0;
  progress_.BytesHashed = 0;
  progress_.Stop = false;
  began_ = std::chrono::steady_clock::now();
  worker_ = std::thread([this, window, doneMessage] {
    try {
      list_ = proceedXML(*document_, &progress_);
    } catch (...) {
      error_ = std::current_exception();
    }
    platform::PostMessage(window, doneMessage, 0, 0);
  });
}

std::unique_ptr<TDownloadList> CheckThread::Finish() {
  if (worker_.joinable()) worker_.join();
  document_.reset();  // the tree is not needed after the check
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return std::move(list_);
}

}  // namespace engine
