// RecordingWindow: a registered window that only records the messages posted
// to it, for tests of workers that report through messages. Header-only; the
// test links the platform library (through the engine).
//
//   testsupport::RecordingWindow window;
//   worker.NotifyWindow = window.Handle();
//   ASSERT_TRUE(window.WaitFor(engine::MSG_JOB_DONE, 20s));   // dispatches meanwhile
//   EXPECT_EQ(window.Find(engine::MSG_JOB_DONE)->lParam, 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/WindowMessages.h"

namespace testsupport {

class RecordingWindow {
 public:
  RecordingWindow() {
    handle_ = platform::RegisterWindow([this](const platform::WindowMessage& m) { seen.push_back(m); });
  }
  ~RecordingWindow() { platform::UnregisterWindow(handle_); }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;
  platform::WindowHandle Handle() const { return handle_; }

  // Dispatches posted messages until one with this number has arrived or the bound passed.
  bool WaitFor(std::uint32_t msg, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    while (Count(msg) == 0 && Clock::now() < deadline) {
      if (platform::WaitForPostedMessage(
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        platform::DispatchOnePostedMessage();
    }
    return Count(msg) > 0;
  }
  int Count(std::uint32_t msg) const {
    int n = 0;
    for (const auto& m : seen) n += m.Msg == msg ? 1 : 0;
    return n;
  }
  const platform::WindowMessage* Find(std::uint32_t msg) const {
    for (const auto& m : seen)
      if (m.Msg == msg) return &m;
    return nullptr;
  }

  std::vector<platform::WindowMessage> seen;

 private:
  platform::WindowHandle handle_ = 0;
};

}  // namespace testsupport
