// The live monitor of every wearer's core temperature, from the sensors'
// advertisements alone (nothing connects): readings taken from the scan, per
// sensor the last reading, a 30-minute history for a sparkline, a bounded
// history of the whole session for a plot, and alerts on an upper and a lower
// threshold that need the value beyond it for a hold time before they fire
// and back inside for the hold time before they clear.
//
// Time always comes from the caller (seconds on any clock that only goes
// forward; the tool passes Unix time), so the rules can be driven with a
// fake clock. A reading of quality 0 (or without a value) counts as heard but
// carries no temperature: it is shown as "—", kept out of the histories and
// left out of the alerts. A sensor not heard for `STALE_AFTER_S` is stale; a
// gap that long between two usable readings also breaks a run towards an
// alert or its clearing, since nothing is known of the time between.
//
// Memory per sensor is bounded: the 30-minute history keeps at most one
// point per second (the newest of that second), the session history at most
// `session_points` points; when it is full, every second point is dropped and
// from then on only every second (fourth, ...) usable reading is kept, so a
// session of any length spans the whole session at a halved resolution.
//
// Threads: a `Monitor` is a plain value owned by one thread (the GUI thread
// in the window, the main thread in the command line); nothing blocks.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_gui/ops/nimba.hpp"

namespace device_gui::ops {

inline constexpr double STALE_AFTER_S = 30.0;
inline constexpr double SPARKLINE_SPAN_S = 30.0 * 60.0;
inline constexpr std::size_t DEFAULT_SESSION_POINTS = 4096;

struct MonitorReading {
  double time_s = 0;  // the caller's clock
  std::string address;
  std::string name;
  DeviceStatus state = DeviceStatus::UNKNOWN;
  std::optional<double> core_temp;  // °C, as advertised
  int quality = 0;                  // 0 (no usable value) to 4
  std::optional<int> rssi;          // dBm
  std::string dongle;               // port of the dongle that heard it, "" when unknown

  // A temperature that may be shown, kept and alerted on.
  bool usable() const { return core_temp.has_value() && quality > 0; }
};

// The reading a scanned sensor's latest advertisement gives at `time_s`.
MonitorReading reading_from(const NimbaDevice& device, double time_s, std::string dongle = {});

struct AlertThresholds {
  double above_c = 39.0;
  double below_c = 35.0;
  double hold_s = 60.0;
};

enum class AlertSide { Above = 0, Below = 1 };

// An alert that fired or cleared with the reading that decided it.
struct AlertChange {
  std::string address;
  std::string name;
  AlertSide side = AlertSide::Above;
  bool fired = true;  // else cleared
  double time_s = 0;
  double core_temp = 0;
};

// "Alert: NIMBA AB:CD (C6:55:44:33:AB:CD) above 39.0 °C: 39.12 °C" and
// "Alert cleared: ... back below 39.0 °C: 38.95 °C".
std::string alert_text(const AlertChange& change, const AlertThresholds& thresholds);

struct TemperaturePoint {
  double time_s = 0;
  double core_c = 0;
};

// The whole session's usable readings of one sensor, decimated by halving.
class SessionHistory {
 public:
  explicit SessionHistory(std::size_t max_points = DEFAULT_SESSION_POINTS);
  void add(TemperaturePoint point);
  const std::vector<TemperaturePoint>& points() const { return points_; }
  // Usable readings per kept point (1, 2, 4 ...).
  std::size_t stride() const { return stride_; }

 private:
  std::size_t max_points_;
  std::size_t stride_ = 1;
  std::size_t skipped_ = 0;
  std::vector<TemperaturePoint> points_;
};

struct MonitoredSensor {
  MonitorReading last;
  std::optional<AlertSide> alert;  // firing now (above wins when both do)
  std::deque<TemperaturePoint> recent;  // the last 30 minutes, at most one point per second
  SessionHistory session;

  double seconds_since_heard(double now_s) const;
  bool stale(double now_s) const { return seconds_since_heard(now_s) >= STALE_AFTER_S; }
  bool firing(AlertSide side) const { return firing_[static_cast<int>(side)]; }

  explicit MonitoredSensor(std::size_t session_points) : session(session_points) {}

 private:
  friend class Monitor;
  std::array<bool, 2> firing_{};
  std::array<std::optional<double>, 2> beyond_since_{};
  std::array<std::optional<double>, 2> inside_since_{};
  std::optional<double> last_usable_s_;
};

class Monitor {
 public:
  explicit Monitor(AlertThresholds thresholds = {}, std::size_t session_points = DEFAULT_SESSION_POINTS);

  // Takes one reading; returns the alerts it fired or cleared. A reading
  // older than the sensor's last one is ignored (two dongles may report one
  // advertisement out of order).
  std::vector<AlertChange> add(const MonitorReading& reading);

  // New thresholds apply from the next reading on; runs already started keep
  // their start.
  void set_thresholds(const AlertThresholds& thresholds) { thresholds_ = thresholds; }
  const AlertThresholds& thresholds() const { return thresholds_; }

  const std::map<std::string, MonitoredSensor>& sensors() const { return sensors_; }
  const MonitoredSensor* sensor(const std::string& address) const;
  // Sensors with an alert firing now.
  int firing_count() const;
  // Alerts fired since the start, cleared ones included.
  int fired_total() const { return fired_total_; }

  // Addresses by last usable temperature, highest first (sensors without one
  // last), ties by name; or by name, then address.
  std::vector<std::string> by_temperature() const;
  std::vector<std::string> by_name() const;

 private:
  void evaluate(MonitoredSensor& sensor, const MonitorReading& reading, std::vector<AlertChange>& changes);

  AlertThresholds thresholds_;
  std::size_t session_points_;
  std::map<std::string, MonitoredSensor> sensors_;
  int fired_total_ = 0;
};

// A sensor's name (from the air) fit for a terminal: every control
// character shown as "?".
std::string display_name(const std::string& name);

// "37.1" (one decimal), or "—" for a reading without a usable value.
std::string core_temp_text(const MonitorReading& reading);

// One line per reading: time (UTC, ISO 8601 with milliseconds), address,
// name, state, core temperature (three decimals, empty when not usable),
// quality, RSSI (empty when unknown). Fields are quoted where needed.
std::string reading_csv_header();
std::string reading_csv_line(const MonitorReading& reading);
nlohmann::json reading_json(const MonitorReading& reading);

}  // namespace device_gui::ops
