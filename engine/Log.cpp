#include "engine/Log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "platform/Text.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

// One lock covers opening the file, the lines not yet written and every write.
// Never destroyed: the background writer and the exit handler use them until
// the process is gone.
std::mutex& logLock = *new std::mutex;
std::condition_variable& writerWake = *new std::condition_variable;
std::FILE* logFile = nullptr;
bool openAttempted = false;
std::string logPath;
std::string openError;

// Buffered mode: whole lines wait in `pending` and reach the file together, at
// most once per interval (the background writer takes what is left when the
// interval has passed). Off: every line is written and flushed before addToLog
// returns.
bool buffered = false;
std::chrono::milliseconds interval{200};
// Buffered lines beyond this are written by the line that brings them there.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
std::string& pending = *new std::string;
// Unset until the first write: the steady clock starts near the machine's
// start, so "long since the last write" cannot be judged from its zero.
std::optional<Clock::time_point> lastWrite;
bool writerStarted = false;
std::string backgroundError;  // a failed write of the background writer, raised by the next call

#ifdef _WIN32
const char kAppendMode[] = "ab";
#else
const char kAppendMode[] = "abe";  // close-on-exec: started programs do not inherit the log
#endif

void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

std::string programFileName() {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  return LogProgramName(ParamStr(0), platform::ProgramFilePath(), windows);
}

// The last part of a path written with either separator.
std::string lastPart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Opens the log, or records why it could not be opened. Called under logLock.
void flushAtExit() { FlushLog(); }

void openLog() {
  openAttempted = true;
  static const bool hooksSet = [] {
    // Whatever ends the process through exit, and any program started, finds the log complete.
    std::atexit(flushAtExit);
    platform::SetBeforeProgramStart(flushAtExit);
    return true;
  }();
  (void)hooksSet;
  std::string folder = platform::LocalAppDataFolder() + "/Velmoran/Saved/logs/";
  logPath = folder + programFileName() + ".log";
  platform::ForceDirectories(folder);
  logFile = std::fopen(logPath.c_str(), kAppendMode);
  if (!logFile) {
    const int err = errno;
    if (!platform::DirectoryExists(folder)) {
      openError = "Cannot create the log folder \"" + folder + "\" for \"" + logPath + "\". " + std::strerror(err);
    } else {
      openError = "Cannot open the log file \"" + logPath + "\". " + std::strerror(err);
    }
  }
}

}  // namespace

std::string LogProgramName(const std::string& commandName, const std::string& programFile, bool windowsRules) {
  const std::string typed = windowsRules ? lastPart(commandName)
                                         : platform::ExtractFileName(platform::ToNativePath(commandName));
  if (!windowsRules || programFile.empty()) return typed;
  const std::string own = lastPart(programFile);
  const std::string typedLower = platform::LowerCaseAscii(typed);
  const std::string ownLower = platform::LowerCaseAscii(own);
  if (typedLower == ownLower || typedLower + ".exe" == ownLower) return own;
  return typed;
}

std::string FormatLogStamp(double dateTime) {
  const platform::LocalTime t = platform::DecodeDateTime(dateTime);
  const platform::LocaleSeparators& locale = platform::UserLocale();
  std::string stamp;
  stamp.reserve(19);
  appendTwoDigits(stamp, t.Day);
  stamp += locale.Date;
  appendTwoDigits(stamp, t.Month);
  stamp += locale.Date;
  std::string year = std::to_string(t.Year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  stamp += year;
  stamp += ' ';
  appendTwoDigits(stamp, t.Hour);
  stamp += locale.Time;
  appendTwoDigits(stamp, t.Minute);
  stamp += locale.Time;
  appendTwoDigits(stamp, t.Second);
  return stamp;
}

namespace {

std::string writeError(int err) {
  return "Cannot write to the log file \"" + logPath + "\". " + (err ? std::strerror(err) : "The write failed");
}

// Writes the pending lines with one write and flushes them. Called under
// logLock. The lines are dropped either way: a log that cannot be written must
// not grow in memory. Returns the error text, "" on success.
std::string writePending() {
  lastWrite = Clock::now();
  if (pending.empty() || !logFile) return std::string();
  // One write for whole lines, so the two programs appending to their logs
  // never tear each other's lines.
  errno = 0;
  const bool written = std::fwrite(pending.data(), 1, pending.size(), logFile) == pending.size();
  const bool flushed = std::fflush(logFile) == 0;
  pending.clear();
  if (written && flushed) return std::string();
  const int err = errno;
  std::clearerr(logFile);
  return writeError(err);
}

// The background writer: writes what waits once the interval since the last
// write has passed. It never ends; the process ending takes it along.
void backgroundWriter() {
  std::unique_lock<std::mutex> lock(logLock);
  for (;;) {
    writerWake.wait(lock, [] { return !pending.empty(); });
    const Clock::time_point due = lastWrite ? *lastWrite + interval : Clock::now();
    if (Clock::now() < due) {
      writerWake.wait_until(lock, due);
      continue;
    }
    std::string error = writePending();
    if (!error.empty() && backgroundError.empty()) backgroundError = std::move(error);
  }
}

}  // namespace

void addToLog(const std::string& message) {
  std::lock_guard<std::mutex> lock(logLock);
  if (!openAttempted) openLog();
  if (!logFile) throw IOError(openError);
  const bool wasEmpty = pending.empty();
  pending += "[" + FormatLogStamp(platform::NowAsDateTime()) + "] " + message + "\r\n";
  if (!backgroundError.empty()) {
    std::string error = std::move(backgroundError);
    backgroundError.clear();
    writePending();
    throw IOError(error);
  }
  // A buffer that has grown large is written at once: thousands of short
  // files log faster than the interval, and the lines must not pile up.
  if (!buffered || !lastWrite || pending.size() >= kMaxPendingBytes || Clock::now() - *lastWrite >= interval) {
    const std::string error = writePending();
    if (!error.empty()) throw IOError(error);
    return;
  }
  if (!writerStarted) {
    writerStarted = true;
    std::thread(backgroundWriter).detach();
  }
  // Lines joining a waiting buffer need no wake-up: the writer already sleeps
  // until the interval is due and takes them along then.
  if (wasEmpty) writerWake.notify_one();
}

bool FlushLog() noexcept {
  try {
    std::lock_guard<std::mutex> lock(logLock);
    return writePending().empty() && backgroundError.empty();
  } catch (...) {
    return false;
  }
}

void SetLogBuffered(bool on, std::chrono::milliseconds maxDelay) {
  std::lock_guard<std::mutex> lock(logLock);
  buffered = on;
  interval = maxDelay;
  if (!on) {
    std::string error = writePending();
    (void)error;  // raised by no one: the caller switches modes, the next line reports trouble
  }
}

void ResetLogForTesting() {
  std::lock_guard<std::mutex> lock(logLock);
  writePending();
  lastWrite.reset();
  buffered = false;
  interval = std::chrono::milliseconds(200);
  backgroundError.clear();
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
  openAttempted = false;
  logPath.clear();
  openError.clear();
}

}  // namespace engine
