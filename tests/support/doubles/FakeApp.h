// Test double of the application object: records terminate requests and
// message boxes instead of acting on them. Installed for its lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/AppControl.h"

namespace doubles {

class FakeApp : public engine::AppControl {
 public:
  FakeApp() { engine::SetAppControl(this); }
  ~FakeApp() override { engine::SetAppControl(nullptr); }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  void Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++terminateCount_;
  }
  void ShowMessage(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text);
  }

  int TerminateCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminateCount_;
  }
  bool TerminateRequested() const { return TerminateCount() > 0; }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Forgets the requests and messages so far (a test that runs several rounds).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    terminateCount_ = 0;
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  int terminateCount_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace doubles
