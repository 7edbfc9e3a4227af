/*
 * Implements the live monitor. `reading_from` turns a scanned device's latest advertisement into a
 * `MonitorReading`. `Monitor::add` files each reading under its address, then updates the
 * one-per-second sparkline deque, the decimated `SessionHistory` and, through `evaluate`, the
 * alert state. For each side, `evaluate` keeps the start time of the current run beyond or inside
 * the threshold, and a firing flag that flips only once the opposite run has lasted `hold_s`. The
 * remaining functions format readings and alerts for a terminal, CSV and JSON.
 */
#include "device_gui/ops/monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "firmware_api/ble/bgapi_client.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

MonitorReading reading_from(const NimbaDevice& device, double time_s, std::string dongle) {
  MonitorReading r;
  r.time_s = time_s;
  r.address = device.address();
  r.name = device.name().value_or("");
  const auto& adv = device.adv_data();
  r.state = adv.status.value_or(DeviceStatus::UNKNOWN);
  r.core_temp = adv.core_temp;
  r.quality = adv.quality.value_or(0);
  // RSSI is filled only when the underlying device is a BlueGiga BLE device. A missing quality
  // becomes 0, which makes the reading unusable.
  if (auto bg = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(device.device())) r.rssi = bg->ad_data().rssi;
  r.dongle = std::move(dongle);
  return r;
}

std::string alert_text(const AlertChange& change, const AlertThresholds& thresholds) {
  const bool above = change.side == AlertSide::Above;
  const double limit = above ? thresholds.above_c : thresholds.below_c;
  if (change.fired) {
    return fmt::format("Alert: {} ({}) {} {:.1f} °C: {:.2f} °C", display_name(change.name), change.address,
                       above ? "above" : "below", limit, change.core_temp);
  }
  // A cleared alert names the opposite side, so an Above alert reads "back below".
  return fmt::format("Alert cleared: {} ({}) back {} {:.1f} °C: {:.2f} °C", display_name(change.name), change.address,
                     above ? "below" : "above", limit, change.core_temp);
}

// At least 2 points, so halving a full history always keeps a point and frees room. The
// reservation is capped at 256 so a large limit does not allocate up front.
SessionHistory::SessionHistory(std::size_t max_points) : max_points_(std::max<std::size_t>(max_points, 2)) {
  points_.reserve(std::min<std::size_t>(max_points_, 256));
}

void SessionHistory::add(TemperaturePoint point) {
  // `skipped_` counts calls since the last kept point. With stride 1 every point is kept; with
  // stride 2, every second one.
  if (++skipped_ < stride_) return;
  skipped_ = 0;
  // When full, indices 0, 2, 4, … are kept; for example, a limit of 4 leaves 2 points, then the
  // stride doubles and the current point is appended as the third.
  if (points_.size() == max_points_) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
    points_.resize(kept);
    stride_ *= 2;
  }
  points_.push_back(point);
}

// Clamped at 0, so a `now_s` earlier than the last reading never gives a negative age.
double MonitoredSensor::seconds_since_heard(double now_s) const { return std::max(0.0, now_s - last.time_s); }

Monitor::Monitor(AlertThresholds thresholds, std::size_t session_points)
    : thresholds_(thresholds), session_points_(session_points) {}

std::vector<AlertChange> Monitor::add(const MonitorReading& reading) {
  std::vector<AlertChange> changes;
  auto it = sensors_.find(reading.address);
  if (it == sensors_.end()) it = sensors_.emplace(reading.address, MonitoredSensor(session_points_)).first;
  else if (reading.time_s < it->second.last.time_s) return changes;
  auto& sensor = it->second;
  // `last` is updated even for an unusable reading, so the sensor counts as heard and its
  // quality-0 state is shown.
  sensor.last = reading;
  if (!reading.usable()) return changes;

  const TemperaturePoint point{reading.time_s, *reading.core_temp};
  // A reading in the same whole second replaces the last point; for example, 10.2 s then 10.8 s
  // keeps only 10.8 s.
  if (!sensor.recent.empty() && std::floor(sensor.recent.back().time_s) == std::floor(point.time_s)) {
    sensor.recent.back() = point;
  } else {
    sensor.recent.push_back(point);
  }
  // Trims relative to the newest point, dropping anything more than `SPARKLINE_SPAN_S` older.
  while (!sensor.recent.empty() && sensor.recent.front().time_s < point.time_s - SPARKLINE_SPAN_S) {
    sensor.recent.pop_front();
  }
  sensor.session.add(point);
  evaluate(sensor, reading, changes);
  return changes;
}

// Called only for usable readings, since it dereferences `core_temp`.
void Monitor::evaluate(MonitoredSensor& sensor, const MonitorReading& reading, std::vector<AlertChange>& changes) {
  const double t = reading.time_s;
  const double v = *reading.core_temp;
  // The run starts are reset but `firing_` is not, so an alert already firing keeps firing until a
  // fresh inside run lasts `hold_s`.
  if (sensor.last_usable_s_ && t - *sensor.last_usable_s_ >= STALE_AFTER_S) {
    // Nothing is known of the silence: runs start again from here.
    sensor.beyond_since_ = {};
    sensor.inside_since_ = {};
  }
  sensor.last_usable_s_ = t;
  for (const auto side : {AlertSide::Above, AlertSide::Below}) {
    const int i = static_cast<int>(side);
    // Strict comparisons: a value exactly at a threshold counts as inside.
    const bool beyond = side == AlertSide::Above ? v > thresholds_.above_c : v < thresholds_.below_c;
    if (beyond) {
      sensor.inside_since_[i].reset();
      if (!sensor.beyond_since_[i]) sensor.beyond_since_[i] = t;
    } else {
      sensor.beyond_since_[i].reset();
      if (!sensor.inside_since_[i]) sensor.inside_since_[i] = t;
    }
    // For example, with `above_c` 39 and `hold_s` 60, readings above 39 at t = 0, 30 and 60 start
    // the run at 0; at 60, 60 − 0 ≥ 60 fires. Each side yields at most one change per reading.
    if (!sensor.firing_[i] && sensor.beyond_since_[i] && t - *sensor.beyond_since_[i] >= thresholds_.hold_s) {
      sensor.firing_[i] = true;
      ++fired_total_;
      changes.push_back({reading.address, reading.name, side, true, t, v});
    } else if (sensor.firing_[i] && sensor.inside_since_[i] && t - *sensor.inside_since_[i] >= thresholds_.hold_s) {
      sensor.firing_[i] = false;
      changes.push_back({reading.address, reading.name, side, false, t, v});
    }
  }
  // Below is set first and Above last, so Above wins when both fire.
  sensor.alert.reset();
  if (sensor.firing_[1]) sensor.alert = AlertSide::Below;
  if (sensor.firing_[0]) sensor.alert = AlertSide::Above;
}

const MonitoredSensor* Monitor::sensor(const std::string& address) const {
  const auto it = sensors_.find(address);
  return it == sensors_.end() ? nullptr : &it->second;
}

int Monitor::firing_count() const {
  return static_cast<int>(
      std::count_if(sensors_.begin(), sensors_.end(), [](const auto& entry) { return entry.second.alert.has_value(); }));
}

std::vector<std::string> Monitor::by_temperature() const {
  std::vector<const MonitoredSensor*> all;
  for (const auto& [address, sensor] : sensors_) all.push_back(&sensor);
  // Sensors with recent points come first, highest last point first. Ties and sensors without
  // points order by name. The stable sort over the map's address order leaves equal names in
  // address order.
  std::stable_sort(all.begin(), all.end(), [](const MonitoredSensor* a, const MonitoredSensor* b) {
    const bool ha = !a->recent.empty(), hb = !b->recent.empty();
    if (ha != hb) return ha;
    if (ha && a->recent.back().core_c != b->recent.back().core_c)
      return a->recent.back().core_c > b->recent.back().core_c;
    return a->last.name < b->last.name;
  });
  std::vector<std::string> out;
  for (const auto* s : all) out.push_back(s->last.address);
  return out;
}

std::vector<std::string> Monitor::by_name() const {
  std::vector<const MonitoredSensor*> all;
  for (const auto& [address, sensor] : sensors_) all.push_back(&sensor);
  std::stable_sort(all.begin(), all.end(),
                   [](const MonitoredSensor* a, const MonitoredSensor* b) { return a->last.name < b->last.name; });
  std::vector<std::string> out;
  for (const auto* s : all) out.push_back(s->last.address);
  return out;
}

// Replaces C0 controls and DEL with "?". The two-byte UTF-8 form C2 80–9F is replaced by a single
// "?", and the index skips its second byte. Every other byte passes unchanged.
std::string display_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: the C1 controls, CSI among them.
      out += '?';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string core_temp_text(const MonitorReading& reading) {
  return reading.usable() ? fmt::format("{:.1f}", *reading.core_temp) : std::string("—");
}

namespace {

std::string iso_time(double time_s) {
  const auto whole = static_cast<std::time_t>(std::floor(time_s));
  // The fraction is rounded to milliseconds; 12.9996 s rounds to 1000 ms, which is carried into
  // the seconds and gives 13.000.
  auto ms = static_cast<int>(std::llround((time_s - std::floor(time_s)) * 1000.0));
  auto seconds = whole;
  if (ms == 1000) {
    ms = 0;
    ++seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The name comes from the air: quote it, and keep a spreadsheet from reading
// it as a formula.
std::string csv_field(const std::string& text) {
  std::string value;
  // A leading `=`, `+`, `-` or `@` gets an apostrophe in front. The field is quoted only if it
  // then holds a comma, quote, CR or LF, with inner quotes doubled; for example, `a"b` becomes
  // `"a""b"`.
  if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) value.push_back('\'');
  value.append(text);
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string reading_csv_header() { return "time,address,name,state,core_temp_c,quality,rssi_dbm"; }

// The temperature is empty when the reading is not usable and RSSI is empty when unknown, so every
// line keeps seven fields.
std::string reading_csv_line(const MonitorReading& r) {
  return fmt::format("{},{},{},{},{},{},{}", iso_time(r.time_s), csv_field(r.address), csv_field(r.name),
                     status_name(r.state), r.usable() ? fmt::format("{:.3f}", *r.core_temp) : std::string(),
                     r.quality, r.rssi ? std::to_string(*r.rssi) : std::string());
}

nlohmann::json reading_json(const MonitorReading& r) {
  // Time is rounded to milliseconds; an unusable temperature and an unknown RSSI become JSON null.
  nlohmann::json j{{"time", std::round(r.time_s * 1000.0) / 1000.0},
                   {"address", r.address},
                   {"name", r.name},
                   {"state", std::string(status_name(r.state))},
                   {"core_temp", r.usable() ? nlohmann::json(*r.core_temp) : nlohmann::json(nullptr)},
                   {"quality", r.quality},
                   {"rssi", r.rssi ? nlohmann::json(*r.rssi) : nlohmann::json(nullptr)}};
  return j;
}

}  // namespace device_gui::ops
