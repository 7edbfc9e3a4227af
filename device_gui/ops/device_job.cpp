/*
 * Implements the helpers every per-device sequence shares, and none of them keeps state of its
 * own. device_ref turns a device object into the name, address and object that progress updates
 * carry. notify_message and notify_failure wrap text into the per-device update shapes.
 * sensor_title and run_result_text build a box title and a run's closing line. device_channel
 * opens a sensor's JSON REST channel on a dongle client that it co-owns.
 */
#include "device_gui/ops/device_job.hpp"

#include <algorithm>
#include <utility>

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

qfa::DeviceRef device_ref(const std::shared_ptr<NimbaDevice>& device) {
  // A null device pointer gives an empty DeviceRef instead of being dereferenced.
  if (!device) return {};
  const auto address = device->address();
  // A device without a name is named by its address, which is why sensor_title treats a name equal
  // to the address as no name.
  return qfa::DeviceRef{device->name().value_or(address), address, device};
}

void notify_message(const Notify& notify, const qfa::DeviceRef& device, std::string message) {
  // An empty Notify drops the update, so callers may pass none.
  if (notify) notify(qfa::DeviceMessage{device, std::move(message)});
}

void notify_failure(const Notify& notify, const qfa::DeviceRef& device, std::string message, std::exception_ptr error) {
  if (notify) notify(qfa::DeviceFailure{device, std::move(message), std::move(error)});
}

std::string sensor_title(std::string_view title, const qfa::DeviceRef& device) {
  std::string out(title);
  out += " - ";
  // Example: name "HRM" and address "AA" give "Warning - HRM (AA)"; an unnamed device from
  // device_ref gives "Warning - AA".
  if (device.name.empty() || device.name == device.address) return out + device.address;
  return out + device.name + " (" + device.address + ")";
}

std::string run_result_text(const RunTexts& texts, const RunTally& tally) {
  // A cancelled tally reads as cancelled only when the run has a cancelled text; otherwise it
  // closes with `ended` or `done`.
  const bool cancelled = tally.cancelled && !texts.cancelled.empty();
  if (!cancelled && tally.failed.empty()) return std::string(texts.done);
  std::string out(cancelled ? texts.cancelled : texts.ended);
  if (!tally.failed.empty()) {
    // Taking the larger count keeps the line from reading "3 of 2". Example: 2 devices with one
    // failure give "...: 1 of 2 devices failed".
    const auto n = std::max(tally.devices, tally.failed.size());
    out += ": " + std::to_string(tally.failed.size()) + " of " + std::to_string(n) + (n == 1 ? " device " : " devices ") +
           std::string(texts.failed_word);
  }
  return out;
}

std::unique_ptr<qfa::JsonRestClient> device_channel(qfa::BleBlueGigaClient& dongle, const NimbaDevice& device,
                                                    const qfa::DeviceSettings& settings) {
  // The pool's dongle clients are owned by shared pointers; the channel shares
  // ownership for as long as it lives.
  std::shared_ptr<qfa::BleClient> client = dongle.shared_from_this();
  std::optional<qfa::TransmissionSettings> transmission;
  if (settings.transmission_serial_settings) transmission = *settings.transmission_serial_settings;
  return qfa::ble_device(std::move(client), false, device.address(), settings.connect_timeout,
                         settings.connect_retries, transmission);
}

}  // namespace device_gui::ops
