// Device time stamps <-> date-times, and the local zone as the C library sees
// it: TZ in its forms (zone name, ':' name, database path, POSIX rule, empty),
// daylight-saving changes, and the wall-clock readings around them.
#include "firmware_api/sensor/time_util.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "firmware_api/core/errors.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace qfa = quarnel_firmware_api;

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  // After changing TZ, tzset makes the C library read it again; the destructor restores the old
  // value and calls tzset once more, so later tests see the zone from before.
  explicit ScopedTz(const char* value) {
    if (value)
      env_.set("TZ", value);
    else
      env_.unset("TZ");
    ::tzset();
  }
  ~ScopedTz() {
    env_.restore();
    ::tzset();
  }

 private:
  velmora::test::ScopedEnv env_;
};

// 2024-03-31 01:00:00 UTC: central Europe moves from +01:00 to +02:00.
constexpr std::int64_t SPRING_2024_US = 1'711'846'800'000'000;
// 2024-10-27 01:00:00 UTC: back from +02:00 to +01:00.
constexpr std::int64_t AUTUMN_2024_US = 1'729'990'800'000'000;
// Device timestamps count microseconds.
constexpr std::int64_t SECOND = 1'000'000;

TEST(TimeUtil, TimestampsAndDateTimesConvertExactly) {
  ScopedTz tz("UTC");
  EXPECT_EQ(qfa::datetime_to_int64_timestamp("1970-01-01 00:00:01Z"), SECOND);
  EXPECT_EQ(qfa::datetime_to_int64_timestamp("1970-01-01T00:00:01+00:00"), SECOND);
  // A missing date-time and the timestamp -1 map onto each other.
  EXPECT_EQ(qfa::datetime_to_int64_timestamp(std::nullopt), -1);
  EXPECT_EQ(qfa::datetime_to_int64_timestamp(static_cast<const char*>(nullptr)), -1);
  EXPECT_FALSE(qfa::int64_timestamp_to_datetime(-1).has_value());

  // Far from the epoch, to the microsecond, both ways.
  const std::int64_t t = 4'102'444'799'999'999;  // 2099-12-31 23:59:59.999999 UTC
  // With true the date-time is given in UTC instead of the local zone.
  const auto dt = qfa::int64_timestamp_to_datetime(t, true);
  ASSERT_TRUE(dt.has_value());
  EXPECT_EQ(dt->isoformat(), "2099-12-31 23:59:59.999999+00:00");
  EXPECT_EQ(qfa::datetime_to_int64_timestamp(dt), t);
  EXPECT_EQ(qfa::datetime_to_int64_timestamp("2099-12-31 23:59:59.999999 UTC"), t);
  // At -01:30 the UTC instant is 90 minutes later; the half microsecond beyond t does not carry
  // into the next second.
  EXPECT_EQ(qfa::datetime_to_int64_timestamp("2099/12/31 23:59:59.9999995-01:30"), t + 90 * 60 * SECOND);
  EXPECT_EQ(qfa::int64_timestamp_to_datetime(0, true)->isoformat(), "1970-01-01 00:00:00+00:00");

  // Impossible months, days and hours, trailing text and a bare offset after a date are all
  // refused, each with the input quoted in the message.
  for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30", "2024-01-01 25:00", "2024-01-01 10:00 junk",
                          "2024-01-01+5"}) {
    try {
      qfa::datetime_to_int64_timestamp(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown string format: ") + bad);
    }
  }
}

TEST(TimeUtil, LocalZoneFollowsTzInEveryFormAcrossDaylightSavingChanges) {
  struct Case {
    const char* tz;
    const char* spring_before;
    const char* spring_after;
  } cases[] = {
      {"Europe/Berlin", "2024-03-31 01:59:59+01:00", "2024-03-31 03:00:00+02:00"},
      {":Europe/Berlin", "2024-03-31 01:59:59+01:00", "2024-03-31 03:00:00+02:00"},
      {"/usr/share/zoneinfo/Europe/Berlin", "2024-03-31 01:59:59+01:00", "2024-03-31 03:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31 01:59:59+01:00", "2024-03-31 03:00:00+02:00"},
      {"America/New_York", "2024-03-30 20:59:59-04:00", "2024-03-30 21:00:00-04:00"},
      {"", "2024-03-31 00:59:59+00:00", "2024-03-31 01:00:00+00:00"},
      {"No/Such_Zone", "2024-03-31 00:59:59+00:00", "2024-03-31 01:00:00+00:00"},
  };
  // An empty TZ and an unknown zone name both read as UTC here; every other form gives the same
  // change from +01:00 to +02:00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(qfa::int64_timestamp_to_datetime(SPRING_2024_US - SECOND)->isoformat(), c.spring_before);
    EXPECT_EQ(qfa::int64_timestamp_to_datetime(SPRING_2024_US)->isoformat(), c.spring_after);
    // The same instant as the C library expresses it.
    const std::time_t t = SPRING_2024_US / SECOND;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The offset from local_zone must match the C library's tm_gmtoff for the same instant.
    EXPECT_EQ(qfa::local_zone()->utc_offset(qfa::UtcTime(std::chrono::seconds(t))).count(), tm.tm_gmtoff);
  }
}

TEST(TimeUtil, WallClockReadingsAroundTheChangesAreTakenAsLocalTime) {
  for (const char* zone : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    EXPECT_EQ(qfa::datetime_to_int64_timestamp("2024-03-31 01:59:59"), SPRING_2024_US - SECOND);
    EXPECT_EQ(qfa::datetime_to_int64_timestamp("2024-03-31 03:00"), SPRING_2024_US);
    // The skipped hour is read with the offset before the change.
    EXPECT_EQ(qfa::datetime_to_int64_timestamp("2024-03-31 02:30"), SPRING_2024_US + 30 * 60 * SECOND);
    // The repeated hour is its first occurrence.
    EXPECT_EQ(qfa::datetime_to_int64_timestamp("2024-10-27 02:30"), AUTUMN_2024_US - 30 * 60 * SECOND);
    // An explicit +01:00 picks the second occurrence of the repeated hour, one hour after the
    // first.
    EXPECT_EQ(qfa::datetime_to_int64_timestamp("2024-10-27 02:30+01:00"), AUTUMN_2024_US + 30 * 60 * SECOND);
    const auto autumn = qfa::int64_timestamp_to_datetime(AUTUMN_2024_US);
    // At the instant of the change the clock reads 02:00 again, now at +01:00.
    EXPECT_EQ(autumn->isoformat(), "2024-10-27 02:00:00+01:00");
    EXPECT_EQ(autumn->zone->abbreviation(autumn->utc), "CET");
    EXPECT_EQ(qfa::int64_timestamp_to_datetime(AUTUMN_2024_US, true)->isoformat(), "2024-10-27 01:00:00+00:00");
  }
}

TEST(TimeUtil, FindZoneNamesDatabaseZonesAndRefusesOthers) {
  // 330 minutes is an offset of five and a half hours.
  EXPECT_EQ(qfa::find_zone("Asia/Kolkata")->utc_offset(qfa::UtcTime{}), std::chrono::minutes(330));
  EXPECT_THROW(qfa::find_zone("Not/A_Zone"), qfa::ValueError);
}

}  // namespace
