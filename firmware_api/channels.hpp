// Device channels: factories that assemble the complete stack through which
// the program talks to one sensor — a byte stream (BLE byte stream or serial
// port), the framed `TransmissionSerial` on it, the device-log filter, and the
// JSON REST client (JSON-transfer packets) on top — plus the BLE scan and
// connect conveniences for a BLED112 dongle.
//
// Assembly opens nothing (except the dongle of `ble_with_bled112_device`,
// whose client is opened when it is made); the first I/O happens when the
// returned client is started, best through its scope guard:
//
//   auto client = ble_device(central, false, "C6:55:44:33:22:11");
//   {
//     auto scope = client->scoped();   // connects, discovers, starts threads
//     auto version = client->read("/version");
//     version->wait(true);
//   }                                  // requests end, link closed
//
// Starting calls down the layers, so the BLE connection is made before any
// layer above starts its threads; a failed start leaves nothing open (device
// disconnected, managed central closed) and the error reaches the caller.
// Stopping lets every outstanding request end (502), then closes the
// transmission, the byte stream, the connection and, with `manage_client`,
// the central.
//
// Threads: a channel is assembled, entered and left by one thread (a BLE
// worker); while it is open any thread may issue requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/link/transmission.hpp"

namespace quarnel_firmware_api {

inline constexpr double DEFAULT_CONNECT_TIMEOUT_S = 3.0;
inline constexpr int DEFAULT_CONNECT_RETRIES = 3;

// Connection settings of the device work: what every per-device sequence
// (and the window's assets) hands to the channel factories.
struct DeviceSettings {
  double scan_timeout = 3.0;     // seconds: one scan pass on one dongle
  double connect_timeout = DEFAULT_CONNECT_TIMEOUT_S;  // seconds: one connection attempt
  int connect_retries = DEFAULT_CONNECT_RETRIES;       // further attempts after a failed one
  // Null: the transmission's defaults.
  std::shared_ptr<const TransmissionSettings> transmission_serial_settings;
};

// The stack's upper part on any transmission: log filter and JSON client.
std::unique_ptr<JsonRestClient> create_client_from_transmission(std::shared_ptr<Transmission> transmission,
                                                                RestClientSettings options = {});

// The BLE stack on an existing central. Without an address, the start scans
// `connect_timeout_s` and needs exactly one device in reach.
std::unique_ptr<JsonRestClient> ble_device(
    std::shared_ptr<BleClient> ble_client, bool manage_client = false,
    std::optional<std::string> device_address = std::nullopt, double connect_timeout_s = DEFAULT_CONNECT_TIMEOUT_S,
    int connect_retries = DEFAULT_CONNECT_RETRIES,
    std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt, RestClientSettings options = {});

// `ble_device` on a new BLED112 central for the port, which the channel owns
// (reset at start, closed at stop). Fails at once with "Opening serial port
// '%s' failed (%s)" when the dongle cannot be opened.
std::unique_ptr<JsonRestClient> ble_with_bled112_device(
    const std::string& adapter_port, std::optional<std::string> device_address = std::nullopt,
    double connect_timeout_s = DEFAULT_CONNECT_TIMEOUT_S, int connect_retries = DEFAULT_CONNECT_RETRIES,
    std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt, RestClientSettings options = {});

// Opens the dongle, resets it, scans `timeout_s` for devices advertising the
// byte-stream service and closes it again in any case.
BleDeviceSet ble_with_bled112_scan(const std::string& adapter_port, double timeout_s = DEFAULT_SCAN_TIMEOUT_S);

// A device manager (not started): a connected and discovered device without
// any protocol stack, for callers that use GATT directly.
std::unique_ptr<RawBleDeviceManager> raw_ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                                                    std::optional<std::string> device_address = std::nullopt,
                                                    double connect_timeout_s = DEFAULT_CONNECT_TIMEOUT_S,
                                                    int connect_retries = DEFAULT_CONNECT_RETRIES);

// The stack over a local serial port (opened exclusively at start).
std::unique_ptr<JsonRestClient> serial_device(
    const std::string& port, unsigned baudrate, bool flowcontrol = false,
    std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt, RestClientSettings options = {});

}  // namespace quarnel_firmware_api
