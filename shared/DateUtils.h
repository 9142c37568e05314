// Local date-time conversions. Local time follows TZ (localtime_r / mktime).
#pragma once

#include <chrono>
#include <string>

namespace dateutils {

using TimePoint = std::chrono::system_clock::time_point;

// Days since 1899-12-30 00:00 local time, the fraction being the local time of day.
double ToDateTime(TimePoint t);
// A wall time that occurs twice (the autumn change) gives one of its two instants; a value that is
// not finite or lies beyond some thousands of years throws std::runtime_error.
TimePoint FromDateTime(double days);

// The local time of `t` with milliseconds and its UTC offset: 2024-03-12T10:15:30.123+01:00,
// ending in "Z" when the offset is zero.
std::string IsoLocalWithMs(TimePoint t);

// "yyyy-mm-dd hh:nn:ss" and "yyyymmdd" of the local time of `t`.
std::string LocalStamp(TimePoint t);
std::string LocalDayStamp(TimePoint t);

// The local broken-down time of `t` (localtime_r).
std::tm LocalTm(TimePoint t);
// Local midnight of the day of `t`, plus `minutes` (which may pass into the next day).
TimePoint LocalMidnightPlusMinutes(TimePoint t, int minutes);

}  // namespace dateutils
