// The program's log: one file per program under the local application-data
// folder ("Velmoran/Saved/logs/" + program file name + ".log"), one line per
// call: "[" + stamp + "] " + message + CR LF, flushed before returning.
// Callable from any thread; lines never interleave.
#pragma once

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

// "dd/mm/yyyy hh:nn:ss" with the locale's date and time separators.
std::string FormatLogStamp(double dateTime);

// Tests only: forget the open log so the next call opens it again.
void ResetLogForTesting();

}  // namespace engine
