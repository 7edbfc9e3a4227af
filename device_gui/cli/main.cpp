// velmora-cli: the command-line tool over the GUI-free operations.
//
//   velmora-cli scan [--simulate] [--seconds N]
//
// `scan` lists the sensors in reach of every working BLED112 dongle, one
// line each in the scan panel's row layout, sorted by address. With
// `--simulate` it first starts the default simulated world in process (two
// emulated dongles, five sensors, mock servers), says so on standard error
// and points the settings at it; the scan itself is the same.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "simulator/simulation.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

int run_scan(bool simulate, double seconds) {
  // The simulated world points the dongle setting at its ptys before
  // anything reads it, and outlives the scan.
  std::unique_ptr<sim::Simulation> simulation;
  if (simulate) {
    simulation = std::make_unique<sim::Simulation>(sim::SimulationOptions::default_world());
    simulation->apply_environment();
    // Standard error: standard output holds only the rows.
    std::cerr << "Running simulated: " << simulation->world().dongle_count() << " emulated BLED112 dongles, "
              << simulation->sensors().size() << " simulated sensors\n";
  }
  const auto ports = qfa::enumerate_bled112_adapters();
  if (ports.empty()) {
    std::cerr << "No BLE adapter found. Plug in a BLE adapter.\n";
    return 1;
  }
  const auto scan = device_gui::ops::scan_sensors(ports, seconds);
  for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
  if (scan.scanned_ports.empty()) return 1;
  for (const auto& sensor : scan.sensors) std::cout << device_gui::ops::scan_row_text(*sensor) << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velmora command-line tool"};
  app.require_subcommand(1);
  auto* scan = app.add_subcommand("scan", "List the sensors in reach of every BLED112 dongle");
  bool simulate = false;
  double seconds = 3.0;
  scan->add_flag("--simulate", simulate, "Scan the simulated world instead of the dongles plugged in");
  scan->add_option("--seconds", seconds, "Length of the scan")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  try {
    if (*scan) return run_scan(simulate, seconds);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
