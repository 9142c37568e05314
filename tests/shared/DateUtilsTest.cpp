/*
 * Checks how dateutils turns UTC instants into local text and day counts, and back. Expected
 * instants are built from UTC parts by Utc, so they owe nothing to the code under test. The
 * conversions follow the process time zone, so a ScopedZone has to be alive while a zone-dependent
 * one runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "DateUtils.h"
#include "shared/ScopedZone.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// A UTC instant.
dateutils::TimePoint Utc(year_month_day day, hours h = 0h, minutes m = 0min, seconds s = 0s,
                         milliseconds ms = 0ms) {
  // The sum counts milliseconds; the cast brings it to the clock's own duration.
  return time_point_cast<system_clock::duration>(sys_days{day} + h + m + s + ms);
}

struct IsoCase {
  const char* zone;
  dateutils::TimePoint t;
  const char* expected;
};

TEST(DateUtils, IsoLocalWithMsCarriesTheZoneOffset) {
  // The date must move with the offset: 03:00 UTC on 1 January is 22:00 on 31 December in New
  // York. A zero offset in UTC is written as Z.
  const IsoCase cases[] = {
      {"Europe/Madrid", Utc(2024y / 3 / 12, 9h, 15min, 30s, 123ms), "2024-03-12T10:15:30.123+01:00"},
      {"Europe/Madrid", Utc(2024y / 7 / 1, 10h, 0min, 0s, 7ms), "2024-07-01T12:00:00.007+02:00"},
      {"UTC", Utc(2024y / 3 / 12, 9h, 15min, 30s, 999ms), "2024-03-12T09:15:30.999Z"},
      {"America/New_York", Utc(2024y / 1 / 1, 3h), "2023-12-31T22:00:00.000-05:00"},
      {"Asia/Kolkata", Utc(2024y / 3 / 12, 0h, 0min, 0s, 500ms), "2024-03-12T05:30:00.500+05:30"},
  };
  for (const auto& c : cases) {
    // Lives for one round, so TZ is restored before the next case sets its own.
    ScopedZone zone(c.zone);
    EXPECT_EQ(dateutils::IsoLocalWithMs(c.t), c.expected) << c.zone;
  }
}

TEST(DateUtils, StampsAreLocalWallTime) {
  ScopedZone zone("Europe/Madrid");
  auto t = Utc(2024y / 12 / 31, 23h, 5min, 9s, 900ms);  // already 2025 in Madrid
  EXPECT_EQ(dateutils::LocalStamp(t), "2025-01-01 00:05:09");
  EXPECT_EQ(dateutils::LocalDayStamp(t), "20250101");
  // tm_year counts from 1900, so 2025 is 125.
  EXPECT_EQ(dateutils::LocalTm(t).tm_year, 125);
}

struct MidnightCase {
  dateutils::TimePoint t;
  int minutes;
  dateutils::TimePoint expected;
  const char* what;
};

TEST(DateUtils, LocalMidnightPlusMinutesCountsWallTime) {
  ScopedZone zone("Europe/Madrid");
  // The minutes name a wall-clock time, not an elapsed span. On 31 March, 600 means 10:00 at
  // UTC+2, which is 08:00 UTC; adding 600 real minutes to midnight (23:00 UTC the day before)
  // would give 09:00 UTC.
  const MidnightCase cases[] = {
      {Utc(2024y / 3 / 12, 9h), 480, Utc(2024y / 3 / 12, 7h), "08:00 the same day"},
      {Utc(2024y / 3 / 12, 23h, 30min), 0, Utc(2024y / 3 / 12, 23h), "already the 13th locally"},
      {Utc(2024y / 3 / 12, 9h), 1500, Utc(2024y / 3 / 13, 0h), "past midnight: 01:00 the next day"},
      // 31 March 2024 lasts 23 hours in Madrid: 10:00 is 9 hours after its midnight.
      {Utc(2024y / 3 / 31, 12h), 600, Utc(2024y / 3 / 31, 8h), "spring-forward day"},
      // 27 October 2024 lasts 25 hours: 24:00 is the next local midnight.
      {Utc(2024y / 10 / 27, 12h), 1440, Utc(2024y / 10 / 27, 23h), "fall-back day"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dateutils::LocalMidnightPlusMinutes(c.t, c.minutes), c.expected) << c.what;
  }
}

struct SerialCase {
  const char* zone;
  dateutils::TimePoint t;
  double days;
};

TEST(DateUtils, DateTimeCountsLocalDaysSince18991230) {
  // The fraction is the local time of day: 10:15:30 is 36930 of 86400 seconds. Before day zero it
  // is added to the magnitude, so 06:00 on day -1 is -1.25, not -0.75.
  const SerialCase cases[] = {
      {"Europe/Madrid", Utc(2024y / 3 / 12, 9h, 15min, 30s), 45363.0 + 36930.0 / 86400.0},
      {"Europe/Madrid", Utc(2024y / 7 / 1, 10h), 45474.5},                      // summer time
      {"Europe/Madrid", Utc(2024y / 3 / 31, 1h, 30min), 45382.0 + 3.5 / 24.0},  // after the jump
      {"UTC", Utc(1899y / 12 / 30), 0.0},
      {"UTC", Utc(1899y / 12 / 29, 6h), -1.25},  // before day zero the fraction still runs forward
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_DOUBLE_EQ(dateutils::ToDateTime(c.t), c.days) << c.zone << " " << c.days;
    // Exact equality needs rounding in FromDateTime: doubles near 45000 are about 0.6 microseconds
    // of a day apart.
    EXPECT_EQ(dateutils::FromDateTime(c.days), c.t) << c.zone << " " << c.days;
  }
}

TEST(DateUtils, DateTimeRoundTripKeepsMilliseconds) {
  ScopedZone zone("Europe/Madrid");
  // (The repeated hour of the autumn change cannot round-trip: its two instants share one value.)
  for (auto t : {Utc(2024y / 10 / 27, 5h, 59min, 59s, 999ms), Utc(2030y / 1 / 1, 12h, 0min, 0s, 1ms),
                 Utc(2024y / 2 / 29, 22h, 59min, 59s, 999ms)}) {
    // The February case is 23:59:59.999 local time on the leap day, where an error of one
    // millisecond upwards would change the date.
    EXPECT_EQ(dateutils::FromDateTime(dateutils::ToDateTime(t)), t);
  }
}

TEST(DateUtils, FromDateTimeRefusesValuesThatAreNoDate) {
  // Neither value fits an integer tick count, and converting such a double is undefined behaviour,
  // so the refusal must come first.
  EXPECT_THROW(dateutils::FromDateTime(std::numeric_limits<double>::quiet_NaN()), std::runtime_error);
  EXPECT_THROW(dateutils::FromDateTime(1e300), std::runtime_error);
}

}  // namespace
