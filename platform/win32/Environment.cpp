// Environment, regional settings and local clock on Win32 (8-bit ANSI functions).
#include "platform/win32/WinApi.h"

#include "platform/Environment.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Days from 1 January of year 0 of the proleptic Gregorian calendar scheme used by
// the civil-from-days algorithm; only differences of it are used.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe);
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

const std::int64_t kEpoch = daysFromCivil(1899, 12, 30);
constexpr std::int64_t kMsPerDay = 86400000;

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
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::int64_t days = daysFromCivil(t.wYear, t.wMonth, t.wDay) - kEpoch;
  const std::int64_t ms = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

LocalTime DecodeDateTime(double dateTime) {
  if (!std::isfinite(dateTime)) dateTime = 0;
  std::int64_t days, ms;
  if (dateTime >= 0) {
    // Rounded to the millisecond first, so 0.99999999 of a second never shows as second 60.
    const std::int64_t total = std::llround(dateTime * static_cast<double>(kMsPerDay));
    days = total / kMsPerDay;
    ms = total % kMsPerDay;
  } else {
    // Before the epoch the whole part counts the days back and the fraction's
    // absolute value is the time of day (the framework's convention).
    const double whole = std::trunc(dateTime);
    days = static_cast<std::int64_t>(whole);
    ms = std::llround((whole - dateTime) * static_cast<double>(kMsPerDay));
    if (ms >= kMsPerDay) ms = kMsPerDay - 1;
  }
  LocalTime t{};
  civilFromDays(days + kEpoch, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(ms / 3600000);
  t.Minute = static_cast<int>(ms / 60000 % 60);
  t.Second = static_cast<int>(ms / 1000 % 60);
  t.Millisecond = static_cast<int>(ms % 1000);
  return t;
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

// Runs on a thread the system makes for the event. Returning TRUE keeps the
// program alive; the handler decides how it ends.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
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

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void ReturnLargeBlocksToTheSystem() {
  // The Windows heap hands blocks this large to VirtualAlloc and back already.
}

}  // namespace platform
