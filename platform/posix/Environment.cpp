// Environment, regional settings and the local clock on POSIX systems.
#include "platform/Environment.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {
namespace {

std::string nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return std::string();  // the root: callers append "/Velmoran/..."
  return path;
}

// The separator a strftime format puts between its fields: the first ASCII
// punctuation character outside a conversion; the composite conversions stand
// for their own separators. Formats without one keep the fallback.
char separatorOf(const char* format, char fallback) {
  if (!format) return fallback;
  for (const char* p = format; *p; ++p) {
    if (*p == '%') {
      ++p;
      while (*p && std::strchr("EO_-0^#", *p)) ++p;
      while (*p >= '0' && *p <= '9') ++p;
      switch (*p) {
        case 'D': return '/';
        case 'T':
        case 'R':
        case 'r': return ':';
        case 'F': return '-';
        case '\0': return fallback;
        default: continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80 && std::ispunct(c)) return static_cast<char>(c);
  }
  return fallback;
}

// One category of the user's environment (LC_ALL, then LC_<category>, then LANG),
// read without touching the process's global locale.
template <typename Read>
void withUserLocale(int categoryMask, Read read) {
  locale_t locale = newlocale(categoryMask, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return;  // unknown locale name: keep the defaults
  read(locale);
  freelocale(locale);
}

LocaleSeparators readUserLocale() {
  LocaleSeparators result;
  withUserLocale(LC_TIME_MASK, [&](locale_t locale) {
    result.Date = separatorOf(nl_langinfo_l(D_FMT, locale), result.Date);
    result.Time = separatorOf(nl_langinfo_l(T_FMT, locale), result.Time);
  });
  withUserLocale(LC_NUMERIC_MASK, [&](locale_t locale) {
    const char* radix = nl_langinfo_l(RADIXCHAR, locale);
    // A multi-byte separator cannot be one 8-bit character: keep ".".
    if (radix && radix[0] && !radix[1] && static_cast<unsigned char>(radix[0]) < 0x80) result.Decimal = radix[0];
  });
  return result;
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LocalAppDataFolder() {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    std::string value = nonEmptyVariable(name);
    if (!value.empty()) return withoutTrailingSeparators(value);
  }
  std::string home = nonEmptyVariable("HOME");
  if (!home.empty()) return withoutTrailingSeparators(home) + "/.local/share";
  return std::string();
}

const LocaleSeparators& UserLocale() {
  static const LocaleSeparators separators = readUserLocale();
  return separators;
}

double NowAsDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  LocalTime t{};
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second stays within the minute
  t.Millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return EncodeDateTime(t);
}

void ShowSystemMessage(const std::string& title, const std::string& text, bool) {
  const std::string line = title + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The signal handler only writes a byte into this pipe; a thread of its own
// reads it and runs the handler, where locks and window messages are allowed.
int interruptPipe[2] = {-1, -1};
std::mutex interruptLock;
std::function<void()> interruptHandler;
std::atomic<int> lastInterrupt{SIGINT};

void onSignal(int sig) {
  const int saved = errno;
  // The signal's number travels through the pipe: the watcher records it.
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(interruptPipe[1], &byte, 1);
  errno = saved;
}

void interruptWatcher() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(interruptPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lastInterrupt.store(static_cast<unsigned char>(byte));
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> guard(interruptLock);
      handler = interruptHandler;
    }
    if (handler) handler();
  }
}

}  // namespace

void SetInterruptHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(interruptLock);
  interruptHandler = std::move(handler);
  if (interruptPipe[0] >= 0) return;
  if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return;
  std::thread(interruptWatcher).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Restarted: the rest of the program never sees a call fail with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

std::string InterruptName() { return lastInterrupt.load() == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

int TerminalColumns() {
  if (!::isatty(STDOUT_FILENO)) return 0;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

void ReturnLargeBlocksToTheSystem() {
#ifdef __GLIBC__
  // Setting the threshold also turns glibc's own raising of it off.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace platform
