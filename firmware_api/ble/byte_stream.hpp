// The byte stream over the sensor's BLE byte-stream service, both sides.
//
// The service has two characteristics: the central writes bytes (without
// response) to one of them, and receives the peripheral's bytes as
// notifications of the other, 20 bytes at most each. Each side names them
// from its own point of view ("in" is what it receives).
//
// Central side: `BleByteStream` is the `ByteStream` a transmission runs on:
// it finds, connects and discovers the device through a
// `RawBleDeviceManager` and opens the service with `BleByteStreamClient`.
// Peripheral side: `BleByteStreamService` is the `ByteStream` a program
// acting as the device runs its transmission on; `BleByteStreamPeripheral`
// registers it with a `BleServer`.
//
// Threads: values arrive on the adapter's reader thread (central) or the
// server's thread (peripheral) and are only enqueued; `write` comes from the
// transmission's transmitter thread; `event_source()` is read by one
// consumer; `start` from the owner, `close` from any thread, any number of
// times. The receive queue is the hand-over point. Chunks are handed through
// as they come: each notification is one chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/link/communication.hpp"
#include "firmware_api/concurrency/event.hpp"

namespace quarnel_firmware_api {

class BleByteStreamService : public ByteStream, public BlePeripheral::Service {
 public:
  // The peripheral's names: it sends on "out" and receives on "in".
  static constexpr std::string_view SERVICE_UUID = "00004200-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view OUT_CHAR_UUID = "00004201-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view IN_CHAR_UUID = "00004202-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::size_t CHUNK_SIZE = 20;
  static constexpr double NO_SUBSCRIBER_LOG_INTERVAL_S = 15.0;
  static constexpr double NO_BUFFER_WAIT_S = 0.01;

  BleByteStreamService();

  // Values written by the central are queued only between start and close.
  void start() override;
  // Ends the event sequence.
  void close() override;
  EventSequence event_source() override;
  // Sends the first 20 bytes (at most) as a notification; returns how many
  // were taken: all of them when nobody is subscribed (the data is dropped).
  // When the server's buffer is full it waits for the server to report room
  // (at most `NO_BUFFER_WAIT_S`) and tries once more; 0 when that finds the
  // buffer still full, or on an unexpected result.
  std::size_t write(ByteView buffer) override;

  // Told (on the server's thread) when a central switches notifications of
  // the out characteristic on or off, e.g. to begin a new conversation.
  void set_on_subscription(std::function<void(bool subscribed)> hook);

 private:
  class OutCharacteristic;
  std::size_t send(ByteView chunk, bool wait_when_full);
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  // Shared with the in characteristic, which a server may still hold after the service is gone.
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OutCharacteristic> out_;
  std::shared_ptr<BlePeripheral::Characteristic> in_;
  std::mutex log_mutex_;
  std::optional<double> last_no_subscriber_log_s_;
};

// The central's end of the service on a connected, discovered device.
class BleByteStreamClient : public ByteStream {
 public:
  // The central's names: it receives on "in" and sends on "out".
  static constexpr std::string_view SERVICE_UUID = "00004200-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view IN_CHAR_UUID = "00004201-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view OUT_CHAR_UUID = "00004202-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::size_t CHUNK_SIZE = 20;

  explicit BleByteStreamClient(BleDevicePtr device, const std::optional<std::string>& service_uuid = std::nullopt,
                               const std::optional<std::string>& char_in_uuid = std::nullopt,
                               const std::optional<std::string>& char_out_uuid = std::nullopt);

  // Looks both characteristics up (anywhere on the device) and subscribes to
  // notifications of "in". LookupError "characteristic with UUID %s not
  // found!" when the device lacks one.
  void start() override;
  // Switches notifications off (nothing on a lost link) and ends the event
  // sequence. Never raises; any thread.
  void close() override;
  // Events (chunk, null), one per notification; ends at link loss or close.
  EventSequence event_source() override;
  // Sends the first 20 bytes (at most) without response; returns their
  // count. IOError when the link is gone.
  std::size_t write(ByteView buffer) override;

  int in_value_handle() const { return in_handle_.load(); }
  int out_value_handle() const { return out_handle_.load(); }

 private:
  BleDevicePtr device_;
  std::string service_uuid_;
  std::string char_in_uuid_;
  std::string char_out_uuid_;
  std::atomic<int> in_handle_{-1};
  std::atomic<int> out_handle_{-1};
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
};

// The byte stream to one device over the service: device manager plus
// service client. Not a `BleClient` itself (its `start`/`close` are those of
// the byte stream), but it offers the same scan and lookup.
class BleByteStream : public ByteStream {
 public:
  static constexpr std::string_view SERVICE_UUID = BleByteStreamClient::SERVICE_UUID;
  static constexpr std::string_view IN_CHAR_UUID = BleByteStreamClient::IN_CHAR_UUID;
  static constexpr std::string_view OUT_CHAR_UUID = BleByteStreamClient::OUT_CHAR_UUID;
  // Bond with the device before opening the service.
  static constexpr bool NEED_BOND = false;

  BleByteStream(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                std::optional<std::string> device_address = std::nullopt,
                std::optional<BleAddressType> address_type = std::nullopt, double connect_timeout_s = 3.0,
                int connect_retries = 3);
  ~BleByteStream() override;
  BleByteStream(const BleByteStream&) = delete;
  BleByteStream& operator=(const BleByteStream&) = delete;

  // The client's scan; a service UUID not given means `SERVICE_UUID`, an
  // explicit none no service filter.
  static BleScanResult static_scan_devices(BleClient& ble_client, const Maybe<std::string>& service_uuid = NotSet,
                                           Maybe<std::string> device_address = NotSet,
                                           std::optional<double> timeout_s = DEFAULT_SCAN_TIMEOUT_S);
  // The same through the device manager (time-out: its connect time-out).
  BleScanResult scan_devices(const Maybe<std::string>& service_uuid = NotSet,
                             Maybe<std::string> device_address = NotSet,
                             std::optional<double> timeout_s = std::nullopt);
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt);

  // Finds, connects and discovers the device, then opens the service. On a
  // failure nothing stays open and the failure is passed on.
  void start() override;
  // Closes the service client, disconnects the device and (when managed)
  // closes the central. Never raises; any thread, any number of times.
  void close() override;
  EventSequence event_source() override;
  // IOError "Device not connected!" before start and after close.
  std::size_t write(ByteView buffer) override;

  // The connected device, or null.
  BleDevicePtr device() const;
  RawBleDeviceManager& device_manager() { return manager_; }

 private:
  RawBleDeviceManager manager_;
  mutable std::mutex mutex_;
  std::shared_ptr<BleByteStreamClient> service_client_;  // guarded by mutex_
  BleDevicePtr device_;                                  // guarded by mutex_
};

class BleByteStreamPeripheral : public BlePeripheral, public std::enable_shared_from_this<BleByteStreamPeripheral> {
 public:
  explicit BleByteStreamPeripheral(std::shared_ptr<BleServer> server);

  std::vector<std::string> ad_services() const override { return {std::string(BleByteStreamService::SERVICE_UUID)}; }
  std::vector<std::shared_ptr<Service>> services() const override { return {service_}; }

  // Registers with the server and gives the service. Only once: a second
  // call raises RuntimeError "peripheral can be entered only once".
  std::shared_ptr<BleByteStreamService> enter();
  // Destroys the registration (if any).
  void exit();

  const std::shared_ptr<BleByteStreamService>& service() const { return service_; }

 private:
  std::shared_ptr<BleServer> server_;
  std::shared_ptr<BleByteStreamService> service_;
  std::mutex mutex_;
  bool entered_ = false;
  std::shared_ptr<BlePeripheralRegistration> registration_;
};

}  // namespace quarnel_firmware_api
