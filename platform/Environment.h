// Environment, locale and clock as the programs see them.
#pragma once

#include <optional>
#include <string>

namespace platform {

std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The per-user local application-data folder ("LOCALAPPDATA" on Windows;
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share on Linux), without a
// trailing separator; empty when nothing is set (paths then start at the root).
std::string LocalAppDataFolder();

// The user's regional settings, read once.
struct LocaleSeparators {
  char Date = '/';
  char Time = ':';
  char Decimal = '.';
};
const LocaleSeparators& UserLocale();

// Local date and time as a day count since 30 December 1899, time of day as the fraction.
double NowAsDateTime();

// Local calendar time of a day count.
struct LocalTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
LocalTime DecodeDateTime(double dateTime);

}  // namespace platform
