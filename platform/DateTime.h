// Day counts <-> calendar dates, with no operating-system call: the programs
// keep a moment as the number of days since 30 December 1899 with the time of
// day as the fraction (the form the logs and the manifest's "?rnd=" value
// print). Each system's clock (NowAsDateTime in platform/Environment.h) gives
// its local date and time to EncodeDateTime.
//
// Before that epoch the whole part counts the days back and the fraction's
// absolute value is the time of day. Every function may be called from any thread.
#pragma once

namespace platform {

// Local calendar time of a day count.
struct LocalTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

// The day count of a calendar time (proleptic Gregorian calendar).
double EncodeDateTime(const LocalTime& time);
// Its inverse, rounded to the millisecond; a value that is not finite reads as 0.
LocalTime DecodeDateTime(double dateTime);

}  // namespace platform
