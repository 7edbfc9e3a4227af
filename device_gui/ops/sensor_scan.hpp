// A one-shot scan for sensors on every working BLED112 dongle, and the row
// text the scan panel and the command line show for a sensor.
//
// `scan_sensors` opens each dongle, resets it, scans without a service
// filter (active, on all dongles at once, one thread per dongle), closes it
// again and keeps the devices that advertise the byte-stream service or the
// Nimba service, one per address. A dongle that fails is reported and the
// others go on. Blocks for about `seconds`; call it from a worker or the
// command line, never from the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/ble.hpp"

namespace device_gui::ops {

// Advertises the byte-stream service or the Nimba service.
bool is_sensor(const quarnel_firmware_api::BleDevice& device);

// "NIMBA C6:55:44:33:AB:CD (ANT 43981)    ready*": hardware word (first word
// of the name, "-" without a name) left-aligned in 5, address, ANT number
// right-aligned in 5, four blanks, state, "*" when the stream is occupied.
std::string scan_row_text(const NimbaDevice& device);

struct SensorScan {
  // Sorted by address, one per address.
  std::vector<std::shared_ptr<NimbaDevice>> sensors;
  // Ports scanned without failure.
  std::vector<std::string> scanned_ports;
  // "port: error text" of each dongle that could not be used.
  std::vector<std::string> failures;
};

SensorScan scan_sensors(const std::vector<std::string>& ports, double seconds);

}  // namespace device_gui::ops
