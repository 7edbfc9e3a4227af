// A small simulated room for the central's end-to-end tests: emulated
// BLED112 dongles and simulated peripherals, among them one that answers
// REST requests over the byte-stream service (a `JsonRestServer` on a
// `TransmissionSerial` per connected central, as a sensor runs it).
//
// Header-only: it needs the simulator, which the test support library does
// not link. Threads: construct and destroy from the test's thread; the
// peripheral's sessions run on a thread of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"

namespace velmora::test {

namespace sim = velmora::sim;

// Polls `done` until it holds, for at most `timeout`; for states that no
// queue reports (the emulated peripheral's side of a link).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Nimba manufacturer data: company 3062, format 0, state, beacon value.
inline bgapi::Bytes nimba_manufacturer_data(std::uint8_t state, bool occupied = false, std::uint16_t beacon = 37003) {
  return {0xF6,
          0x0B,
          0x00,
          static_cast<std::uint8_t>(state | (occupied ? 0x20 : 0x00)),
          static_cast<std::uint8_t>(beacon & 0xFF),
          static_cast<std::uint8_t>(beacon >> 8)};
}

inline sim::SimPeripheral::Config peripheral_config(const bgapi::BdAddr& address, std::string name,
                                                    std::uint8_t address_type = 1) {
  sim::SimPeripheral::Config c;
  c.address = address;
  c.address_type = address_type;
  c.name = std::move(name);
  c.adv_interval = std::chrono::milliseconds(20);
  return c;
}

inline quarnel_firmware_api::TransmissionSettings quick_transmission() {
  quarnel_firmware_api::TransmissionSettings s;
  s.ack_timeout = 0.5;
  return s;
}

// A device serving `module` over the byte-stream service to whichever
// central subscribes.
class RestPeripheral {
 public:
  RestPeripheral(sim::World& world, sim::SimPeripheral::Config config,
                 std::shared_ptr<quarnel_firmware_api::RestModule> module,
                 std::optional<quarnel_firmware_api::TransmissionSettings> settings = quick_transmission())
      : module_(std::move(module)),
        settings_(settings),
        server_(std::make_shared<sim::EmulatedBleServer>(world, std::move(config))) {
    peripheral_ = std::make_shared<quarnel_firmware_api::BleByteStreamPeripheral>(server_);
    service_ = peripheral_->enter();
    service_->set_on_subscription([this](bool subscribed) { changes_.push(subscribed); });
    sessions_ = std::thread([this] { run_sessions(); });
    server_->start();
  }
  ~RestPeripheral() {
    server_->close();
    changes_.push(std::nullopt);
    sessions_.join();
    peripheral_->exit();
  }
  RestPeripheral(const RestPeripheral&) = delete;
  RestPeripheral& operator=(const RestPeripheral&) = delete;

  const std::shared_ptr<sim::SimPeripheral>& device() const { return server_->device(); }
  // Conversations begun so far (one per subscribing central).
  std::size_t sessions() const { return sessions_started_.load(); }

 private:
  void run_sessions() {
    namespace qfa = quarnel_firmware_api;
    std::shared_ptr<qfa::TransmissionSerial> transmission;
    std::unique_ptr<qfa::JsonRestServer> server;
    std::optional<qfa::RestServer::ModuleRegistration> registration;
    auto end_session = [&] {
      if (!server) return;
      try {
        server->stop();
      } catch (const std::exception& e) {
        qfa::log::get("velmora.sim")->warn("stopping the REST server failed: {}", e.what());
      }
      registration.reset();
      server.reset();
      transmission.reset();
    };
    for (;;) {
      auto change = changes_.pop();
      if (!change || !*change) {
        end_session();
        if (!change) return;
        continue;
      }
      if (server) continue;
      try {
        transmission = std::make_shared<qfa::TransmissionSerial>(service_, settings_);
        server = std::make_unique<qfa::JsonRestServer>(
            transmission, std::make_shared<const qfa::PacketJsonTransferRequestSerializer>());
        registration.emplace(server->register_module(module_));
        server->start();
        ++sessions_started_;
      } catch (const std::exception& e) {
        qfa::log::get("velmora.sim")->error("REST peripheral could not start: {}", e.what());
        registration.reset();
        server.reset();
        transmission.reset();
      }
    }
  }

  std::shared_ptr<quarnel_firmware_api::RestModule> module_;
  std::optional<quarnel_firmware_api::TransmissionSettings> settings_;
  std::shared_ptr<sim::EmulatedBleServer> server_;
  std::shared_ptr<quarnel_firmware_api::BleByteStreamPeripheral> peripheral_;
  std::shared_ptr<quarnel_firmware_api::BleByteStreamService> service_;
  quarnel_firmware_api::BlockingQueue<std::optional<bool>> changes_;
  std::atomic<std::size_t> sessions_started_{0};
  std::thread sessions_;
};

}  // namespace velmora::test
