// velmora-cli: the command-line tool over the GUI-free operations.
//
//   velmora-cli scan [--simulate] [--seconds N]
//
// `scan` lists the sensors in reach of every working BLED112 dongle, one
// line each in the scan panel's row layout, sorted by address. With
// `--simulate` it first starts an in-process simulated room (emulated
// dongles with a few sensors) and points `VELMORA_BLED112_PORTS` at it.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/bgapi_client.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/world.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

// Little-endian bytes of a 128-bit UUID text.
bgapi::Bytes uuid_bytes(std::string_view text) {
  bgapi::Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out.insert(out.begin(), static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct SimulatedSensor {
  bgapi::BdAddr address;  // least significant byte first
  const char* name;
  std::uint8_t state;
  bool occupied;
  bool byte_stream_service;
};

// Two dongles, three sensors and one device that is no sensor.
std::unique_ptr<sim::World> start_simulated_room() {
  auto world = std::make_unique<sim::World>();
  world->add_dongle();
  world->add_dongle();
  const SimulatedSensor sensors[] = {
      {{0xCD, 0xAB, 0x33, 0x44, 0x55, 0xC6}, "NIMBA AB:CD", 1, false, true},
      {{0x34, 0x12, 0x22, 0x11, 0x00, 0xD2}, "NIMBA 12:34", 2, true, true},
      {{0x02, 0x01, 0x22, 0x11, 0x00, 0xC8}, "NIMBA 01:02", 3, false, false},
  };
  for (const auto& s : sensors) {
    sim::SimPeripheral::Config config;
    config.address = s.address;
    config.name = s.name;
    auto peripheral = std::make_shared<sim::SimPeripheral>(config);
    peripheral->set_manufacturer_data({0xF6, 0x0B, 0x00, static_cast<std::uint8_t>(s.state | (s.occupied ? 0x20 : 0)),
                                       0x8B, 0x90});
    peripheral->add_advertised_service(uuid_bytes(device_gui::ops::NIMBA_SERVICE_UUID));
    if (s.byte_stream_service) peripheral->add_advertised_service(uuid_bytes("00004200-F366-40B2-AC37-70CCE0AA83B1"));
    world->add_peripheral(peripheral);
  }
  sim::SimPeripheral::Config other;
  other.address = {0x99, 0x88, 0x77, 0x66, 0x55, 0xC4};
  other.name = "HRM 42";
  world->add_peripheral(std::make_shared<sim::SimPeripheral>(other));

  std::string ports;
  for (const auto& port : world->ports()) ports += (ports.empty() ? "" : ":") + port;
  ::setenv(std::string(qfa::BLED112_PORTS_ENV).c_str(), ports.c_str(), 1);
  return world;
}

int run_scan(bool simulate, double seconds) {
  std::unique_ptr<sim::World> world;
  if (simulate) world = start_simulated_room();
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
  scan->add_flag("--simulate", simulate, "Scan a simulated room instead of the dongles plugged in");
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
