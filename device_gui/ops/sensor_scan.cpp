/*
 * Finds sensors over the BLE dongles, and formats and filters what the scan panel lists.
 * `scan_sensors` runs `scan_one` on one thread per port at once, then merges the results in port
 * order into a map keyed by address. `scan_pass` and `scan_loop` apply the same `is_sensor` test
 * to the continuous scan on the work pool. `filter_rows` compares only the row addresses,
 * normalised by `strip` and `without_colons_upper`.
 */
#include "device_gui/ops/sensor_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

// The advertised service set is taken once and tested for either service UUID.
bool is_sensor(const qfa::BleDevice& device) {
  const auto services = device.ad_services();
  return services.contains(std::string(qfa::BleByteStreamClient::SERVICE_UUID)) ||
         services.contains(std::string(NIMBA_SERVICE_UUID));
}

std::string scan_row_text(const NimbaDevice& device) {
  std::string word = "-";
  // Only the first blank-separated word of the name is shown. A name that starts with a blank
  // gives an empty word, which falls back to "-" like a missing name.
  if (auto name = device.name(); name && !name->empty()) {
    word = name->substr(0, name->find(' '));
    if (word.empty()) word = "-";
  }
  const auto& adv = device.adv_data();
  // A device without an advertised status shows as UNKNOWN. A missing occupied flag counts as
  // free, so no "*" is added.
  return fmt::format("{:<5} {} (ANT {:>5})    {}{}", word, device.address(), ble_addr_to_ant(device.address()),
                     status_name(adv.status.value_or(DeviceStatus::UNKNOWN)),
                     adv.bytestream_occupied.value_or(false) ? "*" : "");
}

namespace {

// The client lives from start to close within one call. The catch closes it on any failure before
// rethrowing, so a failing dongle is released and its error reaches `scan_sensors` through the
// future.
qfa::BleDeviceSet scan_one(const std::string& port, double seconds) {
  auto central = std::make_shared<qfa::BleBlueGigaClient>(port);
  try {
    central->start();
    auto found = central->scan_devices(std::nullopt, std::nullopt, seconds);
    central->close();
    return found.devices;
  } catch (...) {
    central->close();
    throw;
  }
}

std::string without_colons_upper(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string strip(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}


}  // namespace

SensorScan scan_sensors(const std::vector<std::string>& ports, double seconds) {
  std::vector<std::future<qfa::BleDeviceSet>> passes;
  passes.reserve(ports.size());
  for (const auto& port : ports) passes.push_back(std::async(std::launch::async, scan_one, port, seconds));

  SensorScan out;
  std::map<std::string, std::shared_ptr<NimbaDevice>> by_address;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    try {
      // `get()` rethrows a failure of `scan_one`. That port then goes into `failures` and not into
      // `scanned_ports`, and the other ports are still read.
      for (const auto& device : passes[i].get()) {
        // An address already heard on an earlier port is skipped, so the first port wins.
        if (!is_sensor(*device) || by_address.contains(device->address())) continue;
        by_address[device->address()] = as_nimba(device);
      }
      out.scanned_ports.push_back(ports[i]);
    } catch (const std::exception& e) {
      out.failures.push_back(fmt::format("{}: {}", ports[i], e.what()));
    }
  }
  // The map is ordered by address text, which is what sorts the result.
  for (auto& [address, device] : by_address) out.sensors.push_back(std::move(device));
  return out;
}

DiscoveredDevices scan_pass(qfa::BleBlueGigaClient& client, double scan_timeout_s) {
  // No service filter: sensors of either service are picked out below.
  const qfa::BleScanResult result =
      qfa::BleByteStream::static_scan_devices(client, std::nullopt, qfa::NotSet, scan_timeout_s);
  DiscoveredDevices found;
  for (const auto& device : result.devices) {
    if (is_sensor(*device)) found.devices.push_back(as_nimba(device));
  }
  return found;
}

std::string scan_loop(qfa::ProgressNotifier<DiscoveredDevices>& notifier,
                      const std::shared_ptr<std::atomic<bool>>& stop_request, BleWorkExecutor& pool,
                      double scan_timeout_s) {
  // The flag is checked only between passes, so a stop waits for the running pass. An exception
  // from `result()` ends the loop and the function.
  while (!stop_request->load()) {
    auto pass = pool.submit("static_scan_devices", [scan_timeout_s](qfa::BleBlueGigaClient& client) {
      return scan_pass(client, scan_timeout_s);
    });
    notifier.notify(pass.result());
  }
  return SCAN_STOPPED_TEXT;
}

std::vector<int> filter_rows(const std::string& filter_text, const std::vector<std::string>& addresses) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  // The last piece runs to the end of the text because `substr` clamps the count. Blank terms are
  // dropped, so a text of only commas and blanks matches no row.
  for (;;) {
    const auto comma = filter_text.find(',', start);
    auto term = without_colons_upper(strip(filter_text.substr(start, comma - start)));
    if (!term.empty()) terms.push_back(std::move(term));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<int> rows;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto address = without_colons_upper(addresses[i]);
    // Example: the filter "c6:55, ab" gives the terms "C655" and "AB". "C6:55:44:33:AB:CD" becomes
    // "C6554433ABCD", which holds "C655", so that row is kept.
    if (std::any_of(terms.begin(), terms.end(),
                    [&](const std::string& term) { return address.find(term) != std::string::npos; })) {
      rows.push_back(static_cast<int>(i));
    }
  }
  return rows;
}

}  // namespace device_gui::ops
