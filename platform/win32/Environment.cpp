// Environment, regional settings and local clock on Win32 (8-bit ANSI functions).
#include "platform/win32/WinApi.h"

#include "platform/Environment.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {
namespace {

char localeChar(LCTYPE type, char fallback) {
  char buffer[16] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buffer, sizeof buffer) > 1 && buffer[0] != '\0') return buffer[0];
  return fallback;
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  std::vector<char> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

std::string LocalAppDataFolder() {
  std::string folder = GetEnvironmentVariable("LOCALAPPDATA").value_or(std::string());
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

const LocaleSeparators& UserLocale() {
  static const LocaleSeparators separators = [] {
    LocaleSeparators s;
    s.Date = localeChar(LOCALE_SDATE, '/');
    s.Time = localeChar(LOCALE_STIME, ':');
    s.Decimal = localeChar(LOCALE_SDECIMAL, '.');
    return s;
  }();
  return separators;
}

double NowAsDateTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime t{};
  t.Year = now.wYear;
  t.Month = now.wMonth;
  t.Day = now.wDay;
  t.Hour = now.wHour;
  t.Minute = now.wMinute;
  t.Second = now.wSecond;
  t.Millisecond = now.wMilliseconds;
  return EncodeDateTime(t);
}

void ShowSystemMessage(const std::string& title, const std::string& text, bool windowed) {
  // Standard error too, for a program started from a console or with its output
  // redirected (the tests under Wine read it).
  const std::string line = title + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!windowed) return;
  MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

namespace {

std::mutex interruptLock;
std::function<void()> interruptHandler;
bool handlerInstalled = false;
std::atomic<DWORD> lastInterrupt{CTRL_C_EVENT};

// Runs on a thread the system makes for the event. Returning TRUE keeps the
// program alive; the handler decides how it ends.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  lastInterrupt.store(event);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> guard(interruptLock);
    handler = interruptHandler;
  }
  if (handler) handler();
  return TRUE;
}

}  // namespace

void SetInterruptHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(interruptLock);
  interruptHandler = std::move(handler);
  if (handlerInstalled) return;
  handlerInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

std::string InterruptName() {
  switch (lastInterrupt.load()) {
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console closing";
    default: return "Ctrl-C";
  }
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void ReturnLargeBlocksToTheSystem() {
  // The Windows heap hands blocks this large to VirtualAlloc and back already.
}

}  // namespace platform
