// `velmora-cli monitor [--seconds N] [--csv FILE] [--alert-above C]
// [--alert-below C] [--hold S] [--json] [--simulate]`: every wearer's core
// temperature from the sensors' advertisements, without connecting to any.
// The dongles scan in passes of about a second; each pass gives one reading
// per sensor heard. On a terminal, a table sorted by temperature is redrawn
// in place and alerts go to standard error with a bell; otherwise every
// reading is one line on standard output (CSV, or JSON with --json) and
// alerts go to standard error. --csv also writes every reading to FILE.
// Ends after --seconds or at Ctrl+C with status 0, or 3 when an alert fired
// during the run.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/ops/monitor.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace {

// An alert fired during the run.
constexpr int ALERT_STATUS = 3;
// Long enough for a dongle to hear every sensor in reach, short enough that
// the table keeps up with the wearers.
constexpr double PASS_SECONDS = 1.0;

struct MonitorOptions {
  bool simulate = false;
  std::optional<double> seconds;
  std::string csv_path;
  ops::AlertThresholds thresholds;
  bool json = false;
};

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void draw_table(const ops::Monitor& monitor, double now) {
  std::string out = "\x1b[H\x1b[2J";
  out += fmt::format("{:<16} {:<19} {:<15} {:>7} {:>2} {:>5} {:>5}  {}\n", "NAME", "ADDRESS", "STATE", "CORE °C",
                     "Q", "RSSI", "AGE s", "ALERT");
  for (const auto& address : monitor.by_temperature()) {
    const auto& sensor = *monitor.sensor(address);
    const auto& r = sensor.last;
    std::string alert;
    if (sensor.alert) alert = *sensor.alert == ops::AlertSide::Above ? "HIGH" : "LOW";
    if (sensor.stale(now)) alert += alert.empty() ? "stale" : " stale";
    // "—" is one column wide but three bytes long.
    const auto temp = ops::core_temp_text(r);
    const auto temp_field = r.usable() ? fmt::format("{:>7}", temp) : std::string(6, ' ') + temp;
    out += fmt::format("{:<16} {:<19} {:<15} {} {:>2} {:>5} {:>5.0f}  {}\n", ops::display_name(r.name).substr(0, 16), r.address,
                       ops::status_name(r.state), temp_field, r.quality, r.rssi ? std::to_string(*r.rssi) : "",
                       sensor.seconds_since_heard(now), alert);
  }
  std::cout << out << std::flush;
}

int run_monitor(const MonitorOptions& options) {
  const auto simulation = start_simulation_if(options.simulate);
  const auto ports = free_dongle_ports();
  std::ofstream csv;
  if (!options.csv_path.empty()) {
    csv.open(options.csv_path, std::ios::out | std::ios::trunc);
    if (!csv) throw quarnel_firmware_api::IOError("Could not write " + options.csv_path);
    csv << ops::reading_csv_header() << "\n";
  }
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const bool bell = ::isatty(STDERR_FILENO) == 1;
  if (!terminal && !options.json) std::cout << ops::reading_csv_header() << "\n" << std::flush;
  install_cancel_on_interrupt();

  ops::Monitor monitor(options.thresholds);
  const double start = unix_now();
  for (;;) {
    double pass = PASS_SECONDS;
    if (options.seconds) pass = std::min(pass, start + *options.seconds - unix_now());
    if (cancel_flag().load() || pass <= 0.0) break;
    const auto scan = ops::scan_sensors(ports, std::max(pass, 0.1));
    for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
    if (scan.scanned_ports.empty()) throw quarnel_firmware_api::IOError("No dongle could scan");
    const double now = unix_now();
    for (const auto& sensor : scan.sensors) {
      const auto reading = ops::reading_from(*sensor, now);
      for (const auto& change : monitor.add(reading)) {
        std::cerr << (change.fired && bell ? "\a" : "") << ops::alert_text(change, monitor.thresholds()) << "\n";
      }
      if (csv.is_open()) csv << ops::reading_csv_line(reading) << "\n";
      if (!terminal) std::cout << (options.json ? ops::reading_json(reading).dump() : ops::reading_csv_line(reading)) << "\n";
    }
    if (csv.is_open()) {
      csv.flush();
      if (!csv) throw quarnel_firmware_api::IOError("Could not write " + options.csv_path);
    }
    if (terminal) draw_table(monitor, now);
    else std::cout.flush();
  }
  return monitor.fired_total() > 0 ? ALERT_STATUS : 0;
}

}  // namespace

Command monitor_command() {
  return {"monitor", "Show every wearer's core temperature from the sensors' advertisements", [](CLI::App& sub) {
            auto options = std::make_shared<MonitorOptions>();
            add_simulate_flag(sub, options->simulate);
            sub.add_option("--seconds", options->seconds, "Stop after this many seconds (default: at Ctrl+C)")
                ->check(above_zero());
            sub.add_option("--csv", options->csv_path, "Also write every reading to this CSV file");
            sub.add_option("--alert-above", options->thresholds.above_c, "Alert above this core temperature, °C")
                ->capture_default_str();
            sub.add_option("--alert-below", options->thresholds.below_c, "Alert below this core temperature, °C")
                ->capture_default_str();
            sub.add_option("--hold", options->thresholds.hold_s,
                           "Seconds a temperature must stay beyond a threshold before the alert fires (and back "
                           "inside before it clears)")
                ->capture_default_str()
                ->check(CLI::NonNegativeNumber);
            sub.add_flag("--json", options->json, "One JSON object per reading instead of CSV when not on a terminal");
            return [options] {
              if (options->thresholds.below_c >= options->thresholds.above_c)
                throw UsageError("--alert-below must be below --alert-above");
              return run_monitor(*options);
            };
          }};
}

}  // namespace device_gui::cli
