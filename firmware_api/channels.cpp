/*
 * Builds the layered stacks through which the program talks to one sensor. Each device factory
 * makes a byte stream, either a BLE byte stream on a central or a serial port. It wraps that
 * stream in a TransmissionSerial and passes it to create_client_from_transmission, which returns
 * the JSON REST client. The BLED112 factories construct their own dongle client.
 * ble_with_bled112_scan uses such a client for one scan and closes it again.
 */
#include "firmware_api/channels.hpp"

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/link/serial.hpp"

namespace quarnel_firmware_api {

std::unique_ptr<JsonRestClient> create_client_from_transmission(std::shared_ptr<Transmission> transmission,
                                                                RestClientSettings options) {
  return make_json_rest_client(std::move(transmission), options);
}

std::unique_ptr<JsonRestClient> ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                           std::optional<std::string> device_address, double connect_timeout_s,
                                           int connect_retries,
                                           std::optional<TransmissionSettings> transmission_serial_settings,
                                           RestClientSettings options) {
  // Both layers are only constructed here. The stream holds the central, the optional address and
  // the connect timeout and retries for when the client starts.
  auto stream = std::make_shared<BleByteStream>(std::move(ble_client), manage_client, std::move(device_address),
                                                std::nullopt, connect_timeout_s, connect_retries);
  auto transmission = std::make_shared<TransmissionSerial>(std::move(stream), transmission_serial_settings);
  return create_client_from_transmission(std::move(transmission), options);
}

std::unique_ptr<JsonRestClient> ble_with_bled112_device(
    const std::string& adapter_port, std::optional<std::string> device_address, double connect_timeout_s,
    int connect_retries, std::optional<TransmissionSettings> transmission_serial_settings,
    RestClientSettings options) {
  // manage_client is passed as true, so stopping the channel closes this central, which no other
  // code holds.
  auto central = std::make_shared<BleBlueGigaClient>(adapter_port);
  return ble_device(std::move(central), true, std::move(device_address), connect_timeout_s, connect_retries,
                    transmission_serial_settings, options);
}

BleDeviceSet ble_with_bled112_scan(const std::string& adapter_port, double timeout_s) {
  auto central = std::make_shared<BleBlueGigaClient>(adapter_port);
  try {
    central->start();
    // Only devices advertising the byte-stream service UUID are collected during the timeout_s
    // scan.
    auto found = central->scan_devices(std::string(BleByteStream::SERVICE_UUID), std::nullopt, timeout_s);
    central->close();
    return found.devices;
  } catch (...) {
    central->close();
    throw;
  }
}

std::unique_ptr<RawBleDeviceManager> raw_ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                                    std::optional<std::string> device_address, double connect_timeout_s,
                                                    int connect_retries) {
  // Takes the same connection arguments as ble_device but puts no transmission or client on top.
  // Starting the manager is left to the caller.
  return std::make_unique<RawBleDeviceManager>(std::move(ble_client), manage_client, std::move(device_address),
                                               std::nullopt, connect_timeout_s, connect_retries);
}

std::unique_ptr<JsonRestClient> serial_device(const std::string& port, unsigned baudrate, bool flowcontrol,
                                              std::optional<TransmissionSettings> transmission_serial_settings,
                                              RestClientSettings options) {
  // The port, baud rate and flow control are only stored here; the stack above is built the same
  // way as for BLE.
  auto stream = std::make_shared<SerialStream>(port, baudrate, flowcontrol);
  auto transmission = std::make_shared<TransmissionSerial>(std::move(stream), transmission_serial_settings);
  return create_client_from_transmission(std::move(transmission), options);
}

}  // namespace quarnel_firmware_api
