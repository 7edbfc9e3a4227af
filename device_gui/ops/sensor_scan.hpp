// Scanning for sensors: a one-shot scan on every working BLED112 dongle, the
// scan panel's continuous scan loop on the BLE work pool, the filter of the
// panel's rows, and the row text the scan panel and the command line show
// for a sensor.
//
// `scan_sensors` opens each dongle, resets it, scans without a service
// filter (active, on all dongles at once, one thread per dongle), closes it
// again and keeps the devices that advertise the byte-stream service or the
// Nimba service, one per address. A dongle that fails is reported and the
// others go on. Blocks for about `seconds`; call it from a worker or the
// command line, never from the GUI thread. `scan_loop` runs on a job thread
// until its stop flag (shared with whoever stops it) is set; its passes run
// on the pool's BLE workers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/ble.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"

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

// The progress update of one scan pass: the sensors it found.
struct DiscoveredDevices {
  std::vector<std::shared_ptr<NimbaDevice>> devices;
};

// One scan pass of `scan_timeout_s` on `client` (no service filter): the
// sensors it heard. Blocks for the pass; call it on a BLE worker.
DiscoveredDevices scan_pass(quarnel_firmware_api::BleBlueGigaClient& client, double scan_timeout_s);

inline constexpr const char* SCAN_STOPPED_TEXT = "Scan stopped";

// The scan loop (job thread): passes until `stop_request` is set, each
// notifying the sensors it found; "Scan stopped" at the end. A failed pass
// ends the loop with its failure.
std::string scan_loop(quarnel_firmware_api::ProgressNotifier<DiscoveredDevices>& notifier,
                      const std::shared_ptr<std::atomic<bool>>& stop_request, BleWorkExecutor& pool,
                      double scan_timeout_s);

// The rows of `addresses` (colon-free containment, any case) that match at
// least one comma-separated term of `filter_text`, in row order.
std::vector<int> filter_rows(const std::string& filter_text, const std::vector<std::string>& addresses);

}  // namespace device_gui::ops
