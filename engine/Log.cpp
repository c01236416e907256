#include "engine/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/EngineState.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace engine {
namespace {

// One lock covers opening the file and every line written to it.
std::mutex logLock;
std::FILE* logFile = nullptr;
bool openAttempted = false;
std::string logPath;
std::string openError;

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
void openLog() {
  openAttempted = true;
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

void addToLog(const std::string& message) {
  std::lock_guard<std::mutex> lock(logLock);
  if (!openAttempted) openLog();
  if (!logFile) throw IOError(openError);
  const std::string line = "[" + FormatLogStamp(platform::NowAsDateTime()) + "] " + message + "\r\n";
  // One write per line (the stream's buffer holds it whole until the flush), so
  // the two programs appending to their logs never tear each other's lines.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), logFile) == line.size();
  const bool flushed = std::fflush(logFile) == 0;
  if (!written || !flushed) {
    const int err = errno;
    std::clearerr(logFile);
    throw IOError("Cannot write to the log file \"" + logPath + "\". " +
                  (err ? std::strerror(err) : "The write failed"));
  }
}

void ResetLogForTesting() {
  std::lock_guard<std::mutex> lock(logLock);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
  openAttempted = false;
  logPath.clear();
  openError.clear();
}

}  // namespace engine
