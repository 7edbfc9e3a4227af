#include "firmware_api/channels.hpp"

#include <fmt/format.h>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/link/serial.hpp"

namespace quarnel_firmware_api {

void check_client_kind(std::string_view kind) {
  if (kind != CLIENT_KIND_PJT && kind != CLIENT_KIND_PJT_JSON && kind != CLIENT_KIND_PRT_JSON &&
      kind != CLIENT_KIND_PRT_RAW)
    throw ValueError(fmt::format("client type \"{}\" is not available", kind));
}

std::unique_ptr<RestClient> create_client_from_transmission(std::shared_ptr<Transmission> transmission,
                                                            std::string_view client, RestClientSettings options) {
  check_client_kind(client);
  if (client == CLIENT_KIND_PJT) client = CLIENT_KIND_PJT_JSON;
  return make_rest_client(client, std::move(transmission), options);
}

std::unique_ptr<RestClient> ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                       std::optional<std::string> device_address, double connect_timeout_s,
                                       int connect_retries,
                                       std::optional<TransmissionSettings> transmission_serial_settings,
                                       std::string_view client, RestClientSettings options) {
  check_client_kind(client);
  auto stream = std::make_shared<BleByteStream>(std::move(ble_client), manage_client, std::move(device_address),
                                                std::nullopt, connect_timeout_s, connect_retries);
  auto transmission = std::make_shared<TransmissionSerial>(std::move(stream), transmission_serial_settings);
  return create_client_from_transmission(std::move(transmission), client, options);
}

std::unique_ptr<RestClient> ble_with_bled112_device(const std::string& adapter_port,
                                                    std::optional<std::string> device_address, double connect_timeout_s,
                                                    int connect_retries,
                                                    std::optional<TransmissionSettings> transmission_serial_settings,
                                                    std::string_view client, RestClientSettings options) {
  check_client_kind(client);
  auto central = std::make_shared<BleBlueGigaClient>(adapter_port);
  return ble_device(std::move(central), true, std::move(device_address), connect_timeout_s, connect_retries,
                    transmission_serial_settings, client, options);
}

BleDeviceSet ble_with_bled112_scan(const std::string& adapter_port, double timeout_s) {
  auto central = std::make_shared<BleBlueGigaClient>(adapter_port);
  try {
    central->start();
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
  return std::make_unique<RawBleDeviceManager>(std::move(ble_client), manage_client, std::move(device_address),
                                               std::nullopt, connect_timeout_s, connect_retries);
}

std::unique_ptr<RestClient> serial_device(const std::string& port, unsigned baudrate, bool flowcontrol,
                                          std::optional<TransmissionSettings> transmission_serial_settings,
                                          std::string_view client, RestClientSettings options) {
  check_client_kind(client);
  auto stream = std::make_shared<SerialStream>(port, baudrate, flowcontrol);
  auto transmission = std::make_shared<TransmissionSerial>(std::move(stream), transmission_serial_settings);
  return create_client_from_transmission(std::move(transmission), client, options);
}

}  // namespace quarnel_firmware_api
