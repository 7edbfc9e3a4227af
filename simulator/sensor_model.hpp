// One simulated Nimba sensor: identity, device state machine, settings,
// battery and clock, permission, signal storage, firmware update area,
// heart-rate monitors around it, its log lines and its advertising data.
//
// The sensor is plain C++ without transport. Its resources are the library's
// REST modules, one per resource group ("info", "fw", "settings", "data",
// "mem", "hr"): `modules()` wires them into a REST server, and
// `handle(method, uri, body)` answers a request in-process through the same
// routing (`call_route`), as the sensor would.
// Which resources exist depends on the firmware profile; a missing one
// answers 404 like on a real sensor of that generation. Every answer fits
// one transfer packet (`MAX_ANSWER_PACKET_BYTES`). The signal storage
// (signal_storage.hpp), the firmware update area (firmware_area.hpp) and the
// heart-rate monitors (heart_rate.hpp) are parts of their own that hand the
// sensor their resource groups ("mem", "fw", "hr").
//
// Device states ("s" of "/info/settings") change by PUT; the sensor accepts
// or refuses (400) each transition. On current firmware the state drives the
// storage: LOGGING records (erasing old data first), DOWNLOAD_READY stops,
// READY after data frees it, MEASURING records the preview only,
// FACTORY_RESET erases data and settings and ends in READY after a while.
// Legacy firmware (below 0.4.0) leaves the storage to the host, which
// controls it with PUT of the storage state.
//
// Time: everything that takes time (storage initialisation and erase,
// recording, firmware erase, factory reset) is measured on the `Clock` given
// at construction and caught up at the start of every call.
//
// Thread safety: every public member may be called from any thread; one
// mutex serialises them, including the handlers of `modules()`.
// The model must outlive every route handler taken from it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/firmware_area.hpp"
#include "simulator/heart_rate.hpp"
#include "simulator/physiology.hpp"
#include "simulator/sensor_answer.hpp"
#include "simulator/signal_storage.hpp"
#include "simulator/sim_clock.hpp"

namespace velmora::sim {

enum class DeviceStatus : int {
  UNKNOWN = 0,
  READY = 1,
  LOGGING = 2,
  DOWNLOAD_READY = 3,
  MEASURING = 4,
  SHIPPING = 5,
  DOWNLOADING = 6,
  STANDBY = 7,
  FACTORY_RESET = 8,
  ERROR = 9,
  INITIALIZATION = 10,
};

std::string_view status_name(DeviceStatus status);

enum class FirmwareProfile {
  Current,           // everything
  NoDeviceSettings,  // no "/device/settings"; standby through "/standby/settings"
  AntOnlyHr,         // "/hr/scan", "/hr/pair" with "/hr/pair/clear"
  AntOnlyHrNoClear,  // "/hr/scan", "/hr/pair" without "/hr/pair/clear"
  NoHr,              // no heart-rate resources
  Legacy,            // below 0.4.0: storage 1.0 controlled by the host, status letter in the name
  NoBootloader,      // "/fw" reports "info": false; no update resources
  Factory,           // factory-programmed firmware ("factory": true)
};

// What a firmware profile offers.
struct ProfileTraits {
  std::string version;
  std::string storage_version;
  int storage_format = 1;
  bool device_settings = true;
  HrSupport hr = HrSupport::AntAndBle;
  bool bootloader = true;
  bool factory = false;
  bool host_controls_storage = false;  // legacy: states do not drive the storage
  bool status_letter_in_name = false;
  bool manufacturer_data = true;
  bool battery_percent = true;
  bool storage_format_resource = true;  // "/cbta/data"
};

ProfileTraits profile_traits(FirmwareProfile profile);

// A line of the sensor's own log, sent to the host in a log packet.
struct LogLine {
  int level = 16;  // 0 fatal, 1 error, 2 warning, 16 message, 17 verbose, 18 debug
  std::int64_t time_us = 0;
  std::string message;
};

// Log packet bytes (type 80) of a line; messages are cut to fit one packet.
Bytes encode_log_packet(const LogLine& line);

// The sensor's model text ("model" of "/fw"), as the device management
// server knows it.
inline constexpr const char* SENSOR_MODEL = "nimba";

// Turns a permission key ("rkey") into the permission level it grants.
using PermissionRule = std::function<std::string(const std::string& key)>;

// The default rule: a key whose first character is a, b or c (any case)
// grants that level in capitals; any other key grants "D" (all encrypted).
std::string default_permission_rule(const std::string& key);

// Who wears the sensor: an ordinary day, or heat stress (`HeatRamp`).
enum class Wearer { Ordinary, HeatStress };

struct SensorConfig {
  std::uint64_t seed = 1;
  Wearer wearer = Wearer::Ordinary;
  double heat_ramp_minutes = 20.0;  // heat stress: minutes from 37.2 to 39.8 degC
  double adv_interval_s = 0.1;      // between two advertisements
  FirmwareProfile profile = FirmwareProfile::Current;
  DeviceStatus initial_status = DeviceStatus::READY;
  std::optional<std::string> firmware_version;          // else the profile's
  std::optional<StorageConfig> storage;                 // version and format default to the profile's
  std::optional<std::vector<HrMonitor>> room_monitors;  // else two ANT and two BLE monitors from the seed
  int hr_scan_polls = 4;                                // polls until a scan is complete
  std::int64_t fw_erase_duration_us = 1'500'000;
  std::int64_t factory_reset_duration_us = 1'000'000;
  std::size_t fw_area_bytes = std::size_t{512} * 1024;
  // Chunk bytes per firmware write: 144 bytes are 192 base64 characters, so
  // the request stays within one packet.
  std::size_t max_chunk_size = 144;
  int firmware_channel = 1;
  std::string permission = "A";
  ImageChecker image_checker;  // none: `firmware_image_checker` for this sensor
  PermissionRule permission_rule = default_permission_rule;
  std::size_t max_log_lines = 64;
  // Also lists the byte-stream service in the scan response, as sensors do
  // that the library's generic scan (filtered by that service) finds.
  bool advertises_byte_stream = false;
};

class SensorModel {
 public:
  static constexpr std::size_t MAX_PAIRED_MONITORS = HeartRateModel::MAX_PAIRED_MONITORS;
  static constexpr std::size_t MAX_TEXT_SETTING = sim::MAX_TEXT_SETTING;

  SensorModel(SensorConfig config, std::shared_ptr<const Clock> clock);
  SensorModel(const SensorModel&) = delete;
  SensorModel& operator=(const SensorModel&) = delete;

  // Identity.
  const std::array<std::uint8_t, 6>& address() const { return address_; }  // most significant byte first
  std::string address_text() const;                                        // "C6:55:44:33:AB:CD"
  std::string name();                                                      // "NIMBA AB:CD"
  std::uint16_t ant_number() const;
  const std::string& device_id() const { return device_id_; }
  FirmwareProfile profile() const { return config_.profile; }
  double adv_interval_s() const { return config_.adv_interval_s; }
  const ProfileTraits& traits() const { return traits_; }

  // Requests.
  Answer handle(Method method, std::string_view uri, const Json& body = Json::object());
  const std::vector<std::shared_ptr<quarnel_firmware_api::RestModule>>& modules() const { return modules_; }

  // State.
  DeviceStatus status();
  std::string firmware_version();
  std::int64_t device_time_us() const;
  std::string permission() const;
  const Physiology& physiology() const { return physiology_; }

  // Advertising.
  Bytes manufacturer_data();
  Bytes advertising_data();          // flags, manufacturer data, complete local name
  Bytes scan_response_data() const;  // complete list of 128-bit service UUIDs
  void set_bytestream_occupied(bool occupied);
  bool bytestream_occupied() const;

  // Log lines queued since the last call, oldest first.
  std::vector<LogLine> take_log_lines();

  // Direct access for tests and fault injection, under the model's lock.
  void with_storage(const std::function<void(SignalStorageModel&)>& fn);
  // Replaces the image check; an empty one restores the built-in check.
  void set_image_checker(ImageChecker checker);
  // Pins the battery voltage the sensor reports ("/battery"; a nearly empty
  // battery, say); nothing lets it follow the simulated physiology again.
  // Recorded data keeps the physiology's voltage.
  // ValueError outside 0 to 5 V.
  void set_battery_override(std::optional<double> volts);
  // The battery voltage now, override included.
  double battery_v();

  // Firmware chunk writes ("/fw/<offset>/<length>") as the sensor's link sees
  // them: the transport calls `note_transfer` for every request it takes in
  // and every answer it sends out, so a write counts as in flight from its
  // arrival until its answer has left (slow answers included). Lock-free;
  // any thread.
  struct FirmwareWriteCounts {
    std::size_t received = 0;
    std::size_t in_flight = 0;
    std::size_t peak_in_flight = 0;
  };
  void note_transfer(std::string_view uri, bool answer);
  FirmwareWriteCounts firmware_writes() const;
  // Starts the peak and the received count afresh.
  void reset_firmware_write_counts();

 private:
  using Lock = std::unique_lock<std::mutex>;
  void catch_up();
  quarnel_firmware_api::RestModule& group(const std::string& name);
  // Adds a route whose handler runs under the model's lock, after catching up.
  void add(const std::string& pattern, quarnel_firmware_api::MethodSet methods, const std::string& group,
           quarnel_firmware_api::Handler handler);
  // Adds every route of a part's module, each as `add` does.
  void add_all(const quarnel_firmware_api::RestModule& part, const std::string& group);
  void build_routes();
  void log(int level, std::string message);
  std::int64_t device_time_locked() const;
  PhysiologySample live_sample() const;

  Answer put_status(const Json& body);
  bool transition_allowed(DeviceStatus from, DeviceStatus to) const;
  void enter(DeviceStatus from, DeviceStatus to);
  void reset_settings();
  Answer put_settings(Json& target, const Json& body, const Json& schema);
  Answer current_data() const;

  SensorConfig config_;
  ProfileTraits traits_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 6> address_{};
  std::string device_id_;
  Physiology physiology_;
  SignalStorageModel storage_;
  std::vector<std::shared_ptr<quarnel_firmware_api::RestModule>> modules_;
  std::vector<std::string> group_names_;  // one per module

  DeviceStatus status_ = DeviceStatus::READY;
  std::int64_t reset_done_us_ = 0;
  std::int64_t time_offset_us_ = 0;
  bool bytestream_occupied_ = false;
  std::string version_;
  std::string permission_;

  Json device_settings_;
  Json user_settings_;
  Json cbta_settings_;
  Json cbtap0_settings_;
  Json cbtap1_settings_;

  FirmwareAreaModel firmware_;
  HeartRateModel heart_rate_;

  std::deque<LogLine> log_lines_;
  std::optional<double> battery_override_v_;

  std::atomic<std::size_t> fw_writes_received_{0};
  std::atomic<std::size_t> fw_writes_in_flight_{0};
  std::atomic<std::size_t> fw_writes_peak_{0};
};

}  // namespace velmora::sim
