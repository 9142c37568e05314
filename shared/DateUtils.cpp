/*
 * Converts between clock instants and local wall time through the C library. Reading an instant
 * goes through LocalTm, which splits it into calendar fields; building one goes through
 * FromLocalFields, where mktime applies the zone. Milliseconds travel beside the std::tm, which
 * has no field for them. Day counts are taken between calendar dates, so a day counts as 1 even
 * when a clock change makes it 23 or 25 hours long.
 */
#include "DateUtils.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace dateutils {

namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr long long kMsPerDay = 86'400'000;
// 1899-12-30, day zero of the day count.
constexpr sys_days kDayZero = sys_days{std::chrono::year{1899} / 12 / 30};

std::tm LocalTmOf(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) throw std::runtime_error("localtime_r failed");
  return tm;
}

// The whole seconds of `t` (rounded down) and the milliseconds after them.
std::time_t FloorSeconds(TimePoint t) {
  return static_cast<std::time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count());
}
int MillisecondsPart(TimePoint t) {
  // Flooring both keeps the result within 0 to 999 before 1970 too: 1 ms before the epoch is
  // second -1 plus 999 ms.
  auto ms = std::chrono::floor<milliseconds>(t) - std::chrono::floor<seconds>(t);
  return static_cast<int>(ms.count());
}

// mktime of a local wall time (DST worked out by the C library); normalises out-of-range fields.
TimePoint FromLocalFields(std::tm tm) {
  // A zero here would declare standard time, and summer wall times would come out shifted.
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t secs = std::mktime(&tm);
  // -1 is also the valid instant one second before the epoch, so errno, cleared above, tells the
  // two apart.
  if (secs == static_cast<std::time_t>(-1) && errno != 0) {
    throw std::runtime_error("local time out of range");
  }
  return std::chrono::system_clock::from_time_t(secs);
}

std::tm LocalFieldsOfDay(sys_days day) {
  std::chrono::year_month_day ymd{day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return tm;
}

}  // namespace

std::tm LocalTm(TimePoint t) { return LocalTmOf(FloorSeconds(t)); }

// 06:00 on 1899-12-31 gives 1.25, and 06:00 on 1899-12-29 gives -1.25, not -0.75.
double ToDateTime(TimePoint t) {
  std::tm tm = LocalTm(t);
  sys_days day{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  long long wholeDays = (day - kDayZero).count();
  long long msOfDay = (tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec) * 1000 + MillisecondsPart(t);
  double fraction = static_cast<double>(msOfDay) / kMsPerDay;
  // Before day zero the whole part counts back while the fraction still runs forward in the day.
  return wholeDays >= 0 ? static_cast<double>(wholeDays) + fraction
                        : static_cast<double>(wholeDays) - fraction;
}

TimePoint FromDateTime(double value) {
  // Must come before the cast to an integer, which is undefined for NaN or a value too large for
  // the type.
  if (!std::isfinite(value) || std::fabs(value) > 3'000'000.0) {
    throw std::runtime_error(fmt::format("date-time value {} out of range", value));
  }
  double whole = std::trunc(value);
  long long wholeDays = static_cast<long long>(whole);
  // The absolute value undoes the sign ToDateTime gives early dates: -1.25 is day -1 and
  // 21,600,000 ms, so 06:00 on 1899-12-29.
  long long msOfDay = std::llround(std::fabs(value - whole) * kMsPerDay);
  if (msOfDay >= kMsPerDay) {  // rounding reached the next midnight
    msOfDay -= kMsPerDay;
    wholeDays += 1;
  }
  std::tm tm = LocalFieldsOfDay(kDayZero + days{wholeDays});
  tm.tm_hour = static_cast<int>(msOfDay / 3'600'000);
  tm.tm_min = static_cast<int>(msOfDay / 60'000 % 60);
  tm.tm_sec = static_cast<int>(msOfDay / 1000 % 60);
  return FromLocalFields(tm) + milliseconds{msOfDay % 1000};
}

std::string IsoLocalWithMs(TimePoint t) {
  std::tm tm = LocalTm(t);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 MillisecondsPart(t));
  long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) return text + "Z";
  char sign = offsetMinutes < 0 ? '-' : '+';
  // The sign is split off first because / and % keep it: -210 minutes must print as "-03:30".
  long magnitude = std::labs(offsetMinutes);
  return text + fmt::format("{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60);
}

std::string LocalStamp(TimePoint t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalDayStamp(TimePoint t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TimePoint LocalMidnightPlusMinutes(TimePoint t, int minutes) {
  std::tm tm = LocalTm(t);
  std::tm wall{};
  wall.tm_year = tm.tm_year;
  wall.tm_mon = tm.tm_mon;
  wall.tm_mday = tm.tm_mday;
  // The minutes count on the wall clock, so 480 means 08:00 even when the clocks changed during
  // the night; 1500 is 01:00 the next day.
  wall.tm_min = minutes;  // mktime carries whole hours and days over
  return FromLocalFields(wall);
}

}  // namespace dateutils
