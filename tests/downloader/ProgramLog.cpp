/*
 * Turns text the downloader wrote into lists of lines that a test can compare. LogMessages splits
 * the log through Lines, so blank lines are missing from its result too.
 */
#include "tests/downloader/ProgramLog.h"

#include <algorithm>

#include "tests/support/FileBytes.h"

namespace dltest {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a\n" the last round starts at 2, the size, finds an empty rest and drops it; start then
  // becomes 3 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> LogMessages(const std::string& localAppData, const std::string& programFile) {
  std::vector<std::string> out;
  for (const std::string& line :
       Lines(testsupport::ReadFileBytes(localAppData + "/Velmoran/Saved/logs/" + programFile + ".log"))) {
    // "[dd/mm/yyyy hh:nn:ss] message"
    const std::size_t close = line.find("] ");
    // A line without "] " is kept whole.
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace dltest
