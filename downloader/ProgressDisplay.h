// The arithmetic behind the downloader's progress texts, shared by the window
// (ProgressDisplay.cpp) and its tests.
#pragma once

#include <cstdint>
#include <string>

namespace downloader {

// Rounds to the nearest integer, exact halves to the even neighbour (2.5 -> 2,
// 13.5 -> 14). Values beyond the 64-bit range are clamped to it.
std::int64_t RoundHalfEven(double value);

// The time left as the status line shows it: "45sec.", "15min.", "1.40hour"
// (hours to one tenth with two decimals and `decimalSeparator`). Minutes > 0.
std::string EstimateText(double minutes, char decimalSeparator);

// The caption of the speed graph's scale: the rate its tallest bar stands for,
// "Graph top: 3.9 MB/s" (one decimal; KB/s below 1 MB/s); "" for no rate.
std::string ScaleText(double bytesPerSecond, char decimalSeparator);

// "Downloaded 10M of 100M." followed by " Est. download in: " + estimate when
// the estimate is not empty, and a full stop unless the estimate ends in one.
std::string ProgressText(std::int64_t totalDone, std::int64_t totalSize, const std::string& estimate);

// " Reused 12 MB from your installed files." (whole MB, rounded down) after
// the progress text while chunked transfers take bytes from the player's
// files; "" below one MB.
std::string ReusedText(std::int64_t reusedBytes);

// The line that ends a run stopped by an interrupt (`by`: "Ctrl-C", "SIGTERM"):
// where it stopped and what the next start does. `files` is 0 while the list of
// files is still being fetched.
std::string InterruptedText(std::int64_t totalDone, std::int64_t totalSize, int installed, int files,
                            const std::string& by = "Ctrl-C");

}  // namespace downloader
