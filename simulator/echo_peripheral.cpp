/*
 * Runs an echo device: the constructor points the byte-stream service's subscription hook at a
 * queue, a session thread turns each queued change into starting or closing a TransmissionSerial,
 * and a thread per session pushes every incoming packet back. The destructor closes the server,
 * clears the hook and queues the stop value before joining the session thread, so the last session
 * is closed before the peripheral exits.
 */
#include "simulator/echo_peripheral.hpp"

#include "firmware_api/core/log.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

EchoPeripheral::EchoPeripheral(World& world, SimPeripheral::Config config,
                               std::optional<qfa::TransmissionSettings> settings)
    : settings_(settings), server_(std::make_shared<EmulatedBleServer>(world, std::move(config))) {
  peripheral_ = std::make_shared<qfa::BleByteStreamPeripheral>(server_);
  service_ = peripheral_->enter();
  // The hook captures the queue by shared pointer rather than `this`, so a late call from a dongle
  // thread still has a queue to push into.
  service_->set_on_subscription([changes = changes_](bool subscribed) { changes->push(subscribed); });
  sessions_ = std::thread([this] { run_sessions(); });
  // Started last, once the hook and the session thread exist to take subscription changes.
  server_->start();
}

EchoPeripheral::~EchoPeripheral() {
  server_->close();
  service_->set_on_subscription({});
  changes_->push(std::nullopt);
  sessions_.join();
  peripheral_->exit();
}

void EchoPeripheral::run_sessions() {
  std::unique_ptr<qfa::TransmissionSerial> transmission;
  std::thread echo;
  // The echo thread holds a raw pointer to the transmission, so the transmission is closed and the
  // thread joined before the transmission is freed.
  auto end_session = [&] {
    if (!transmission) return;
    transmission->close();
    echo.join();
    transmission.reset();
  };
  for (;;) {
    auto change = changes_->pop();
    // An unsubscribe (false) and the stop value (nullopt) both end the current session; only
    // nullopt also ends this thread.
    if (!change || !*change) {
      end_session();
      if (!change) return;
      continue;
    }
    if (transmission) continue;  // already serving this central
    try {
      transmission = std::make_unique<qfa::TransmissionSerial>(service_, settings_);
      transmission->start();
    } catch (const std::exception& e) {
      qfa::log::get("velmora.sim")->error("echo peripheral could not start: {}", e.what());
      // Leaves no transmission behind, so the next subscription tries again.
      transmission.reset();
      continue;
    }
    echo = std::thread([this, t = transmission.get()] {
      auto events = t->event_source();
      while (auto event = events.next()) {
        if (event->meta != qfa::Transmission::META_INCOMING) continue;
        try {
          t->push(event->data);
          ++echoed_;
        } catch (const std::exception& e) {
          qfa::log::get("velmora.sim")->warn("echo failed: {}", e.what());
        }
      }
    });
  }
}

}  // namespace velmora::sim
