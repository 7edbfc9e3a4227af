// The peripheral role on the emulator: a `BleServer` that is one simulated
// BLE device in the World. A simulated sensor registers its `BlePeripheral`s
// on it; their services join the device's GATT database (after the generic
// access service), their `ad_services` its scan response, and the
// characteristics' reactions are called when a central, through an emulated
// BLED112, reads, writes or subscribes.
//
// Threads: `start`, `close` and `register_peripheral` from the owner; the
// characteristics' reactions run on the thread of the dongle holding the
// connection; notify callbacks may be called from any thread.
//
// A registration's `destroy` stops the peripheral from serving (its
// characteristics refuse reads and writes, its UUIDs leave the scan
// response); the GATT layout itself stays, as handles must not move.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "firmware_api/ble/ble.hpp"
#include "simulator/world.hpp"

namespace velmora::sim {

// "00004200-F366-40B2-AC37-70CCE0AA83B1" or "2902" → little-endian bytes.
bgapi::Bytes uuid_text_to_bytes(std::string_view uuid);

class EmulatedBleServer : public quarnel_firmware_api::BleServer,
                          public std::enable_shared_from_this<EmulatedBleServer> {
 public:
  EmulatedBleServer(World& world, SimPeripheral::Config config);
  // Serves a ready-made device (e.g. one with its own advertising payloads).
  EmulatedBleServer(World& world, std::shared_ptr<SimPeripheral> device);
  ~EmulatedBleServer() override;

  // Starts advertising (the device joins the world); idempotent.
  EmulatedBleServer& start() override;
  // Stops advertising and leaves the world; a central still connected keeps
  // its link until it disconnects. Idempotent.
  EmulatedBleServer& close() override;
  std::shared_ptr<quarnel_firmware_api::BlePeripheralRegistration> register_peripheral(
      std::shared_ptr<quarnel_firmware_api::BlePeripheral> peripheral) override;

  const std::shared_ptr<SimPeripheral>& device() const { return device_; }

 private:
  class Registration;
  World& world_;
  std::shared_ptr<SimPeripheral> device_;
  std::mutex mutex_;
  bool started_ = false;
};

}  // namespace velmora::sim
