/*
 * Implements the time zones and the conversions between device time stamps, `DateTime` and
 * date-time text. Each `TimeZone` wraps an `Impl` that answers offset and abbreviation queries
 * from one of three sources: a database zone, the C library's current TZ rule, or plain UTC.
 * `try_zone` decides which source a name gets. `local_zone` caches the zones it builds behind a
 * mutex. The text parser turns text into a wall-clock reading and either applies an explicit
 * offset or hands the reading to the local zone's `to_utc`.
 */
#include "firmware_api/sensor/time_util.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

namespace {

// A POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3") read by the C library itself,
// which holds exactly that rule in TZ.
struct CLibraryRule {};

}  // namespace

struct TimeZone::Impl {
  std::string name;
  std::variant<std::monostate, const date::time_zone*, CLibraryRule> rules;

  // Sub-second parts are floored away first, because the database and `localtime_r` both work in
  // whole seconds.
  std::pair<std::chrono::seconds, std::string> info(UtcTime at) const {
    const auto s = date::floor<std::chrono::seconds>(at);
    if (const auto* zone = std::get_if<const date::time_zone*>(&rules)) {
      const auto i = (*zone)->get_info(s);
      return {i.offset, i.abbrev};
    }
    // `tm_gmtoff` and `tm_zone` are the BSD/glibc fields of `std::tm` that carry the offset and
    // abbreviation `localtime_r` applied under the current TZ.
    if (std::holds_alternative<CLibraryRule>(rules)) {
      const std::time_t t = static_cast<std::time_t>(s.time_since_epoch().count());
      std::tm tm{};
      if (::localtime_r(&t, &tm)) return {std::chrono::seconds(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
    }
    // The `monostate` zone, and a failed `localtime_r`, both end here as offset 0 named "UTC".
    return {std::chrono::seconds(0), "UTC"};
  }
};

TimeZone::TimeZone(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TimeZone::~TimeZone() = default;

const std::string& TimeZone::name() const { return impl_->name; }

std::chrono::seconds TimeZone::utc_offset(UtcTime at) const { return impl_->info(at).first; }

std::string TimeZone::abbreviation(UtcTime at) const { return impl_->info(at).second; }

// Worked examples for Europe/Berlin. For the skipped reading 2024-03-31 02:30, before is +1 h and
// after is +2 h. The candidate 01:30 UTC has offset +2 h and 00:30 UTC has +1 h, so neither
// candidate is valid and the function returns 01:30 UTC. For the repeated reading 2024-10-27
// 02:30, both 00:30 UTC (+2 h) and 01:30 UTC (+1 h) are valid, so it returns the minimum.
UtcTime TimeZone::to_utc(LocalTime local) const {
  // The offsets a day before and after the reading: a reading near one
  // change of offset is valid under one or both of them, or (in a skipped
  // hour) under neither.
  const auto wall = UtcTime{local.time_since_epoch()};
  const auto before = utc_offset(wall - std::chrono::days(1));
  const auto after = utc_offset(wall + std::chrono::days(1));
  const auto with_before = wall - before;
  const auto with_after = wall - after;
  const bool before_valid = utc_offset(with_before) == before;
  const bool after_valid = utc_offset(with_after) == after;
  if (before_valid && after_valid) return std::min(with_before, with_after);
  if (after_valid) return with_after;
  return with_before;
}

namespace {

// Every zone is handed out as `shared_ptr<const TimeZone>`, so callers can share it but never
// change its `Impl`.
std::shared_ptr<const TimeZone> make_zone(std::string name, decltype(TimeZone::Impl::rules) rules) {
  auto impl = std::make_unique<TimeZone::Impl>();
  impl->name = std::move(name);
  impl->rules = rules;
  return std::make_shared<const TimeZone>(std::move(impl));
}

// "std offset [dst [offset] [,rule]]": a name of three or more letters (or
// <...>) followed by a signed hour.
bool posix_rule(std::string_view text) {
  // For example, "CET-1CEST,M3.5.0,M10.5.0/3" stops at 3 after "CET", skips '-', and finds the
  // digit '1', so it is a rule. "Europe/Berlin" stops at '/' after six letters and has no digit
  // there, so it is not. A "<...>" name is accepted at any length.
  std::size_t at = 0;
  if (at < text.size() && text[at] == '<') {
    at = text.find('>');
    if (at == std::string_view::npos) return false;
    ++at;
  } else {
    while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    if (at < 3) return false;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

// Null means the text names no zone this code can build; `find_zone` turns that into a ValueError,
// while `local_zone` turns it into UTC.
std::optional<std::shared_ptr<const TimeZone>> try_zone(std::string_view text) {
  std::string name(text);
  // The leading ':' is dropped first, so ":UTC" and an empty name both reach the UTC shortcut.
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  if (name.empty() || name == "UTC" || name == "Etc/UTC") return utc_zone();
  // A path into the zone database names the zone below it.
  for (std::string_view root : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"}) {
    if (name.starts_with(root)) {
      name.erase(0, root.size());
      break;
    }
  }
  // `locate_zone` throws for a name missing from the database, which passes control on to the
  // POSIX check below.
  try {
    return make_zone(name, date::locate_zone(name));
  } catch (const std::exception&) {
  }
  // A POSIX rule is left to the C library, but only while it is the TZ the
  // library holds.
  const char* tz = std::getenv("TZ");
  // The comparison uses the caller's original text, so a rule that differs from TZ, even by a
  // leading ':', is rejected rather than evaluated under a different TZ.
  if (tz && text == tz && posix_rule(text)) return make_zone(std::string(text), CLibraryRule{});
  return std::nullopt;
}

// If the system zone cannot be determined, `current_zone` throws and the machine is treated as
// UTC.
std::shared_ptr<const TimeZone> system_zone() {
  try {
    const auto* zone = date::current_zone();
    return make_zone(std::string(zone->name()), zone);
  } catch (const std::exception&) {
    return utc_zone();
  }
}

}  // namespace

std::shared_ptr<const TimeZone> utc_zone() {
  static const auto zone = make_zone("UTC", std::monostate{});
  return zone;
}

std::shared_ptr<const TimeZone> find_zone(std::string_view name) {
  if (auto zone = try_zone(name)) return *zone;
  throw ValueError(fmt::format("unknown time zone: {}", name));
}

std::shared_ptr<const TimeZone> local_zone() {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const TimeZone>> by_tz;
  static std::shared_ptr<const TimeZone> system;
  // TZ is read on every call. Only the zone built for each distinct TZ text is cached.
  const char* tz = std::getenv("TZ");
  std::lock_guard lock(mutex);
  if (!tz) {
    // The system zone is built once per process, so later changes to the system setting are not
    // picked up.
    if (!system) system = system_zone();
    return system;
  }
  // An empty TZ also lands here; `try_zone` maps it to UTC.
  auto& zone = by_tz[tz];
  // The C library falls back to UTC for a TZ it cannot read.
  if (!zone) zone = try_zone(tz).value_or(utc_zone());
  return zone;
}

std::string DateTime::isoformat() const {
  const auto offset = utc_offset();
  const auto wall = local();
  // `floor`, unlike truncation, keeps days and time of day correct for readings before the epoch.
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<Microseconds> time{wall - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) out += fmt::format(".{:06}", time.subseconds().count());
  // An offset of -19800 s gives -330 minutes, which is written as "-05:30".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

std::optional<DateTime> int64_timestamp_to_datetime(std::int64_t timestamp, bool utc) {
  // Zero is a valid time stamp, the epoch itself. Only negative values mean "no time".
  if (timestamp < 0) return std::nullopt;
  return DateTime{EPOCH_UTC + Microseconds(timestamp), utc ? utc_zone() : local_zone()};
}

std::int64_t datetime_to_int64_timestamp(const std::optional<DateTime>& value) {
  if (!value) return -1;
  return (value->utc - EPOCH_UTC).count();
}

std::int64_t datetime_to_int64_timestamp(std::nullopt_t) { return -1; }

std::int64_t datetime_to_int64_timestamp(LocalTime value) {
  // The wall-clock reading is resolved under the local zone as it is at the moment of the call,
  // including its rules for repeated and skipped readings.
  return (local_zone()->to_utc(value) - EPOCH_UTC).count();
}

namespace {

// A small reader over date-time text.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_blanks() {
    while (!done() && std::isspace(static_cast<unsigned char>(peek()))) ++at_;
  }
  // Exactly `digits` decimal digits.
  std::optional<int> number(int digits) {
    // The method fails without consuming anything when too few characters remain, so "7" never
    // satisfies `number(2)`.
    if (at_ + static_cast<std::size_t>(digits) > text_.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text_[at_ + static_cast<std::size_t>(i)];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += static_cast<std::size_t>(digits);
    return value;
  }
  // One or more digits of a fraction, as microseconds (truncated).
  std::optional<std::int64_t> fraction() {
    // Digits are scaled to microseconds: "25" becomes 250000, and "1234567" becomes 123456 with
    // the seventh digit consumed but dropped.
    std::int64_t micros = 0;
    int digits = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(peek()))) {
      if (digits < 6) micros = micros * 10 + (peek() - '0');
      ++digits;
      ++at_;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
    return micros;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Trace for "2024-03-31T02:30:15.25+0200": the date is 2024-03-31 and the time of day is 02:30:15
// plus 250000 µs. The offset is +120 minutes, taken from "02" followed by "00". The result is the
// wall reading minus 120 minutes, in microseconds.
std::int64_t datetime_to_int64_timestamp(std::string_view text) {
  // The lambda always throws; its return type only lets each check read as `return fail()`.
  const auto fail = [&]() -> std::int64_t { throw ValueError(fmt::format("Unknown string format: {}", text)); };
  TextReader r(text);
  r.skip_blanks();
  const auto year = r.number(4);
  if (!year) return fail();
  const char sep = r.peek();
  if (sep != '-' && sep != '/') return fail();
  // The separator found after the year must also follow the month, so "2024-03/31" is rejected.
  r.take(sep);
  const auto month = r.number(2);
  if (!month || !r.take(sep)) return fail();
  const auto day = r.number(2);
  if (!day) return fail();
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // `ok()` rejects impossible dates such as 2023-02-29 or month 13.
  if (!ymd.ok()) return fail();
  Microseconds time_of_day{0};
  if (r.take('T') || r.take(' ')) {
    r.skip_blanks();
    const auto hour = r.number(2);
    if (!hour || !r.take(':')) return fail();
    const auto minute = r.number(2);
    if (!minute) return fail();
    int second = 0;
    std::int64_t micros = 0;
    if (r.take(':')) {
      const auto s = r.number(2);
      if (!s) return fail();
      second = *s;
      if (r.take('.') || r.take(',')) {
        const auto f = r.fraction();
        if (!f) return fail();
        micros = *f;
      }
    }
    // Second 60 is rejected along with out-of-range hours and minutes, so leap-second text fails.
    if (*hour > 23 || *minute > 59 || second > 59) return fail();
    time_of_day = std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(second) +
                  Microseconds(micros);
  }
  r.skip_blanks();
  std::optional<std::chrono::minutes> offset;
  if (r.take('Z') || r.take_word("UTC") || r.take_word("GMT")) {
    offset = std::chrono::minutes(0);
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '-' ? -1 : 1;
    r.take(r.peek());
    const auto hours = r.number(2);
    if (!hours) return fail();
    int minutes = 0;
    if (r.take(':')) {
      const auto m = r.number(2);
      if (!m) return fail();
      minutes = *m;
    } else if (auto m = r.number(2)) {
      minutes = *m;
    }
    if (*hours > 23 || minutes > 59) return fail();
    offset = std::chrono::minutes(sign * (*hours * 60 + minutes));
  }
  r.skip_blanks();
  // Any leftover character, such as a second zone or stray text, makes the whole string fail.
  if (!r.done()) return fail();
  const LocalTime wall{std::chrono::local_days(ymd).time_since_epoch() + time_of_day};
  // Text without a zone is resolved through `to_utc` of the local zone.
  if (!offset) return datetime_to_int64_timestamp(wall);
  return (wall.time_since_epoch() - *offset).count();
}

std::int64_t datetime_to_int64_timestamp(const char* text) {
  // A null pointer is treated like a null date-time and gives -1.
  if (!text) return -1;
  return datetime_to_int64_timestamp(std::string_view(text));
}

}  // namespace quarnel_firmware_api
