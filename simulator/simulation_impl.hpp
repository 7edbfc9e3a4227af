// The inside of `Simulation`, shared by its two halves: simulation.cpp
// starts the world, records data before the start, follows firmware
// versions and stops it all; simulation_control.cpp answers the control API
// (/control/sensors/...). Nothing outside these two files includes this
// header.
//
// Threads: as `Simulation` (simulation.hpp). The sensors, the world and the
// servers are set up by `start` on the constructing thread and not replaced
// afterwards; control handlers run on the HTTP server's threads and reach the
// sensors through their own locks; `record_mutex` serialises recording jumps;
// `poll_mutex` guards `stopping`.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware_api/core/log.hpp"
#include "simulator/serial_sensor.hpp"
#include "simulator/sim_clock.hpp"
#include "simulator/simulation.hpp"

namespace velmora::sim {

// The system clock plus a shift that only grows: the sensor's own time base,
// which the simulation moves ahead to let a sensor live through hours of
// recording at once.
class ShiftedClock final : public Clock {
 public:
  std::int64_t now_us() const override { return base_.now_us() + shift_us_.load(); }
  void jump(std::int64_t by_us) { shift_us_ += by_us; }

 private:
  SystemClock base_;
  std::atomic<std::int64_t> shift_us_{0};
};

// Lower case, '-' as '_': names compare in this form.
inline std::string normalized(std::string_view name) {
  std::string out;
  for (const char c : name)
    out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Simulation::Impl {
  struct Sensor {
    std::size_t index = 0;
    SensorSetup setup;
    std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();
    std::unique_ptr<SimulatedSensor> ble;
    std::unique_ptr<SerialSensor> serial;
    std::shared_ptr<SensorModel> model;
    std::string dms_version;  // the version the DMS record holds; poll thread only once running
  };

  SimulationOptions options;
  quarnel_firmware_api::log::Logger logger = quarnel_firmware_api::log::get("velmora.sim");
  std::unique_ptr<MockServers> servers;
  std::unique_ptr<World> world;
  std::vector<std::unique_ptr<Sensor>> sensors;
  std::mutex record_mutex;  // one recording jump at a time

  std::mutex poll_mutex;
  std::condition_variable poll_wake;
  bool stopping = false;  // guarded by poll_mutex
  std::thread poll_thread;

  // Arrivals and departures (reach thread only once running).
  struct Arrival {
    std::size_t sensor = 0;
    std::chrono::steady_clock::time_point at;
    bool arrived = false;
  };
  std::vector<Arrival> arrivals;
  std::thread reach_thread;

  explicit Impl(SimulationOptions o);
  ~Impl();

  // simulation.cpp
  void validate() const;
  void start();
  void add_sensor(std::size_t index);
  // The world's link faults under the sensor's own link-loss faults.
  void apply_link_faults(Sensor& s);
  void record_before_start(Sensor& s);
  void record(Sensor& s, double hours);
  void poll_versions();
  // The arriving sensors, out of reach until their time.
  void add_arrivals();
  void follow_reach();
  // Every dongle's reach of a BLE sensor.
  void set_reach_everywhere(Sensor& s, bool in_reach);

  // simulation_control.cpp
  Sensor& find(const std::string& key);
  nlohmann::ordered_json sensor_json(Sensor& s);
  nlohmann::ordered_json change_sensor(Sensor& s, const nlohmann::json& body);
  SensorFaults faults_of(const Sensor& s) const;
  void set_faults_of(Sensor& s, SensorFaults faults);
  nlohmann::ordered_json put_faults(Sensor& s, const nlohmann::json& body);
  void add_control_routes();
};

}  // namespace velmora::sim
