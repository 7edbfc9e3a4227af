// Device time stamps and the zone-aware date-times they become.
//
// A device time stamp is a signed 64-bit count of microseconds since
// 1970-01-01 00:00:00 UTC (`EPOCH_UTC`); a negative one means "no time".
// `int64_timestamp_to_datetime` turns one into a `DateTime` in UTC or in the
// machine's local zone, `datetime_to_int64_timestamp` goes back (also from
// date-time text).
//
// The local zone is the one the C library uses: the TZ variable when it is
// set (a zone name such as "Europe/Berlin", optionally with a leading ':' or
// as a path below the zone database, or a POSIX rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3"; empty or unknown means UTC), else the
// system's setting (/etc/localtime). Zone rules come from the system's zone
// database, so daylight-saving changes inside one series are honoured. A
// POSIX rule in TZ is evaluated by the C library itself (localtime_r), so
// such a zone follows whatever TZ holds when it is used.
//
// Threads: every function may be called from any thread. `local_zone()`
// reads TZ on each call and keeps the zones it has built; changing TZ while
// other threads call it is as unsafe as it is for the C library. A
// `TimeZone` is immutable and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel_firmware_api {

using Microseconds = std::chrono::microseconds;
// A point in UTC, microseconds since the epoch.
using UtcTime = std::chrono::sys_time<Microseconds>;
// A wall-clock reading without zone.
using LocalTime = std::chrono::local_time<Microseconds>;

inline constexpr UtcTime EPOCH_UTC{};

// One time zone's rules: offsets from UTC over time.
class TimeZone {
 public:
  struct Impl;
  explicit TimeZone(std::unique_ptr<Impl> impl);
  ~TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

  // "UTC", "Europe/Berlin" or the POSIX rule text.
  const std::string& name() const;
  // Local time minus UTC at that instant.
  std::chrono::seconds utc_offset(UtcTime at) const;
  // The zone's abbreviation at that instant ("CET", "CEST", "UTC").
  std::string abbreviation(UtcTime at) const;
  // The instant a wall-clock reading names. A reading that occurs twice (the
  // hour after clocks go back) is taken as the earlier instant; one that
  // never occurs (the hour skipped when clocks go forward) is read with the
  // offset in force before the change.
  UtcTime to_utc(LocalTime local) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The zone of the C library's local time, see above.
std::shared_ptr<const TimeZone> local_zone();
std::shared_ptr<const TimeZone> utc_zone();
// A zone from the database by name (or the POSIX rule TZ holds now);
// ValueError "unknown time zone: %s" otherwise.
std::shared_ptr<const TimeZone> find_zone(std::string_view name);

// A zone-aware date-time: an instant and the zone it is expressed in.
struct DateTime {
  UtcTime utc;
  std::shared_ptr<const TimeZone> zone;

  std::chrono::seconds utc_offset() const { return zone->utc_offset(utc); }
  LocalTime local() const { return LocalTime{utc.time_since_epoch() + utc_offset()}; }
  // "2024-03-31 03:00:00.500000+02:00" (the fraction only when not zero).
  std::string isoformat() const;
  // The same instant in another zone.
  DateTime in(std::shared_ptr<const TimeZone> other) const { return {utc, std::move(other)}; }
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.utc == b.utc; }
};

// For `timestamp` >= 0: EPOCH_UTC plus that many microseconds, in UTC when
// `utc` is set, else in the local zone. Null for a negative time stamp.
std::optional<DateTime> int64_timestamp_to_datetime(std::int64_t timestamp, bool utc = false);

// Null gives -1; a date-time gives its microseconds since EPOCH_UTC, exact.
std::int64_t datetime_to_int64_timestamp(const std::optional<DateTime>& value);
std::int64_t datetime_to_int64_timestamp(std::nullopt_t);
// A wall-clock reading is taken as local time.
std::int64_t datetime_to_int64_timestamp(LocalTime value);
// Date-time text: "2024-03-31", "2024-03-31 02:30", "2024-03-31T02:30:15.25",
// each optionally followed by a zone ("Z", "UTC", "GMT", "+02:00", "+0200",
// "-05"); "/" may separate the date's fields. Text without a zone is local
// time. ValueError "Unknown string format: %s" for anything else.
std::int64_t datetime_to_int64_timestamp(std::string_view text);
std::int64_t datetime_to_int64_timestamp(const char* text);

}  // namespace quarnel_firmware_api
