// Transport-level faults of a simulated sensor, and the two pieces that apply
// them on the sensor's side of a link:
//
// `FaultSwitch`: the faults in force (changeable while sessions run) and the
// random source of overload decisions, shared by every session of a sensor.
//
// `FaultyTransmission`: sits between the sensor's `TransmissionSerial` and
// its REST server. Incoming requests for a silent URI are dropped (never
// answered); outgoing packets are sent `answer_delay` later, in the order
// they were pushed.
//
// `OverloadStream`: sits between the sensor's byte stream and its
// `TransmissionSerial`. It follows the host's frames in the received bytes
// and, with the overload probability, drops an acknowledged data frame
// before the transmission sees it and answers it with the overload
// acknowledgement itself, so the host retransmits it after its pause.
//
// The sensor's whole stack on one link, with these between its layers, is
// `SensorSession` (sensor_session.hpp).
//
// Threads: `FaultSwitch` from any thread. `FaultyTransmission` keeps the
// `Transmission` contract (push/close from any thread, one consumer of the
// events) and runs one thread for delayed packets between `start` and its
// destruction. `OverloadStream` keeps the `ByteStream` contract; its
// injected acknowledgements and the transmission's writes share a lock, and
// each `write` hands the whole buffer down, so an injected frame lands
// between two frames of the sensor's own output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/world.hpp"

namespace velmora::sim {

// Transport-level faults of one simulated sensor. (Storage faults stay on SignalStorageModel.)
struct SensorFaults {
  Seconds answer_delay{0.0};               // slow answers: every answer is sent this much later
  std::set<std::string> silent_uris;       // requests to these URIs get no answer at all
  double overload_probability = 0.0;       // chance a data frame from the host is refused with the overload kind (0x26)
  std::optional<Seconds> link_loss_after;  // BLE only: link lost this long after each connect
  std::optional<std::size_t> link_loss_after_bytes;  // BLE only: link lost after this many payload bytes
  std::uint32_t seed = 1;

  bool operator==(const SensorFaults&) const = default;
};

// {"answer_delay_s": 0.0, "silent_uris": [], "overload_probability": 0.0,
//  "link_loss_after_s": null, "link_loss_after_bytes": null, "seed": 1}
nlohmann::ordered_json to_json(const SensorFaults& faults);
// The same layout back; ValueError on a bad or unknown field (times above
// 1e6 s included); missing fields (and null link-loss fields) keep the
// defaults.
SensorFaults sensor_faults_from_json(const nlohmann::json& value);

class FaultSwitch {
 public:
  explicit FaultSwitch(SensorFaults faults = {});

  // A new seed restarts the overload decisions.
  void set(SensorFaults faults);
  SensorFaults get() const;
  Seconds answer_delay() const;
  bool silent(const std::string& uri) const;
  // One overload decision for one data frame.
  bool draw_overload();

 private:
  mutable std::mutex mutex_;
  SensorFaults faults_;
  std::mt19937 rng_;
};

class FaultyTransmission : public quarnel_firmware_api::Transmission {
 public:
  // Told the URI of every request handed up and of every answer handed down
  // (when it really goes out, after any delay); log packets are not told.
  using TransferObserver = std::function<void(const std::string& uri, bool answer)>;

  FaultyTransmission(std::shared_ptr<quarnel_firmware_api::TransmissionSerial> inner,
                     std::shared_ptr<FaultSwitch> faults, TransferObserver observer = {});
  // Closes, then waits for the delay thread.
  ~FaultyTransmission() override;
  FaultyTransmission(const FaultyTransmission&) = delete;
  FaultyTransmission& operator=(const FaultyTransmission&) = delete;

  void start() override;
  // Delayed packets not yet handed down are dropped, as the link ends anyway.
  void close() override;
  quarnel_firmware_api::EventSequence event_source() override;
  // ValueError for a packet longer than the inner transmission takes.
  void push(quarnel_firmware_api::Bytes packet) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    Clock::time_point due;
    quarnel_firmware_api::Bytes packet;
  };
  void run_delays();
  void send(quarnel_firmware_api::Bytes packet);

  std::shared_ptr<quarnel_firmware_api::TransmissionSerial> inner_;
  std::shared_ptr<FaultSwitch> faults_;
  TransferObserver observer_;
  quarnel_firmware_api::log::Logger logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delayed> delayed_;  // due times never decrease
  bool closed_ = false;
  std::thread delays_;
};

class OverloadStream : public quarnel_firmware_api::ByteStream {
 public:
  OverloadStream(std::shared_ptr<quarnel_firmware_api::ByteStream> inner, std::shared_ptr<FaultSwitch> faults);

  void start() override;
  // Closes the inner stream once, however often it is called.
  void close() override;
  quarnel_firmware_api::EventSequence event_source() override;
  // Hands all of `buffer` down before returning; IOError from the inner
  // stream passes, and a closed stream takes nothing more.
  std::size_t write(quarnel_firmware_api::ByteView buffer) override;

  // Data frames refused so far.
  std::size_t refused() const { return refused_.load(); }

 private:
  class Filter;
  void write_all(quarnel_firmware_api::ByteView buffer);

  std::shared_ptr<quarnel_firmware_api::ByteStream> inner_;
  std::shared_ptr<FaultSwitch> faults_;
  std::mutex write_mutex_;
  quarnel_firmware_api::OneShotSemaphore close_once_;
  std::atomic<std::size_t> refused_{0};
};

}  // namespace velmora::sim
