// The BLED112 central: `BleBlueGigaClient` (a `BleClient` on one dongle, built on the BGAPI host),
// the devices it produces (`BleBlueGigaDevice`) with their GATT operations,
// and the connection record they extend (`BleBlueGigaConnection`).
//
// Threads:
// - The dongle's reader thread (inside the BGAPI host) dispatches every
//   response and event: it appends scan responses, completes the connect
//   command, stores arriving values and calls value handlers under the
//   owning device's lock, and turns link loss into a null for every handler
//   of the lost connection. Nothing here lets an exception escape into it.
// - The calling thread (a BLE worker; during a conversation the
//   transmission's transmitter for `write_no_response`) sends commands and
//   waits for their completion. At most one GATT procedure per connection
//   runs at a time.
// - `BleBlueGigaClient::close` may be called from any thread, any number of
//   times; only the first call does anything.
//
// Ownership: clients are created with `std::make_shared` (devices keep their
// client). Devices outlive their client: a device of a closed client is used
// only for its address, name and advertising data. The client keeps the
// connected devices until they disconnect, lose their link or it closes.
// Logger "quarnel.ble.bgapi"; the host library's logger "bgapi" is capped at
// WARNING as soon as the first client is constructed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bgapi/host.hpp"
#include "firmware_api/ble/ble.hpp"
#include "firmware_api/ble/scan_records.hpp"
#include "firmware_api/concurrency/event.hpp"

namespace quarnel_firmware_api {

class BleBlueGigaClient;
class BleBlueGigaDevice;

// ---- Connection record ------------------------------------------------------

// The host library's connection record plus the owning device's lock and the
// last value received per attribute handle. Values arrive on the reader
// thread and are stored and handed to the handler under the owner's lock.
class BleBlueGigaConnection : public bgapi::Connection {
 public:
  using bgapi::Connection::Connection;

  // Registers the device that opened the connection (its lock).
  void set_owner(std::shared_ptr<std::recursive_mutex> owner_lock);
  bool has_owner() const;

  // The handler of a value handle, replacing an earlier one.
  void set_handler(std::uint16_t value_handle, BleDevice::ValueHandler handler);
  // Removes and returns every handler (for the link-loss null).
  std::map<std::uint16_t, BleDevice::ValueHandler> take_handlers();

  // The last value received for an attribute handle (read or notification).
  std::optional<Bytes> handle_last_read_value(std::uint16_t handle) const;

  void on_attribute_value(const bgapi::evt::AttclientAttributeValue& event) override;

 private:
  mutable std::mutex owner_mutex_;
  std::shared_ptr<std::recursive_mutex> owner_lock_;
  std::map<std::uint16_t, BleDevice::ValueHandler> handlers_;  // guarded by mutex_ of the base
  std::map<std::uint16_t, Bytes> last_values_;                 // guarded by mutex_ of the base
};

// ---- Device -----------------------------------------------------------------

class BleBlueGigaDevice : public BleDevice, public std::enable_shared_from_this<BleBlueGigaDevice> {
 public:
  static constexpr std::uint16_t CONN_INTERVAL_MIN = 6;  // 7.5 ms: the byte stream's throughput
  static constexpr int WRITE_NO_RESPONSE_ATTEMPTS = 5;

  BleBlueGigaDevice(std::shared_ptr<BleBlueGigaClient> client, std::string address, std::optional<std::string> name,
                    std::set<std::string> ad_services, bgapi::ScanResponse last_response, BleAdData ad_data = {});

  BleBlueGigaDevice& connect(double timeout_s = 5.0, int retry_count = 2, InitFn init_fn = {}) override;
  // Never fails: problems are logged.
  BleBlueGigaDevice& disconnect() override;
  // `BleTimeoutError` when a step does not complete in time.
  void discover_all(double timeout_s = 10.0) override;
  BleValueHandle lookup_char_value_handle(const std::string& uuid_value,
                                          const std::optional<std::string>& service_uuid = std::nullopt) override;
  bool is_connected() const override;
  void subscribe(BleValueHandle value_handle, ValueHandler handler = {}, bool notifications = false,
                 bool indications = false) override;
  void create_bond(double timeout_s = 2.0) override;
  Bytes read(BleValueHandle handle) override { return read(handle, 3.0); }
  Bytes read(BleValueHandle handle, double timeout_s);
  void write(BleValueHandle handle, ByteView value) override { write(handle, value, 3.0); }
  void write(BleValueHandle handle, ByteView value, double timeout_s);
  // Up to five attempts; a refusal (buffers full) waits one connection
  // interval; after the fifth refusal the value is dropped without error.
  void write_no_response(BleValueHandle handle, ByteView value) override;

  std::string address() const override { return address_; }
  std::optional<std::string> name() const override { return name_; }
  std::set<std::string> ad_services() const override { return ad_services_; }
  const BleAdData& ad_data() const { return ad_data_; }
  const bgapi::ScanResponse& last_response() const { return last_response_; }
  const std::shared_ptr<BleBlueGigaClient>& client() const { return client_; }

  // Drops the connection (under the lock): unregisters the device from its
  // client and calls every handler once with null. Returns the dropped
  // connection. Called by `disconnect` and by the client on link loss.
  std::shared_ptr<BleBlueGigaConnection> on_disconnect_internal(std::optional<std::uint16_t> reason = std::nullopt);

  // Guards the connection reference and the connection's values; shared
  // with devices made from this one.
  const std::shared_ptr<std::recursive_mutex> lock = std::make_shared<std::recursive_mutex>();

 private:
  std::shared_ptr<BleBlueGigaConnection> connection() const;
  void connect_once(double timeout_s);

  std::shared_ptr<BleBlueGigaClient> client_;
  std::string address_;
  std::optional<std::string> name_;
  std::set<std::string> ad_services_;
  bgapi::ScanResponse last_response_;
  BleAdData ad_data_;
  std::shared_ptr<BleBlueGigaConnection> connection_;            // guarded by lock
  std::map<std::uint16_t, std::uint16_t> value_to_declaration_;  // guarded by lock
};

// ---- Central ----------------------------------------------------------------

struct BleConnectParameters {
  std::uint16_t conn_interval_min = 32;
  std::uint16_t conn_interval_max = 48;    // 60 ms
  std::uint16_t connection_timeout = 100;  // 1 s supervision time-out
  std::uint16_t latency = 0;
};

class BleBlueGigaClient : public BleClient, public std::enable_shared_from_this<BleBlueGigaClient> {
 public:
  static constexpr std::string_view CONNECT_PROCEDURE = "Connection Command In Progress";
  static constexpr std::uint16_t SCAN_INTERVAL = 75;  // 46.875 ms
  static constexpr std::uint16_t SCAN_WINDOW = 50;    // 31.25 ms
  static constexpr double MERGE_PERIOD_S = 0.1;

  // Connection handles of a BLED112: 0 to 7.
  static constexpr std::uint8_t MAX_CONNECTIONS = 8;

  // Opens the dongle and gives it a fresh start: not advertising, no scan or
  // connect procedure running, and every connection it still held (from a
  // host that died without closing it) ended, waiting up to 3 s for each
  // such disconnection. With nothing held that costs a few round trips.
  // `BleConnectError` "Opening serial port '%s' failed (%s)" when the port
  // cannot be opened or the dongle does not answer.
  explicit BleBlueGigaClient(std::string port);
  // Closes.
  ~BleBlueGigaClient() override;
  BleBlueGigaClient(const BleBlueGigaClient&) = delete;
  BleBlueGigaClient& operator=(const BleBlueGigaClient&) = delete;

  // The fresh start of the open again: not advertising, no procedure
  // running, handles 0 to 7 disconnected.
  BleBlueGigaClient& start() override;
  // Disconnects every connected device, stops the reader and closes the
  // port. Only the first call does anything.
  BleBlueGigaClient& close() override;
  // Closes and opens the dongle again in place (with its fresh start),
  // with fresh records.
  void reopen();

  BleScanResult scan_devices(std::optional<std::string> service_uuid = std::nullopt,
                             Maybe<std::string> device_address = NotSet,
                             std::optional<double> timeout_s = std::nullopt) override;
  // `active` false leaves the dongle's scan parameters as they are.
  BleScanResult scan_devices(std::optional<std::string> service_uuid, const Maybe<std::string>& device_address,
                             std::optional<double> timeout_s, bool active);
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  // The connect command: `gap_connect_direct` to the target's address and
  // waits for the connection; a time-out cancels the pending connection and
  // disconnects a handle the dongle had reserved for it.
  std::shared_ptr<BleBlueGigaConnection> connect(const bgapi::ScanResponse& target, double timeout_s = 5.0,
                                                 BleConnectParameters parameters = {});
  // `connection_disconnect` and a wait of up to 3 s (running out is no error).
  bool disconnect(std::uint8_t connection_handle);

  void add_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device, std::uint8_t connection_handle);
  // Removes the entry only while it is this device's (an absent one does nothing).
  void remove_connected_device(const BleBlueGigaDevice& device, std::uint8_t connection_handle);
  std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> connected_devices() const;

  const std::string& port() const { return port_; }
  bool is_closed() const;
  // The BGAPI host of the open dongle (for the devices' GATT commands).
  bgapi::Host& host();

 private:
  void open();
  void fresh_start(bgapi::Host& h);
  void on_link_loss(std::uint8_t connection_handle, std::uint16_t reason);

  const std::string port_;
  std::unique_ptr<bgapi::Host> host_;
  std::unique_ptr<OneShotSemaphore> close_once_;
  bgapi::ProcedureTracker connect_tracker_;
  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> connected_;  // guarded by mutex_
  std::map<std::string, BleScanRecord> cache_;                            // guarded by mutex_
  std::optional<std::uint8_t> reserved_handle_;                           // guarded by mutex_
};

}  // namespace quarnel_firmware_api
