// platform::StartDetachedThread with CreateThread: the size is a reservation,
// so a 32-bit program's address space holds many such threads.
#include "platform/win32/WinApi.h"

#include <memory>

#include "platform/Thread.h"

namespace platform {

namespace {

DWORD WINAPI RunBody(LPVOID argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

std::string StartDetachedThread(std::size_t stackBytes, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, stackBytes, RunBody, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return win32::SystemErrorText(::GetLastError());
  owned.release();  // the thread owns it now
  ::CloseHandle(thread);
  return std::string();
}

}  // namespace platform
