// `velmora-cli scan [--simulate] [--seconds N]`: lists the sensors in reach
// of every working BLED112 dongle, one line each in the scan panel's row
// layout, sorted by address, on standard output.
#include <iostream>
#include <memory>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace {

struct ScanOptions {
  bool simulate = false;
  double seconds = 3.0;
};

int run_scan(const ScanOptions& options) {
  // The simulated world points the dongle setting at its ptys before
  // anything reads it, and outlives the scan.
  const auto simulation = start_simulation_if(options.simulate);
  const auto ports = free_dongle_ports();
  const auto scan = ops::scan_sensors(ports, options.seconds);
  for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
  if (scan.scanned_ports.empty()) return 1;
  for (const auto& sensor : scan.sensors) std::cout << ops::scan_row_text(*sensor) << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace

// Lists the sensors rather than choosing some: no `with_devices`.
Command scan_command() {
  return {"scan", "List the sensors in reach of every BLED112 dongle", [](CLI::App& sub) {
            auto options = std::make_shared<ScanOptions>();
            add_simulate_flag(sub, options->simulate);
            sub.add_option("--seconds", options->seconds, "Length of the scan")->check(above_zero());
            return [options] { return run_scan(*options); };
          }};
}

}  // namespace device_gui::cli
