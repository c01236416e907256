/*
 * Queues messages for windows known by number and runs their handlers one at a time. One registry
 * holds the handler table, the queue and the wake hook behind a single mutex. A post checks the
 * handle and appends under that lock; dispatch takes the front entry, looks its handler up again
 * and calls it after the lock is released. Handlers and the hook can therefore post, register or
 * unregister without deadlock.
 */
#include "platform/WindowMessages.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Posted {
  WindowHandle handle;
  WindowMessage message;
};

struct Registry {
  std::mutex lock;
  std::condition_variable posted;
  // Shared so that a copy taken under the lock keeps a handler alive while it runs, even if it
  // unregisters its own window.
  std::unordered_map<WindowHandle, std::shared_ptr<MessageHandler>> windows;
  std::deque<Posted> queue;
  WindowHandle next = 1;
  std::function<void()> wake;
};

Registry& registry() {
  // Never destroyed: workers may still post while static destructors run.
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<MessageHandler> handlerOf(WindowHandle handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.windows.find(handle);
  return it == r.windows.end() ? nullptr : it->second;
}

}  // namespace

WindowHandle RegisterWindow(MessageHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  WindowHandle h = r.next++;
  r.windows[h] = std::make_shared<MessageHandler>(std::move(handler));
  return h;
}

void UnregisterWindow(WindowHandle handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.windows.erase(handle);
}

bool IsWindow(WindowHandle handle) { return handlerOf(handle) != nullptr; }

bool PostMessage(WindowHandle handle, std::uint32_t msg, WParam wParam, LParam lParam) {
  Registry& r = registry();
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (handle == 0 || r.windows.find(handle) == r.windows.end()) return false;
    r.queue.push_back({handle, {msg, wParam, lParam}});
    wake = r.wake;
  }
  r.posted.notify_all();
  if (wake) wake();
  return true;
}

bool SendMessage(WindowHandle handle, std::uint32_t msg, WParam wParam, LParam lParam) {
  // Runs on the calling thread and bypasses the queue, so it overtakes messages already posted.
  auto handler = handlerOf(handle);
  if (!handler) return false;
  (*handler)(WindowMessage{msg, wParam, lParam});
  return true;
}

bool DispatchOnePostedMessage() {
  Registry& r = registry();
  Posted next;
  std::shared_ptr<MessageHandler> handler;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.queue.empty()) return false;
    next = r.queue.front();
    r.queue.pop_front();
    auto it = r.windows.find(next.handle);
    if (it != r.windows.end()) handler = it->second;
  }
  // A message for a vanished window is consumed and still returns true, so a loop that drains
  // until false reaches the messages behind it.
  if (handler) (*handler)(next.message);
  return true;
}

bool WaitForPostedMessage(std::chrono::milliseconds timeout) {
  Registry& r = registry();
  std::unique_lock<std::mutex> guard(r.lock);
  // The predicate is tested before sleeping too: a message queued earlier returns at once.
  return r.posted.wait_for(guard, timeout, [&] { return !r.queue.empty(); });
}

std::size_t PendingMessageCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.queue.size();
}

void SetPostWakeHook(std::function<void()> hook) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.wake = std::move(hook);
}

}  // namespace platform
