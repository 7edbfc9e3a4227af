/*
 * Builds and runs a complete simulated setup from SimulationOptions: mock servers, a World with
 * dongles, and one sensor per setup, either BLE or serial, each registered at the mock DMS. start
 * runs in a fixed order: validation, servers, world and dongles, the configured sensors with any
 * pre-recorded data, timed arrivals, control routes, and then the background threads. One thread
 * copies each sensor's firmware version into the DMS every 200 ms. A second thread exists only
 * when arrivals or a leave time are set, and it moves sensors into and out of reach. Both threads
 * sleep on poll_wake under poll_mutex and end once stopping is set.
 */
#include "simulator/simulation.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/simulation_impl.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;

namespace {

constexpr double US_PER_HOUR = 3'600'000'000.0;
// Two days of data already take tens of megabytes per sensor.
constexpr double MAX_RECORDED_HOURS = 48.0;
constexpr auto VERSION_POLL_INTERVAL = std::chrono::milliseconds(200);

// The order in which profile_from_name tries profiles; a profile missing here cannot be found by
// name.
constexpr FirmwareProfile ALL_PROFILES[] = {
    FirmwareProfile::Current,      FirmwareProfile::NoDeviceSettings,
    FirmwareProfile::AntOnlyHr,    FirmwareProfile::AntOnlyHrNoClear,
    FirmwareProfile::NoHr,         FirmwareProfile::Legacy,
    FirmwareProfile::NoBootloader, FirmwareProfile::Factory,
};

// Distinct, well-mixed seeds per sensor from the world's seed.
std::uint64_t sensor_seed(std::uint64_t seed, std::size_t index) {
  // Offsets the seed by a multiple of index + 1, then scrambles it with three xor-shift steps, two
  // of them followed by multiplies, so neighbouring indices get unrelated seeds. The + 1 keeps
  // index 0 from scrambling the bare world seed.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void check_hours(double hours, bool allow_zero) {
  // NaN and infinities fail isfinite, zero passes only with allow_zero, and the upper bound is
  // inclusive: 48.0 passes, 48.01 throws.
  if (!std::isfinite(hours) || hours < 0.0 || (!allow_zero && hours == 0.0) || hours > MAX_RECORDED_HOURS)
    throw qfa::ValueError("recorded hours must be " + std::string(allow_zero ? "from 0" : "above 0") + " to " +
                          std::to_string(static_cast<int>(MAX_RECORDED_HOURS)));
}

// The profile's storage with a ring large enough for `hours` of native data
// and its preview buckets, a quarter to spare.
StorageConfig storage_for(FirmwareProfile profile, double hours) {
  const auto traits = profile_traits(profile);
  StorageConfig s;
  s.version = traits.storage_version;
  s.storage_format = traits.storage_format;
  // One native bucket spans 400000 us × 24 = 9.6 s. For 1 hour: 375 native buckets, ×(1 + 1/24)
  // for preview = 390.6, ×1.25 = 488.3, +32 = 488.3 + 32 = 520.3, so 521 buckets.
  const double bucket_us = static_cast<double>(s.native_interval_us) * s.samples_per_bucket;
  const double native = hours * US_PER_HOUR / bucket_us;
  const double needed = native * (1.0 + 1.0 / s.samples_per_bucket) * 1.25 + 32.0;
  // Never below the default of 256; 0 hours gives a need of 32, so the ring keeps 256.
  s.bucket_count = std::max(s.bucket_count, static_cast<int>(std::ceil(needed)));
  return s;
}

// Legacy sensors always use the legacy channel; the others rotate by index, with indices 2, 5, 8,
// … on research.
std::string channel_for(FirmwareProfile profile, std::size_t index) {
  if (profile == FirmwareProfile::Legacy) return "legacy";
  return index % 3 == 2 ? "research" : "nimba";
}

}  // namespace

// ---- names ------------------------------------------------------------------

std::string_view profile_name(FirmwareProfile profile) {
  switch (profile) {
    case FirmwareProfile::Current:
      return "current";
    case FirmwareProfile::NoDeviceSettings:
      return "no-device-settings";
    case FirmwareProfile::AntOnlyHr:
      return "ant-only-hr";
    case FirmwareProfile::AntOnlyHrNoClear:
      return "ant-only-hr-no-clear";
    case FirmwareProfile::NoHr:
      return "no-hr";
    case FirmwareProfile::Legacy:
      return "legacy";
    case FirmwareProfile::NoBootloader:
      return "no-bootloader";
    case FirmwareProfile::Factory:
      return "factory";
  }
  // Reached only for a value outside the listed enumerators.
  return "current";
}

FirmwareProfile profile_from_name(std::string_view name) {
  // Both the input and each profile name go through normalized, so any spellings it maps to the
  // same text match.
  const auto n = normalized(name);
  for (const auto p : ALL_PROFILES)
    if (normalized(profile_name(p)) == n) return p;
  throw qfa::ValueError("unknown firmware profile '" + std::string(name) + "'");
}

Wearer wearer_from_name(std::string_view name) {
  const auto n = normalized(name);
  if (n == normalized("ordinary")) return Wearer::Ordinary;
  if (n == normalized("heat-stress")) return Wearer::HeatStress;
  throw qfa::ValueError("unknown wearer '" + std::string(name) + "'");
}

DeviceStatus status_from_name(std::string_view name) {
  // Text made up entirely of digits is read as the numeric state and must lie between UNKNOWN and
  // INITIALIZATION; an out-of-range number throws without trying names. Any other text, such as
  // "3x" or an empty string, is matched against the normalized state names.
  int number = 0;
  const auto* end = name.data() + name.size();
  const auto [p, ec] = std::from_chars(name.data(), end, number);
  if (!name.empty() && ec == std::errc() && p == end) {
    if (number >= static_cast<int>(DeviceStatus::UNKNOWN) && number <= static_cast<int>(DeviceStatus::INITIALIZATION))
      return static_cast<DeviceStatus>(number);
  } else {
    const auto n = normalized(name);
    for (int s = static_cast<int>(DeviceStatus::UNKNOWN); s <= static_cast<int>(DeviceStatus::INITIALIZATION); ++s)
      if (normalized(status_name(static_cast<DeviceStatus>(s))) == n) return static_cast<DeviceStatus>(s);
  }
  throw qfa::ValueError("unknown device state '" + std::string(name) + "'");
}

// The states in which a sensor may start with recorded hours; validate rejects recorded data for
// any other state.
bool can_hold_recorded_data(DeviceStatus status) {
  return status == DeviceStatus::LOGGING || status == DeviceStatus::MEASURING ||
         status == DeviceStatus::DOWNLOAD_READY || status == DeviceStatus::DOWNLOADING;
}

// Two dongles and five sensors; the two READY sensors start with 0 hours, as
// can_hold_recorded_data requires.
SimulationOptions SimulationOptions::default_world() {
  SimulationOptions o;
  o.dongles = 2;
  auto sensor = [](FirmwareProfile profile, DeviceStatus status, double hours) {
    SensorSetup s;
    s.profile = profile;
    s.status = status;
    s.recorded_hours = hours;
    return s;
  };
  o.sensors = {
      sensor(FirmwareProfile::Current, DeviceStatus::LOGGING, 0.5),
      sensor(FirmwareProfile::Current, DeviceStatus::DOWNLOAD_READY, 1.0),
      sensor(FirmwareProfile::NoDeviceSettings, DeviceStatus::READY, 0.0),
      sensor(FirmwareProfile::AntOnlyHr, DeviceStatus::MEASURING, 0.25),
      sensor(FirmwareProfile::Legacy, DeviceStatus::READY, 0.0),
  };
  return o;
}

// ---- the simulation ---------------------------------------------------------

Simulation::Impl::Impl(SimulationOptions o) : options(std::move(o)) {}

// Also runs when start throws part way, because impl_ is already constructed by then; the null and
// joinable checks cover that case.
Simulation::Impl::~Impl() {
  // Servers first: their control handlers reach into the sensors. Then the
  // dongles, so no dongle thread calls into a sensor that is going away.
  try {
    if (servers) servers->stop();
  } catch (const std::exception& e) {
    logger->warn("simulation: stopping the servers failed: {}", e.what());
  }
  {
    // stopping is set under poll_mutex, so a thread between its check and its wait cannot miss the
    // notify.
    std::lock_guard lock(poll_mutex);
    stopping = true;
  }
  poll_wake.notify_all();
  if (poll_thread.joinable()) poll_thread.join();
  // reach_thread exists only with arrivals or a leave time.
  if (reach_thread.joinable()) reach_thread.join();
  if (world)
    for (std::size_t d = 0; d < world->dongle_count(); ++d) world->dongle(d).unplug();
  // Sensors go before the world, since a SimulatedSensor must leave the World it is in.
  sensors.clear();
  world.reset();
}

void Simulation::Impl::validate() const {
  // Every check runs before anything is built. Arrivals record data in DOWNLOAD_READY, so their
  // hours must be above 0.
  if (options.arrivals.count > 0) {
    if (options.dongles == 0) throw qfa::ValueError("arriving sensors need at least one dongle");
    if (!std::isfinite(options.arrivals.over_minutes) || options.arrivals.over_minutes < 0.0)
      throw qfa::ValueError("arrivals: the span must be 0 minutes or more");
    check_hours(options.arrivals.recorded_hours, false);
  }
  if (options.leave_after_ready_s &&
      (!std::isfinite(*options.leave_after_ready_s) || *options.leave_after_ready_s < 0.0))
    throw qfa::ValueError("the time to leave after READY must be 0 seconds or more");
  for (std::size_t i = 0; i < options.sensors.size(); ++i) {
    const auto& s = options.sensors[i];
    const std::string which = "sensor " + std::to_string(i + 1) + ": ";
    // Sensor numbers in messages count from 1.
    if (!s.serial && options.dongles == 0) throw qfa::ValueError(which + "a BLE sensor needs at least one dongle");
    try {
      check_hours(s.recorded_hours, true);
    } catch (const qfa::ValueError& e) {
      throw qfa::ValueError(which + e.what());
    }
    if (s.recorded_hours > 0.0 && !can_hold_recorded_data(s.status))
      throw qfa::ValueError(which + "a sensor in state " + lower(status_name(s.status)) + " holds no recorded data");
  }
}

// Configured sensors are added before arrivals, which append to options.sensors after them.
// Control routes come after all sensors, and the threads come last.
void Simulation::Impl::start() {
  validate();
  MockServersOptions server_options;
  server_options.port = options.http_port;
  servers = std::make_unique<MockServers>(server_options);
  servers->start();
  world = std::make_unique<World>(options.link);
  for (std::size_t d = 0; d < options.dongles; ++d) world->add_dongle();
  for (std::size_t i = 0; i < options.sensors.size(); ++i) add_sensor(i);
  add_arrivals();
  add_control_routes();
  poll_thread = std::thread([this] { poll_versions(); });
  if (!arrivals.empty() || options.leave_after_ready_s) reach_thread = std::thread([this] { follow_reach(); });
  logger->info("simulation: {} dongle(s), {} sensor(s), servers at {}", options.dongles, sensors.size(),
               servers->base_url());
}

// The index is the sensor's position in options.sensors; the seed, channel, NIST-offset choice and
// fault seed all derive from it.
void Simulation::Impl::add_sensor(std::size_t index) {
  auto sensor = std::make_unique<Sensor>();
  auto& s = *sensor;
  s.index = index;
  s.setup = options.sensors[index];
  const bool recorded = s.setup.recorded_hours > 0.0;
  const auto channel = channel_for(s.setup.profile, index);

  SensorConfig config;
  config.seed = sensor_seed(options.seed, index);
  config.profile = s.setup.profile;
  // Data is recorded while logging; the sensor then goes on to its state.
  const bool stopped_after =
      s.setup.status == DeviceStatus::DOWNLOAD_READY || s.setup.status == DeviceStatus::DOWNLOADING;
  // Example: DOWNLOAD_READY with 1 hour starts in LOGGING, so record_before_start can fill the
  // storage and then move it on; with 0 hours it starts in DOWNLOAD_READY directly.
  config.initial_status = recorded && stopped_after ? DeviceStatus::LOGGING : s.setup.status;
  config.storage = storage_for(s.setup.profile, s.setup.recorded_hours);
  // The model keeps whatever add_channel returns for this channel name.
  config.firmware_channel = servers->add_channel(channel);
  config.advertises_byte_stream = s.setup.advertises_byte_stream;
  config.wearer = s.setup.wearer;
  config.heat_ramp_minutes = s.setup.heat_ramp_minutes;
  config.adv_interval_s = s.setup.adv_interval_s;

  // A serial sensor has no World, so it gets no link faults and is never moved in or out of reach.
  if (s.setup.serial) {
    s.model = std::make_shared<SensorModel>(std::move(config), s.clock);
    s.serial = std::make_unique<SerialSensor>(s.model);
    s.serial->set_faults(s.setup.faults);
  } else {
    s.ble = std::make_unique<SimulatedSensor>(*world, std::move(config), s.clock);
    s.model = s.ble->model();
    s.ble->set_faults(s.setup.faults);
    // Runs after set_faults, so the per-sensor loss settings are already on the device when the
    // world's values are merged in.
    apply_link_faults(s);
  }
  sensors.push_back(std::move(sensor));
  if (recorded) record_before_start(s);

  DmsDevice device;
  device.device_id = s.model->device_id();
  device.model = SENSOR_MODEL;
  device.channel = channel;
  device.firmware_version = s.model->firmware_version();
  // Some records carry the NIST offset, some do not, as on the real server.
  device.config = make_config(device.device_id, index % 2 == 0);
  servers->put_device(device);
  // Starts equal to the DMS record, so poll_versions reports only later changes.
  s.dms_version = device.firmware_version;
}

// Per-sensor loss settings win; the world's values fill only those left empty. The corruption
// probability always comes from the world, and a non-zero probability gets a seed offset by the
// index, so each sensor corrupts differently.
void Simulation::Impl::apply_link_faults(Sensor& s) {
  if (!s.ble || !s.ble->device()) return;
  const auto& world_faults = options.link_faults;
  auto faults = s.ble->device()->faults();
  faults.corrupt_probability = world_faults.corrupt_probability;
  if (!faults.loss_after) faults.loss_after = world_faults.loss_after;
  if (!faults.loss_after_bytes) faults.loss_after_bytes = world_faults.loss_after_bytes;
  if (world_faults.corrupt_probability > 0.0) faults.seed = world_faults.seed + static_cast<std::uint32_t>(s.index);
  s.ble->device()->set_faults(faults);
}

void Simulation::Impl::record_before_start(Sensor& s) {
  const bool legacy = s.model->traits().host_controls_storage;
  // A MEASURING sensor records preview data only; every other state records full data.
  const auto mode = s.setup.status == DeviceStatus::MEASURING ? RecordMode::PreviewOnly : RecordMode::Full;
  // Legacy firmware records only when its host starts the storage.
  if (legacy) s.model->with_storage([mode](SignalStorageModel& storage) { storage.record_fresh(mode); });
  record(s, s.setup.recorded_hours);
  auto go = [&](DeviceStatus target) {
    // The state is put as its numeric value under "s"; a refusal aborts start with the sensor's
    // message.
    const auto answer = s.model->handle(Method::PUT, "/info/settings", Json{{"s", static_cast<int>(target)}});
    if (!answer.is_ok())
      throw qfa::RuntimeError("sensor " + std::to_string(s.index + 1) + " refused the state " +
                              lower(status_name(target)) + ": " + answer.message);
  };
  // DOWNLOADING is reached through DOWNLOAD_READY: this step runs for both states, and the line
  // below adds the second step.
  if (s.setup.status == DeviceStatus::DOWNLOAD_READY || s.setup.status == DeviceStatus::DOWNLOADING) {
    go(DeviceStatus::DOWNLOAD_READY);
    // Legacy firmware leaves stopping the storage to the host, too.
    if (legacy) {
      Answer stopped;
      // Checked on the answer, since stop returns 400 instead of throwing when the storage cannot
      // stop.
      s.model->with_storage([&stopped](SignalStorageModel& storage) { stopped = storage.stop(); });
      if (!stopped.is_ok())
        throw qfa::RuntimeError("sensor " + std::to_string(s.index + 1) +
                                " could not stop its storage: " + stopped.message);
    }
  }
  if (s.setup.status == DeviceStatus::DOWNLOADING) go(DeviceStatus::DOWNLOADING);
}

// record_mutex keeps two calls from interleaving their time setting and clock jumps.
void Simulation::Impl::record(Sensor& s, double hours) {
  check_hours(hours, false);
  std::lock_guard lock(record_mutex);
  const auto status = s.model->status();
  // Requires a recording device state first, then rejects only the storage states "ready" and
  // "paused"; initializing or erasing storage passes.
  if (status != DeviceStatus::LOGGING && status != DeviceStatus::MEASURING)
    throw qfa::ValueError("sensor " + s.model->address_text() + " is not recording (state " +
                          lower(status_name(status)) + ")");
  bool empty = false;
  std::string storage_state;
  s.model->with_storage([&](SignalStorageModel& storage) {
    empty = storage.empty();
    storage_state = storage.state();
  });
  if (storage_state == "ready" || storage_state == "paused")
    throw qfa::ValueError("sensor " + s.model->address_text() + " is not recording (storage " + storage_state + ")");
  // Rounded to whole microseconds; 0.5 hours gives 1,800,000,000 us.
  const auto span_us = static_cast<std::int64_t>(std::llround(hours * US_PER_HOUR));
  if (empty) {
    // Set the device time back by the span, as a host would, so that the
    // jump below brings it back to the present.
    const auto answer = s.model->handle(Method::PUT, "/time", Json{{"t", s.model->device_time_us() - span_us}});
    if (!answer.is_ok()) throw qfa::RuntimeError("sensor " + s.model->address_text() + " refused its time");
  }
  // Moves this sensor's own clock forward by the span; the catch-up below writes the resulting
  // buckets.
  s.clock->jump(span_us);
  // Catch up now: the data must be there before anyone asks.
  s.model->with_storage([](SignalStorageModel&) {});
  logger->info("simulation: sensor {} recorded {} hours", s.model->address_text(), hours);
}

// The k-th of count arrivals comes at over_minutes × k / count, so 4 over 10 minutes arrive at
// 2.5, 5, 7.5 and 10 minutes. None arrives at the start.
void Simulation::Impl::add_arrivals() {
  const auto& a = options.arrivals;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t k = 1; k <= a.count; ++k) {
    SensorSetup setup;
    setup.status = DeviceStatus::DOWNLOAD_READY;
    setup.recorded_hours = a.recorded_hours;
    options.sensors.push_back(setup);
    const auto index = options.sensors.size() - 1;
    add_sensor(index);
    const auto after = std::chrono::duration<double>(a.over_minutes * 60.0 * static_cast<double>(k) /
                                                     static_cast<double>(a.count));
    Arrival arrival;
    arrival.sensor = index;
    arrival.at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
    if (a.over_minutes > 0.0) {
      // Out of reach of every dongle until follow_reach brings it in. With a span of 0 it stays in
      // reach and counts as already arrived.
      set_reach_everywhere(*sensors[index], false);
    } else {
      arrival.arrived = true;
    }
    arrivals.push_back(arrival);
  }
}

// Serial sensors have no radio, so there is nothing to change.
void Simulation::Impl::set_reach_everywhere(Sensor& s, bool in_reach) {
  if (!s.ble) return;
  const auto& address = s.ble->device()->address();
  for (std::size_t d = 0; d < world->dongle_count(); ++d) {
    auto reach = world->reach(d, address);
    reach.in_reach = in_reach;
    world->set_reach(d, address, reach);
  }
}

// poll_mutex is held only for the stopping check and the wait; sensor work runs unlocked so the
// destructor can set stopping.
void Simulation::Impl::follow_reach() {
  constexpr auto INTERVAL = std::chrono::milliseconds(50);
  using Clock = std::chrono::steady_clock;
  // Per sensor: its state at the last look, and when it is to leave.
  std::vector<std::optional<DeviceStatus>> last(sensors.size());
  std::vector<std::optional<Clock::time_point>> leave_at(sensors.size());
  std::unique_lock lock(poll_mutex);
  while (!stopping) {
    lock.unlock();
    const auto now = Clock::now();
    for (auto& a : arrivals) {
      if (a.arrived || now < a.at) continue;
      a.arrived = true;
      set_reach_everywhere(*sensors[a.sensor], true);
      logger->info("simulation: sensor {} comes into reach", sensors[a.sensor]->model->address_text());
    }
    if (options.leave_after_ready_s) {
      for (std::size_t i = 0; i < sensors.size(); ++i) {
        auto& s = *sensors[i];
        if (!s.ble) continue;
        const auto status = s.model->status();
        // A leave is armed only on a change into READY that was seen happen: the first look has no
        // previous state, so a sensor already READY at start never leaves.
        if (status == DeviceStatus::READY && last[i] && *last[i] != DeviceStatus::READY && !leave_at[i])
          leave_at[i] = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*options.leave_after_ready_s));
        last[i] = status;
        if (leave_at[i] && now >= *leave_at[i]) {
          // Reset after firing, so a later change into READY arms the leave again.
          leave_at[i].reset();
          set_reach_everywhere(s, false);
          logger->info("simulation: sensor {} leaves reach", s.model->address_text());
        }
      }
    }
    lock.lock();
    // Returns early when stopping is set; otherwise the loop runs every 50 ms.
    poll_wake.wait_for(lock, INTERVAL, [this] { return stopping; });
  }
}

// A version is pushed to the DMS only when it differs from the last one recorded; a failure on one
// sensor is logged and the loop goes on to the others.
void Simulation::Impl::poll_versions() {
  std::unique_lock lock(poll_mutex);
  while (!stopping) {
    lock.unlock();
    for (auto& s : sensors) {
      try {
        const auto version = s->model->firmware_version();
        if (version == s->dms_version) continue;
        s->dms_version = version;
        servers->update_device(s->model->device_id(),
                               [&version](DmsDevice& device) { device.firmware_version = version; });
        logger->info("simulation: sensor {} runs firmware {} now", s->model->device_id(), version);
      } catch (const std::exception& e) {
        logger->warn("simulation: firmware version of sensor {} not updated at the DMS: {}", s->model->device_id(),
                     e.what());
      }
    }
    lock.lock();
    poll_wake.wait_for(lock, VERSION_POLL_INTERVAL, [this] { return stopping; });
  }
}


// If start throws, the exception leaves the constructor and ~Impl tears down whatever was already
// built.
Simulation::Simulation(SimulationOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

Simulation::~Simulation() = default;

// The dongle ports are always listed, comma-joined; serial ports appear only when some sensor is
// serial, followed by the servers' own settings.
std::vector<std::pair<std::string, std::string>> Simulation::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string ports;
  for (const auto& port : impl_->world->ports()) ports += (ports.empty() ? "" : ",") + port;
  out.emplace_back(BLED112_PORTS_SETTING, ports);
  std::string serial_ports;
  for (const auto& s : impl_->sensors)
    if (s->serial) serial_ports += (serial_ports.empty() ? "" : ",") + s->serial->port();
  if (!serial_ports.empty()) out.emplace_back(SERIAL_SENSOR_PORTS_ENV, serial_ports);
  for (auto& setting : impl_->servers->settings()) out.push_back(std::move(setting));
  return out;
}

void Simulation::apply_environment() const {
  // Overwrites existing variables for the whole process.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

World& Simulation::world() { return *impl_->world; }
MockServers& Simulation::servers() { return *impl_->servers; }
const SimulationOptions& Simulation::options() const { return impl_->options; }

std::vector<std::shared_ptr<SensorModel>> Simulation::sensors() const {
  std::vector<std::shared_ptr<SensorModel>> out;
  for (const auto& s : impl_->sensors) out.push_back(s->model);
  return out;
}

// An index past the end throws through at(); a BLE sensor gives an empty string.
std::string Simulation::serial_port(std::size_t index) const {
  const auto& s = *impl_->sensors.at(index);
  return s.serial ? s.serial->port() : std::string();
}

// Same checks as any record: the hours must be above 0, and the sensor must be recording.
void Simulation::record(std::size_t index, double hours) { impl_->record(*impl_->sensors.at(index), hours); }

}  // namespace velmora::sim
