/*
 * Exercises window messages from both ends: handlers are registered, messages posted or sent to
 * their handles, and the effects read back from captured variables. A posted message waits until
 * the test itself calls DispatchOnePostedMessage, while a sent one has run its handler when the
 * call returns. Dispatch, wait and count take no handle, so a case must leave no message behind
 * for the next one.
 */
#include "platform/WindowMessages.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(WindowMessages, PostedMessagesArriveInOrderOnDispatch) {
  std::vector<std::int64_t> seen;
  auto h = platform::RegisterWindow([&](const platform::WindowMessage& m) { seen.push_back(m.wParam); });
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(platform::PostMessage(h, 5034, i, 0));
  });
  // Joining first puts all 100 messages in the queue; a drain running beside the worker could find
  // it empty for a moment and stop early.
  worker.join();
  while (platform::DispatchOnePostedMessage()) {
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  platform::UnregisterWindow(h);
}

TEST(WindowMessages, UnknownOrClosedHandleRefusesPosts) {
  EXPECT_FALSE(platform::PostMessage(0, 1025, 0, 0));
  EXPECT_FALSE(platform::PostMessage(999999, 1025, 0, 0));
  int calls = 0;
  auto h = platform::RegisterWindow([&](const platform::WindowMessage&) { ++calls; });
  ASSERT_TRUE(platform::PostMessage(h, 1025, 0, 0));
  platform::UnregisterWindow(h);
  EXPECT_FALSE(platform::PostMessage(h, 1025, 0, 0));
  EXPECT_FALSE(platform::SendMessage(h, 1025, 0, 0));
  while (platform::DispatchOnePostedMessage()) {
  }
  EXPECT_EQ(calls, 0) << "a message queued before the window closed is dropped";
}

TEST(WindowMessages, SendRunsTheHandlerAtOnce) {
  int value = 0;
  auto h = platform::RegisterWindow([&](const platform::WindowMessage& m) { value = static_cast<int>(m.lParam); });
  EXPECT_TRUE(platform::SendMessage(h, 1027, 0, 7));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(platform::PendingMessageCount(), 0u);
  platform::UnregisterWindow(h);
}

TEST(WindowMessages, WaitWakesOnPost) {
  auto h = platform::RegisterWindow([](const platform::WindowMessage&) {});
  std::thread worker([&] { platform::PostMessage(h, 1025, 0, 0); });
  EXPECT_TRUE(platform::WaitForPostedMessage(std::chrono::seconds(10)));
  worker.join();
  EXPECT_TRUE(platform::DispatchOnePostedMessage());
  // The single message is gone, so this wait has to time out.
  EXPECT_FALSE(platform::WaitForPostedMessage(std::chrono::milliseconds(1)));
  platform::UnregisterWindow(h);
}

}  // namespace
