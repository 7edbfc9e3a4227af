#include "device_gui/ops/sensor_scan.hpp"

#include <fmt/format.h>

#include <future>
#include <map>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

bool is_sensor(const qfa::BleDevice& device) {
  const auto services = device.ad_services();
  return services.contains(std::string(qfa::BleByteStreamClient::SERVICE_UUID)) ||
         services.contains(std::string(NIMBA_SERVICE_UUID));
}

std::string scan_row_text(const NimbaDevice& device) {
  std::string word = "-";
  if (auto name = device.name(); name && !name->empty()) {
    word = name->substr(0, name->find(' '));
    if (word.empty()) word = "-";
  }
  const auto& adv = device.adv_data();
  return fmt::format("{:<5} {} (ANT {:>5})    {}{}", word, device.address(), ble_addr_to_ant(device.address()),
                     status_name(adv.status.value_or(DeviceStatus::UNKNOWN)),
                     adv.bytestream_occupied.value_or(false) ? "*" : "");
}

namespace {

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

}  // namespace

SensorScan scan_sensors(const std::vector<std::string>& ports, double seconds) {
  std::vector<std::future<qfa::BleDeviceSet>> passes;
  passes.reserve(ports.size());
  for (const auto& port : ports) passes.push_back(std::async(std::launch::async, scan_one, port, seconds));

  SensorScan out;
  std::map<std::string, std::shared_ptr<NimbaDevice>> by_address;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    try {
      for (const auto& device : passes[i].get()) {
        if (!is_sensor(*device) || by_address.contains(device->address())) continue;
        std::optional<qfa::Bytes> advertisement;
        if (auto bg = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(device); bg && bg->ad_data().payload)
          advertisement = bg->ad_data().payload->data;
        by_address[device->address()] = std::make_shared<NimbaDevice>(device, advertisement);
      }
      out.scanned_ports.push_back(ports[i]);
    } catch (const std::exception& e) {
      out.failures.push_back(fmt::format("{}: {}", ports[i], e.what()));
    }
  }
  for (auto& [address, device] : by_address) out.sensors.push_back(std::move(device));
  return out;
}

}  // namespace device_gui::ops
