// Reading back what the downloader wrote: its log as messages, and text as lines.
#pragma once

#include <string>
#include <vector>

namespace dltest {

// Splits on "\n", dropping "\r" at line ends and empty lines.
std::vector<std::string> Lines(const std::string& text);

// The log of a program run with LOCALAPPDATA=`localAppData`, as lines without their stamps.
std::vector<std::string> LogMessages(const std::string& localAppData, const std::string& programFile);

bool Contains(const std::vector<std::string>& lines, const std::string& line);

}  // namespace dltest
