// The program's log: one file per program under the local application-data
// folder ("Velmoran/Saved/logs/" + program file name + ".log"), one line per
// call: "[" + stamp + "] " + message + CR LF. Callable from any thread; lines
// never interleave and keep the order of the calls.
//
// By default every line is flushed before addToLog returns. The programs switch
// to buffered writing (SetLogBuffered): lines then reach the file together, at
// most once per interval (200 ms), written by a background writer when no later
// line comes, or at once by the line that brings 256 KiB together. The log is complete on disk at once on FlushLog, when the process
// ends through exit (returning from main included) and before any program is
// started through platform::TheShell(); a write that fails in the background is
// raised by the next addToLog.
//
// The program file name is argv[0]'s last part on Linux. On Windows argv[0] is
// whatever the player typed ("VelmoranLauncher" at a prompt, any case), so the
// log takes the name of the running program file itself
// ("VelmoranLauncher.exe.log") whenever argv[0] names that file; only a command
// line set to another program's name (a test standing in for a program) names
// the log after that program.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace engine {

// An I/O error of the log: raised when the log cannot be opened, written or
// flushed. After a failed open every later call raises as well.
class IOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void addToLog(const std::string& message);

// Writes every line not yet written; false when the log cannot be written.
// Never raises: it runs on error paths and at hand-offs.
bool FlushLog() noexcept;

// Buffered writing on or off (off writes what waits at once).
void SetLogBuffered(bool on, std::chrono::milliseconds maxDelay = std::chrono::milliseconds(200));

// The name the log is given before ".log": `commandName` is argv[0],
// `programFile` the running program file's path; `windowsRules` as on Windows
// (file names compared without case, ".exe" optional on the command line).
std::string LogProgramName(const std::string& commandName, const std::string& programFile, bool windowsRules);

// "dd/mm/yyyy hh:nn:ss" with the locale's date and time separators.
std::string FormatLogStamp(double dateTime);

// Tests only: write what waits, forget the open log so the next call opens it
// again, and go back to flushing every line.
void ResetLogForTesting();

}  // namespace engine
