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

namespace {


struct ScanOptions {
  bool simulate = false;
  double seconds = 3.0;
};

int run_scan(const ScanOptions& options) {
  // The simulated world points the dongle setting at its ptys before
  // anything reads it, and outlives the scan.
  const auto simulation = device_gui::cli::start_simulation_if(options.simulate);
  const auto ports = device_gui::cli::free_dongle_ports();
  const auto scan = device_gui::ops::scan_sensors(ports, options.seconds);
  for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
  if (scan.scanned_ports.empty()) return 1;
  for (const auto& sensor : scan.sensors) std::cout << device_gui::ops::scan_row_text(*sensor) << "\n";
  std::cout.flush();
  return 0;
}

const bool registered = device_gui::cli::register_command(
    {"scan", "List the sensors in reach of every BLED112 dongle", 10, [](CLI::App& sub) {
       auto options = std::make_shared<ScanOptions>();
       device_gui::cli::add_simulate_flag(sub, options->simulate);
       sub.add_option("--seconds", options->seconds, "Length of the scan")->check(device_gui::cli::above_zero());
       return [options] { return run_scan(*options); };
     }});

}  // namespace
