// What the C++ benchmarks share: durations in seconds, locale-free numbers,
// medians, and the floor every check by file size pays (one size query per file).
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fixed-point text of a number, independent of the locale.
inline std::string Fixed(double value, int digits) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

inline void Say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The seconds of each of `rounds` passes that query the size of every path;
// empty when the paths hold no bytes at all (the build was not made).
inline std::vector<double> SizeQueryTimes(const std::vector<std::string>& paths, int rounds) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    std::uintmax_t total = 0;
    for (const std::string& p : paths) {
      std::error_code ec;
      total += std::filesystem::file_size(p, ec);
    }
    times.push_back(Seconds(Clock::now() - start));
    if (total == 0) return {};
  }
  return times;
}

}  // namespace bench
