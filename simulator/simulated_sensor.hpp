// A simulated Nimba sensor on the air of a `World`.
//
// `SimulatedSensor` is one `SimPeripheral` whose identity (address, name) and
// advertising payloads come from the `SensorModel` and follow its state, with
// the byte-stream service on it. Each central that subscribes gets a fresh
// `TransmissionSerial` and a `SensorRestServer` on it (the sensor restarts its
// link per connection); both stop when the central unsubscribes or the link
// goes. The byte stream counts as occupied on the model while a central holds
// the connection.
//
// `SerialSensor` (serial_sensor.hpp) serves the same sessions on a
// pseudo-terminal. Faults (sensor_faults.hpp) act between the layers: answers
// are delayed and requests for silent URIs dropped between the transmission
// and the REST server; overload refusals are decided on the sensor's byte
// stream, per data frame of the host; link loss is handed to the emulated
// radio (BLE only).
//
// Threads: construct and destroy from one thread; `set_faults`/`faults` and
// the accessors from any thread, while running. Nothing here blocks a dongle
// thread: subscription and connection changes are only queued; a session
// thread starts and stops the sessions and refreshes the advertising
// payloads (every 50 ms and after each change), so dongle threads read a
// cached copy and never wait for the model's lock.
//
// Ownership: the sensor owns its model (shared, e.g. with tests) and its
// `SimPeripheral` (shared with the World). Destroy the sensor before the
// World it is in: leaving the world needs it. A central still connected at
// destruction keeps its link, but its session is gone.
#pragma once

#include <memory>
#include <optional>

#include "firmware_api/link/transmission.hpp"
#include "simulator/sensor_faults.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/serial_sensor.hpp"
#include "simulator/sim_clock.hpp"
#include "simulator/world.hpp"

namespace velmora::sim {

// A sensor on the air: the model, advertising from the model (refreshed as its state, occupation and live
// temperature change), the byte-stream service with a TransmissionSerial + SensorRestServer per central.
class SimulatedSensor {
 public:
  SimulatedSensor(World& world, SensorConfig config, std::shared_ptr<const Clock> clock,
                  std::optional<quarnel_firmware_api::TransmissionSettings> settings = std::nullopt);
  ~SimulatedSensor();  // leaves the world, ends any session
  SimulatedSensor(const SimulatedSensor&) = delete;
  SimulatedSensor& operator=(const SimulatedSensor&) = delete;

  const std::shared_ptr<SensorModel>& model() const;
  const std::shared_ptr<SimPeripheral>& device() const;
  void set_faults(SensorFaults faults);
  SensorFaults faults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
