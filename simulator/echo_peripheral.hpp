// A tiny simulated device for tests and benchmarks: the byte-stream service
// with a `TransmissionSerial` on it that sends every packet it receives
// straight back.
//
// Each central that subscribes to the out characteristic gets a fresh
// transmission (as a sensor restarts its link per connection); it is closed
// when the central unsubscribes or goes away.
//
// Threads: a session thread starts and stops transmissions (subscription
// changes arrive on a dongle thread, which must not block), and a consumer
// thread per transmission echoes. Construct and destroy from one thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/emulated_ble_server.hpp"

namespace velmora::sim {

class EchoPeripheral {
 public:
  EchoPeripheral(World& world, SimPeripheral::Config config,
                 std::optional<quarnel_firmware_api::TransmissionSettings> settings = std::nullopt);
  ~EchoPeripheral();
  EchoPeripheral(const EchoPeripheral&) = delete;
  EchoPeripheral& operator=(const EchoPeripheral&) = delete;

  const std::shared_ptr<EmulatedBleServer>& server() const { return server_; }
  const std::shared_ptr<SimPeripheral>& device() const { return server_->device(); }
  // Packets echoed so far, over all sessions.
  std::size_t echoed() const { return echoed_.load(); }

 private:
  void run_sessions();

  std::optional<quarnel_firmware_api::TransmissionSettings> settings_;
  std::shared_ptr<EmulatedBleServer> server_;
  std::shared_ptr<quarnel_firmware_api::BleByteStreamPeripheral> peripheral_;
  std::shared_ptr<quarnel_firmware_api::BleByteStreamService> service_;
  // true: subscribed, false: unsubscribed, nullopt: stop.
  // Shared with the subscription hook, which a dongle thread may call late.
  std::shared_ptr<quarnel_firmware_api::BlockingQueue<std::optional<bool>>> changes_ =
      std::make_shared<quarnel_firmware_api::BlockingQueue<std::optional<bool>>>();
  std::atomic<std::size_t> echoed_{0};
  std::thread sessions_;
};

}  // namespace velmora::sim
