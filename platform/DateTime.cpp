// Day counts since 30 December 1899 <-> calendar dates; no operating-system calls.
#include "platform/DateTime.h"

#include <cmath>
#include <cstdint>

namespace platform {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// Days from 30 December 1899 to 1 January 1970.
constexpr std::int64_t kUnixEpochDay = 25569;

// Days since 1 January 1970 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

}  // namespace

double EncodeDateTime(const LocalTime& t) {
  const double day = static_cast<double>(
      DaysFromCivil(t.Year, static_cast<unsigned>(t.Month), static_cast<unsigned>(t.Day)) + kUnixEpochDay);
  const double ms = ((t.Hour * 60.0 + t.Minute) * 60.0 + t.Second) * 1000.0 + t.Millisecond;
  return day >= 0 ? day + ms / kMsPerDay : day - ms / kMsPerDay;
}

LocalTime DecodeDateTime(double dateTime) {
  std::int64_t day;
  std::int64_t ms;
  if (!std::isfinite(dateTime)) dateTime = 0;
  if (dateTime >= 0) {
    // Rounded to the millisecond first, so 0.99999999 of a second never shows as second 60.
    const std::int64_t total = std::llround(dateTime * kMsPerDay);
    day = total / kMsPerDay;
    ms = total % kMsPerDay;
  } else {
    // Before the epoch the time of day is the fraction's absolute value.
    const double whole = std::trunc(dateTime);
    day = static_cast<std::int64_t>(whole);
    ms = std::llround((whole - dateTime) * kMsPerDay);
    if (ms >= kMsPerDay) ms = kMsPerDay - 1;
  }
  LocalTime t{};
  CivilFromDays(day - kUnixEpochDay, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(ms / 3600000);
  t.Minute = static_cast<int>(ms / 60000 % 60);
  t.Second = static_cast<int>(ms / 1000 % 60);
  t.Millisecond = static_cast<int>(ms % 1000);
  return t;
}

}  // namespace platform
