/*
 * Builds, checks and converts readout states: `from_json` requires version 1, parses each record
 * through `record_from_json`, which enforces the exact key set and value types, and the
 * constructor then rejects negative numbers; `to_json` writes the same shape back, so the two
 * round-trip. Updates never touch the shared vector; they copy it, change one record and build a
 * new state, which runs the checks again.
 */
#include "firmware_api/sensor/readout_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {
namespace {

[[noreturn]] void schema_error(const std::string& detail) {
  throw ValueError("readout state does not match its schema: " + detail);
}

// Records built in code reach only this check, so it is the one guard against negative seqs or
// column numbers for states not read from JSON.
void check_record(const ReadoutRecord& r) {
  if (r.top < 0 || r.current < 0 || r.end < 0) schema_error("\"top\", \"current\" and \"end\" must be >= 0");
  if (r.columns) {
    for (auto n : r.columns->numbers)
      if (n < 0) schema_error("column numbers must be >= 0");
  }
}

// Accepts integers and floats with no fractional part: 7.0 gives 7, while 7.5 or a string fails as
// "must be a number", and -2 or -2.0 fails as "must be >= 0".
std::int64_t non_negative_integer(const Json& value, const char* key) {
  bool ok = value.is_number_unsigned() || value.is_number_integer();
  std::int64_t v = 0;
  if (ok) {
    v = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    ok = d == static_cast<double>(static_cast<std::int64_t>(d));
    v = static_cast<std::int64_t>(d);
  }
  if (!ok) schema_error(fmt::format("\"{}\" must be a number", key));
  if (v < 0) schema_error(fmt::format("\"{}\" must be >= 0", key));
  return v;
}

ReadoutRecord record_from_json(const Json& j) {
  if (!j.is_object()) schema_error("a state must be an object");
  // Every key must be present and no other key is allowed, so a record missing "columns" or
  // carrying an extra key is rejected even though "columns" itself may be null.
  static const std::vector<std::string> keys = {"sensor_id", "columns", "top", "current", "end"};
  for (const auto& key : keys)
    if (!j.contains(key)) schema_error(fmt::format("\"{}\" is required", key));
  for (const auto& item : j.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
      schema_error(fmt::format("\"{}\" is not allowed", item.key()));
  ReadoutRecord r;
  if (!j["sensor_id"].is_string()) schema_error("\"sensor_id\" must be a string");
  r.sensor_id = j["sensor_id"].get<std::string>();
  const auto& columns = j["columns"];
  if (!columns.is_null()) {
    // "columns" is either null or exactly two arrays, names then numbers, mirroring what
    // `record_to_json` writes.
    if (!columns.is_array() || columns.size() != 2 || !columns[0].is_array() || !columns[1].is_array())
      schema_error("\"columns\" must be null or [names, numbers]");
    PoolColumns pc;
    for (const auto& name : columns[0]) {
      if (!name.is_string()) schema_error("column names must be strings");
      pc.names.push_back(name.get<std::string>());
    }
    for (const auto& number : columns[1]) pc.numbers.push_back(non_negative_integer(number, "columns"));
    r.columns = std::move(pc);
  }
  r.top = non_negative_integer(j["top"], "top");
  r.current = non_negative_integer(j["current"], "current");
  r.end = non_negative_integer(j["end"], "end");
  return r;
}

Json record_to_json(const ReadoutRecord& r) {
  Json columns = nullptr;
  // A record without pool columns is written as null, which `record_from_json` reads back as no
  // columns.
  if (r.columns) columns = Json::array({Json(r.columns->names), Json(r.columns->numbers)});
  return Json{{"sensor_id", r.sensor_id}, {"columns", columns}, {"top", r.top}, {"current", r.current}, {"end", r.end}};
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadoutState

ReadoutState::ReadoutState(std::vector<ReadoutRecord> records) {
  for (const auto& r : records) check_record(r);
  records_ = std::make_shared<const std::vector<ReadoutRecord>>(std::move(records));
}

ReadoutState ReadoutState::from_json(const Json& json) {
  // The version is checked before anything else, so an unknown version gives "version not
  // supported" rather than a schema error.
  if (!json.is_object() || !json.contains("version") || json["version"] != 1) throw ValueError("version not supported");
  if (!json.contains("states") || !json["states"].is_array()) schema_error("\"states\" must be an array");
  std::vector<ReadoutRecord> records;
  for (const auto& j : json["states"]) records.push_back(record_from_json(j));
  return ReadoutState(std::move(records));
}

ReadoutState ReadoutState::from_json_text(std::string_view text) { return from_json(parse_json(text)); }

Json ReadoutState::to_json() const {
  Json states = Json::array();
  for (const auto& r : *records_) states.push_back(record_to_json(r));
  return Json{{"version", 1}, {"states", std::move(states)}};
}

// `at` throws std::out_of_range for a bad index, and a negative `current` is rejected as a schema
// error by the rebuilt state's constructor.
ReadoutState ReadoutState::update_state(std::size_t index, std::int64_t current) const {
  auto records = *records_;
  records.at(index).current = current;
  return ReadoutState(std::move(records));
}

// Moving `current` to `end` makes this record count as finished in `done`, because that test is
// current <= end.
ReadoutState ReadoutState::discard_remaining(std::size_t index) const {
  const auto& r = records_->at(index);
  return update_state(index, r.end);
}

bool ReadoutState::done() const {
  return std::all_of(records_->begin(), records_->end(), [](const auto& r) { return r.current <= r.end; });
}

// Example: top 100, end 40, current 70 gives (100 - 70) / 60 = 0.5. Records with top <= end are
// skipped, so they never lower the result below the starting 1.0, and an empty state yields 1.0.
double ReadoutState::progress() const {
  double least = 1.0;
  for (const auto& r : *records_) {
    const auto span = r.top - r.end;
    if (span <= 0) continue;
    const double p = std::clamp(static_cast<double>(r.top - r.current) / static_cast<double>(span), 0.0, 1.0);
    least = std::min(least, p);
  }
  return least;
}

}  // namespace quarnel_firmware_api
