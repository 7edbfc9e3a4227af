// The whole simulated world in one object: emulated BLED112 dongles, simulated
// sensors on the air or on their own pseudo-terminals, and the mock HTTP
// servers, with every sensor registered at the mock device management server.
//
// `Simulation` is what `velmora --simulate`, `velmora-cli --simulate` and
// `velmora-sim` run. Its `environment()` gives the VELMORA_* settings that
// point the program at it; the program then runs its ordinary code path.
//
// Recorded data before the start: each sensor runs on a clock of its own
// that follows the system clock plus a shift. To give a sensor `hours` of
// data, its device time is set back by that span (PUT "/time", as a host
// would) and its clock jumps ahead by the same span, so the device time stays
// the true time while the sensor catches up on `hours` of recording at once:
// the buckets carry the past hours' time stamps and end at the present. A
// sensor that already holds data cannot record into the past without
// breaking its time order; there the clock jumps ahead alone and the device
// time runs ahead of the wall clock by the span until a host sets "/time".
// Storage rings are sized so the recorded hours fit (with room to spare).
//
// Arrivals and departures (`SimulationOptions::arrivals`,
// `leave_after_ready_s`): a thread brings each arriving sensor into reach at
// its time and takes a sensor out of reach once it has been READY for the
// time set, checking every 50 ms.
//
// Firmware versions: a background thread polls every sensor's firmware
// version (about every 200 ms) and writes a change (after a flash) into the
// sensor's DMS record.
//
// Control API (on the mock servers, JSON in and out; <key> is a sensor's
// address "C6:55:44:33:AB:CD" or its device id):
//   GET    /control/sensors                  every sensor, in order
//   GET    /control/sensors/<key>            one sensor
//   PUT    /control/sensors/<key>            {"state": name or number, "battery": volts | null (follow the
//                                             physiology again), "in_reach": bool | [bool per dongle]
//                                             | {"<dongle>": bool}, "rssi": dBm | [per dongle] | {"<dongle>": dBm}}
//   GET    /control/sensors/<key>/faults     the sensor's transport faults
//   PUT    /control/sensors/<key>/faults     SensorFaults JSON plus "buckets": [{"seq": n | "newest": k,
//                                             "fault": "invalid" | "unknown_type" | "unparsable" |
//                                             "seq_mismatch" | "missing" | "timeless" | "reshaped"}]
//   DELETE /control/sensors/<key>/faults     clears the transport faults (bucket faults stay: the data is damaged)
//   POST   /control/sensors/<key>/record     {"hours": h}: the sensor lives through h hours of recording now
//   GET    /control/dongles                  every dongle's radio counters: bytes each way, commands,
//                                            refused writes, connections
// A state change goes through the sensor's own rules (a refused one answers
// 400). A pinned battery voltage is what "/battery" reports; recorded data
// keeps the physiology's.
//
// Threads: construct and destroy on one thread. `environment`, `sensors`,
// `world`, `servers` and `record` may be called from any thread while the
// simulation lives; control requests run on the HTTP server's threads.
// Construction blocks until every pty and the HTTP server listen;
// destruction stops the servers, the version poll, the dongles and the
// sensors, and closes every pty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/mock_servers.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/simulated_sensor.hpp"
#include "simulator/world.hpp"

namespace velmora::sim {

// The serial ports of sensors reached over their own pty, separated like the
// dongle list.
inline constexpr std::string_view SERIAL_SENSOR_PORTS_ENV = "VELMORA_SERIAL_SENSOR_PORTS";
inline constexpr std::string_view BLED112_PORTS_SETTING = "VELMORA_BLED112_PORTS";

// "current", "no-device-settings", "ant-only-hr", "ant-only-hr-no-clear",
// "no-hr", "legacy", "no-bootloader", "factory".
std::string_view profile_name(FirmwareProfile profile);
// Also takes underscores and any case; ValueError for an unknown name.
FirmwareProfile profile_from_name(std::string_view name);
// "ordinary" or "heat-stress" (any case, dash or underscore); ValueError otherwise.
Wearer wearer_from_name(std::string_view name);
// A state by name ("logging", "DOWNLOAD_READY", "download-ready") or number;
// ValueError otherwise.
DeviceStatus status_from_name(std::string_view name);
// States in which a sensor can hold recorded data.
bool can_hold_recorded_data(DeviceStatus status);

struct SensorSetup {
  FirmwareProfile profile = FirmwareProfile::Current;
  DeviceStatus status = DeviceStatus::READY;
  // Data recorded before the simulation starts, at most 48 hours; needs a
  // state that holds data (`can_hold_recorded_data`).
  double recorded_hours = 0.0;
  SensorFaults faults;
  bool serial = false;  // reached over its own pty instead of BLE
  // Also advertises the byte-stream service (see SensorConfig).
  bool advertises_byte_stream = false;
  Wearer wearer = Wearer::Ordinary;
  double heat_ramp_minutes = 20.0;
  double adv_interval_s = 0.1;
};

// Sensors brought to the dongles one after another, as to a download
// station: each in "Download ready" with recorded data, out of reach at the
// start and in reach of every dongle from its time on. The k-th of n
// (k = 1..n) arrives k/n of `over_minutes` after the start (all at once
// with 0).
struct Arrivals {
  std::size_t count = 0;
  double over_minutes = 0.0;
  double recorded_hours = 0.25;
};

struct SimulationOptions {
  std::size_t dongles = 2;
  std::vector<SensorSetup> sensors;
  // Added after `sensors` (so their indices follow those).
  Arrivals arrivals;
  // Every BLE sensor that is put into READY leaves the reach of every dongle
  // this many seconds later; none: sensors stay.
  std::optional<double> leave_after_ready_s;
  std::uint64_t seed = 1;
  LinkModel link;
  LinkFaults link_faults;  // for every BLE sensor's link, under its own link-loss faults
  int http_port = 0;       // 0: any free port

  // Two dongles, five sensors in different states and profiles, three of
  // them with recorded data.
  static SimulationOptions default_world();
};

class Simulation {
 public:
  // Starts dongles, sensors and servers and registers the sensors with the
  // DMS; returns when all listen. ValueError for options that make no sense
  // (no dongle for BLE sensors, recorded data in a state that holds none);
  // IOError when the HTTP port cannot be bound.
  explicit Simulation(SimulationOptions options);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Every VELMORA_* setting that points the program here: the dongles' ptys,
  // the serial sensors' ptys (only when there are any), the servers'
  // addresses and the DMS token. Hand it to the program, never to a log.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // setenv() of each pair, for the in-process use.
  void apply_environment() const;

  World& world();
  MockServers& servers();
  const SimulationOptions& options() const;
  // In order of the options, BLE and serial alike.
  std::vector<std::shared_ptr<SensorModel>> sensors() const;
  // The pty of a serial sensor, empty for a BLE one.
  std::string serial_port(std::size_t index) const;

  // The sensor lives through `hours` of recording now (see the top of this
  // file). ValueError when it is not recording or hours is not above 0 and
  // at most 48; a ring that fills up overwrites its oldest buckets.
  void record(std::size_t index, double hours);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
