// Window handles and posted messages: the one way a worker thread talks to a window.
//
// A window registers a handler and gets an integer handle. Any thread may post
// (message, WParam, LParam) to a handle; the GUI thread later dispatches posted
// messages one at a time, in posting order, to the handler registered for the
// handle. Posting to a handle that does not exist (never registered, or already
// unregistered) does nothing and returns false, so a worker that outlives its
// window can never reach freed memory. A message posted to a window that is
// unregistered before dispatch is dropped.
//
// The GUI thread runs the loop: the headless backend and the tests call
// DispatchOnePostedMessage() by hand, the terminal front end waits with
// WaitForPostedMessage(), and the Qt backend installs a wake hook that makes Qt's
// own loop drain the queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

using WindowHandle = std::uint32_t;  // 0 = none
using WParam = std::int64_t;
using LParam = std::int64_t;

struct WindowMessage {
  std::uint32_t Msg = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

using MessageHandler = std::function<void(const WindowMessage&)>;

constexpr std::uint32_t WM_USER = 0x0400;

// GUI thread. Handles are never reused within a process.
WindowHandle RegisterWindow(MessageHandler handler);
void UnregisterWindow(WindowHandle handle);
bool IsWindow(WindowHandle handle);

// Any thread. False (and nothing queued) when the handle is unknown.
bool PostMessage(WindowHandle handle, std::uint32_t msg, WParam wParam, LParam lParam);

// GUI thread: runs the handler now, before returning. False when the handle is unknown.
bool SendMessage(WindowHandle handle, std::uint32_t msg, WParam wParam, LParam lParam);

// GUI thread: dispatches the oldest posted message. False when none was waiting.
bool DispatchOnePostedMessage();

// GUI thread: blocks until a posted message waits or the time is up; true when one waits.
bool WaitForPostedMessage(std::chrono::milliseconds timeout);

std::size_t PendingMessageCount();

// Called (on the posting thread) after every successful post; the Qt backend uses it
// to wake its event loop. Pass an empty function to remove it.
void SetPostWakeHook(std::function<void()> hook);

}  // namespace platform
