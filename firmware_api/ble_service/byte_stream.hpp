// The byte stream over the sensor's BLE byte-stream service, peripheral side.
//
// The service has two characteristics: the central writes bytes (with or
// without response) to the in characteristic, and receives the peripheral's
// bytes as notifications of the out characteristic, 20 bytes at most each.
// `BleByteStreamService` is the `ByteStream` a program acting as the device
// runs its transmission on; `BleByteStreamPeripheral` registers it with a
// `BleServer`.
//
// Threads: the characteristics' reactions run on the server's thread and
// only enqueue; `write` comes from the transmission's transmitter thread;
// `event_source()` is read by one consumer; `start`/`close` from the owner
// (close from any thread). The receive queue is the hand-over point.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/ble.hpp"
#include "firmware_api/communication.hpp"
#include "firmware_api/event.hpp"

namespace quarnel_firmware_api {

class BleByteStreamService : public ByteStream, public BlePeripheral::Service {
 public:
  // The peripheral's names: it sends on "out" and receives on "in".
  static constexpr std::string_view SERVICE_UUID = "00004200-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view OUT_CHAR_UUID = "00004201-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::string_view IN_CHAR_UUID = "00004202-F366-40B2-AC37-70CCE0AA83B1";
  static constexpr std::size_t CHUNK_SIZE = 20;
  static constexpr double NO_SUBSCRIBER_LOG_INTERVAL_S = 15.0;

  BleByteStreamService();

  // Values written by the central are queued only between start and close.
  void start() override;
  // Ends the event sequence.
  void close() override;
  EventSequence event_source() override;
  // Sends the first 20 bytes (at most) as a notification; returns how many
  // were taken: all of them when nobody is subscribed (the data is dropped),
  // 0 when the server's buffer is full (after a 10 ms pause) or on an
  // unexpected result.
  std::size_t write(ByteView buffer) override;

  // Told (on the server's thread) when a central switches notifications of
  // the out characteristic on or off, e.g. to begin a new conversation.
  void set_on_subscription(std::function<void(bool subscribed)> hook);

 private:
  class OutCharacteristic;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  // Shared with the in characteristic, which a server may still hold after the service is gone.
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OutCharacteristic> out_;
  std::shared_ptr<BlePeripheral::Characteristic> in_;
  std::mutex log_mutex_;
  std::optional<double> last_no_subscriber_log_s_;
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
