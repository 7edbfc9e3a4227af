// A simulated Nimba sensor put on a transport: on the air of a `World`
// (`SimulatedSensor`) or on its own pseudo-terminal (`SerialSensor`), plus the
// transport-level faults a test or the simulator may inject.
//
// `SimulatedSensor` is one `SimPeripheral` whose identity (address, name) and
// advertising payloads come from the `SensorModel` and follow its state, with
// the byte-stream service on it. Each central that subscribes gets a fresh
// `TransmissionSerial` and a `SensorRestServer` on it (the sensor restarts its
// link per connection); both stop when the central unsubscribes or the link
// goes. The byte stream counts as occupied on the model while a central holds
// the connection.
//
// `SerialSensor` serves the same framing on the master side of a pty pair;
// a client opens the slave path (`port()`).
//
// Faults act between the layers: answers are delayed and requests for silent
// URIs dropped between the transmission and the REST server; overload
// refusals are decided on the sensor's byte stream, per data frame of the
// host; link loss is handed to the emulated radio (BLE only).
//
// Threads: construct and destroy from one thread; `set_faults`/`faults` and
// the accessors from any thread, while running. Nothing here blocks a dongle
// thread: subscription and connection changes are only queued; a session
// thread starts and stops the sessions. The shared model outlives both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware_api/transmission.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sim_clock.hpp"
#include "simulator/world.hpp"

namespace velmora::sim {

// Transport-level faults of one simulated sensor. (Storage faults stay on SignalStorageModel.)
struct SensorFaults {
  Seconds answer_delay{0.0};          // slow answers: every answer is sent this much later
  std::set<std::string> silent_uris;  // requests to these URIs get no answer at all
  double overload_probability = 0.0;  // chance a data frame from the host is refused with the overload kind (0x26)
  std::optional<Seconds> link_loss_after;            // BLE only: link lost this long after each connect
  std::optional<std::size_t> link_loss_after_bytes;  // BLE only: link lost after this many payload bytes
  std::uint32_t seed = 1;

  bool operator==(const SensorFaults&) const = default;
};

// {"answer_delay_s": 0.0, "silent_uris": [...], "overload_probability": 0.0,
//  "link_loss_after_s": null, "link_loss_after_bytes": null, "seed": 1}
nlohmann::ordered_json to_json(const SensorFaults& faults);
// ValueError on a bad field; missing fields keep defaults.
SensorFaults sensor_faults_from_json(const nlohmann::json& value);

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

// A sensor reached directly over its own pseudo-terminal: the framing without BLE.
class SerialSensor {
 public:
  explicit SerialSensor(std::shared_ptr<SensorModel> model,
                        std::optional<quarnel_firmware_api::TransmissionSettings> settings = std::nullopt);
  ~SerialSensor();  // closes the pty (the peer sees EOF/hang-up)
  SerialSensor(const SerialSensor&) = delete;
  SerialSensor& operator=(const SerialSensor&) = delete;

  const std::string& port() const;  // the path a client opens, e.g. /dev/pts/7
  const std::shared_ptr<SensorModel>& model() const;
  void set_faults(SensorFaults faults);  // link-loss fields ignored here
  SensorFaults faults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
