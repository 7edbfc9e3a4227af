/*
 * Simulates the device side of one sensor. Its address, device id, neighbouring heart-rate
 * monitors and a default setting all derive from the configured seed through mix, so the same seed
 * rebuilds the same sensor. The firmware profile decides which features and routes exist.
 * SensorModel owns storage, firmware and heart-rate models and a device status; changes to the
 * status pass transition_allowed and then enter. Every route goes through add, which holds mutex_
 * and calls catch_up first, so timed progress such as recording or a finished factory reset
 * appears only when the model is accessed.
 */
#include "simulator/sensor_model.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using quarnel_firmware_api::ValueError;

namespace {

// Levels passed to log for the model's own messages.
constexpr int kLogError = 1;
constexpr int kLogMessage = 16;

// "00002100-5B1E-4347-B07C-97B514DAE121", the sensor's service.
constexpr std::array<std::uint8_t, 16> kServiceUuid = {0x00, 0x00, 0x21, 0x00, 0x5B, 0x1E, 0x43, 0x47,
                                                       0xB0, 0x7C, 0x97, 0xB5, 0x14, 0xDA, 0xE1, 0x21};
// "00004200-F366-40B2-AC37-70CCE0AA83B1", the byte-stream service.
constexpr std::array<std::uint8_t, 16> kByteStreamUuid = {0x00, 0x00, 0x42, 0x00, 0xF3, 0x66, 0x40, 0xB2,
                                                          0xAC, 0x37, 0x70, 0xCC, 0xE0, 0xAA, 0x83, 0xB1};
// Written first, little-endian, in manufacturer_data.
constexpr std::uint16_t kCompanyId = 3062;

// A fixed shift-xor-multiply chain: the same input always gives the same output, and feeding
// results back in gives the address, device id, room and setting values.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Keeps the low `digits` nibbles in uppercase and zero-pads: hex(0xAB, 4) is "00AB" and
// hex(0x1234, 2) is "34".
std::string hex(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return out;
}

// Clamps to 0..65535, then reads the result as signed 16-bit: 36000 becomes -29536 and -5 becomes
// 0.
std::int64_t wrap_u16(std::int64_t v) {
  v = std::clamp<std::int64_t>(v, 0, 65535);
  return v > 32767 ? v - 65536 : v;
}

bool is_int(const Json& v) { return v.is_number_integer(); }

// The seed's hash after the six address bytes: the device id and the room
// around the sensor derive from it.
std::uint64_t identity_hash(std::uint64_t seed) {
  // The same chain the constructor runs over the address bytes, so this returns the same h from
  // which device_id_ is derived.
  std::uint64_t h = mix(seed ^ 0x4E494D4241ULL);
  for (int i = 0; i < 6; ++i) h = mix(h);
  return h;
}

// Four monitors, all derived from h: two with numeric device numbers and two with 12-digit hex
// texts and names. For example, low bits 0x1234 give 0x9234, which is -28108 as int16.
std::vector<HrMonitor> default_room(std::uint64_t h) {
  std::vector<HrMonitor> room;
  h = mix(h);
  // One ANT monitor with a device number above 32767, which the sensor
  // reports as a negative number.
  room.push_back({false, static_cast<int>(static_cast<std::int16_t>(0x8000 | (h & 0x7FFF))), 0x11, "", ""});
  room.push_back({false, static_cast<int>((h >> 16) & 0x7FFF), 0x01, "", ""});
  room.push_back({true, 0, 0, hex(mix(h), 12), "HRM-Pro"});
  room.push_back({true, 0, 0, hex(mix(h + 1), 12), "Chest strap"});
  return room;
}

// Statuses with no letter return 0, and name then adds no bracket.
char status_letter(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::READY:
      return 'r';
    case DeviceStatus::LOGGING:
      return 'm';
    case DeviceStatus::DOWNLOAD_READY:
      return 'd';
    case DeviceStatus::MEASURING:
      return 'a';
    case DeviceStatus::SHIPPING:
      return 's';
    case DeviceStatus::DOWNLOADING:
      return 'l';
    case DeviceStatus::ERROR:
      return 'f';
    default:
      return 0;
  }
}

}  // namespace

std::string_view status_name(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::UNKNOWN:
      return "UNKNOWN";
    case DeviceStatus::READY:
      return "READY";
    case DeviceStatus::LOGGING:
      return "LOGGING";
    case DeviceStatus::DOWNLOAD_READY:
      return "DOWNLOAD_READY";
    case DeviceStatus::MEASURING:
      return "MEASURING";
    case DeviceStatus::SHIPPING:
      return "SHIPPING";
    case DeviceStatus::DOWNLOADING:
      return "DOWNLOADING";
    case DeviceStatus::STANDBY:
      return "STANDBY";
    case DeviceStatus::FACTORY_RESET:
      return "FACTORY_RESET";
    case DeviceStatus::ERROR:
      return "ERROR";
    case DeviceStatus::INITIALIZATION:
      return "INITIALIZATION";
  }
  // Reached only for values outside the named enumerators, such as a cast from an out-of-range
  // integer.
  return "?";
}

// Starts from the current profile's values, and each profile overrides only what differs; Legacy
// changes the most.
ProfileTraits profile_traits(FirmwareProfile profile) {
  ProfileTraits t;
  t.version = "1.4.2";
  t.storage_version = "1.1.2";
  switch (profile) {
    case FirmwareProfile::Current:
      break;
    case FirmwareProfile::NoDeviceSettings:
      t.version = "0.9.3";
      t.device_settings = false;
      break;
    case FirmwareProfile::AntOnlyHr:
      t.version = "0.8.1";
      t.hr = HrSupport::AntOnly;
      break;
    case FirmwareProfile::AntOnlyHrNoClear:
      t.version = "0.6.0";
      t.hr = HrSupport::AntOnlyNoClear;
      break;
    case FirmwareProfile::NoHr:
      t.version = "0.5.2";
      t.hr = HrSupport::None;
      break;
    case FirmwareProfile::Legacy:
      t.version = "0.3.12";
      t.storage_version = "1.0.3";
      t.storage_format = 0;
      t.device_settings = false;
      t.hr = HrSupport::AntOnlyNoClear;
      t.host_controls_storage = true;
      t.status_letter_in_name = true;
      t.manufacturer_data = false;
      t.battery_percent = false;
      t.storage_format_resource = false;
      break;
    case FirmwareProfile::NoBootloader:
      t.bootloader = false;
      break;
    case FirmwareProfile::Factory:
      t.factory = true;
      break;
  }
  return t;
}

// Layout: u16 total length (14 plus the message), 80, level, u32 zero, u32 whole seconds, one byte
// of sub-second in 1/256 s, message, 0. For example, 2,500,000 µs gives seconds 2 and fraction
// 128. Negative times count as 0.
Bytes encode_log_packet(const LogLine& line) {
  // Keep the packet within one transmission payload.
  const std::string message = line.message.substr(0, 200);
  Bytes out;
  quarnel_firmware_api::append_u16le(out, static_cast<std::uint16_t>(14 + message.size()));
  out.push_back(80);
  out.push_back(static_cast<std::uint8_t>(line.level));
  quarnel_firmware_api::append_u32le(out, 0);
  const std::int64_t t = std::max<std::int64_t>(line.time_us, 0);
  quarnel_firmware_api::append_u32le(out, static_cast<std::uint32_t>(t / 1'000'000));
  out.push_back(static_cast<std::uint8_t>((t % 1'000'000) * 256 / 1'000'000));
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  return out;
}

// The first character is upper-cased: "bravo" gives "B", while an empty key or any other first
// letter gives "D".
std::string default_permission_rule(const std::string& key) {
  if (!key.empty()) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(key.front())));
    if (c == 'A' || c == 'B' || c == 'C') return std::string(1, c);
  }
  return "D";
}

namespace {
// A configured StorageConfig is used whole; otherwise only version and format come from the
// profile.
StorageConfig storage_config(const SensorConfig& config, const ProfileTraits& traits) {
  if (config.storage) return *config.storage;
  StorageConfig s;
  s.version = traits.storage_version;
  s.storage_format = traits.storage_format;
  return s;
}
}  // namespace

// physiology_ and storage_ read clock_ and config_ in their initializers, so those members must be
// initialized first. The log callbacks capture this. HeatStress starts a heat ramp now that lasts
// heat_ramp_minutes.
SensorModel::SensorModel(SensorConfig config, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      traits_(profile_traits(config_.profile)),
      clock_(std::move(clock)),
      physiology_(config_.seed, config_.wearer == Wearer::HeatStress
                                    ? std::optional<HeatRamp>(HeatRamp{clock_->now_us(), config_.heat_ramp_minutes * 60.0})
                                    : std::nullopt),
      storage_(storage_config(config_, traits_), physiology_, clock_->now_us(),
               [this](int level, std::string message) { log(level, std::move(message)); }),
      firmware_({config_.fw_area_bytes, config_.max_chunk_size, config_.fw_erase_duration_us, {}}, version_,
                [this](int level, std::string message) { log(level, std::move(message)); }),
      heart_rate_(config_.room_monitors.value_or(default_room(identity_hash(config_.seed))), config_.hr_scan_polls,
                  [this](int level, std::string message) { log(level, std::move(message)); }) {
  // Each of the six address bytes takes the low byte of one more mix step.
  std::uint64_t h = mix(config_.seed ^ 0x4E494D4241ULL);
  for (auto& b : address_) {
    h = mix(h);
    b = static_cast<std::uint8_t>(h & 0xFF);
  }
  address_[0] |= 0xC0;  // random static address
  // This is mix(identity_hash(seed)), so device id and default room come from the same hash.
  device_id_ = hex(mix(h), 12);
  version_ = config_.firmware_version.value_or(traits_.version);
  permission_ = config_.permission;
  if (!config_.image_checker) config_.image_checker = firmware_image_checker(SENSOR_MODEL, device_id_);
  firmware_.set_image_checker(config_.image_checker);
  reset_settings();
  status_ = DeviceStatus::READY;
  // The initial status is set directly, without transition_allowed. Recording starts only when the
  // sensor, not the host, controls storage.
  if (config_.initial_status != DeviceStatus::READY) {
    const auto target = config_.initial_status;
    status_ = target;
    if (!traits_.host_controls_storage) {
      if (target == DeviceStatus::LOGGING) storage_.record_fresh(RecordMode::Full);
      if (target == DeviceStatus::MEASURING) storage_.record_fresh(RecordMode::PreviewOnly);
    }
  }
  build_routes();
}

void SensorModel::reset_settings() {
  // S0 lies between 10.00 and 14.99: a seed whose mix modulo 500 is 237 gives 12.37.
  const double s0 = 10.0 + static_cast<double>(mix(config_.seed) % 500) / 100.0;
  device_settings_ = {{"standby", false}, {"hrmode", 0}, {"antmox", 1}};
  user_settings_ = {{"id", ""}, {"age", 0}, {"weight", 0}, {"height", 0}, {"sex", 0}};
  cbta_settings_ = {{"pos", 2}, {"T", 1}, {"dt", 400}, {"S0", s0}, {"S1", 0.0}, {"T0off", 0.0}, {"T1off", 0.0}};
  cbtap0_settings_ = {{"hrthr", 120}, {"hrmax", 190}, {"tau", 420}};
  cbtap1_settings_ = {{"Tni_off", 0.0}, {"mode", 0}};
  heart_rate_.clear_pairs();
}

// Stamped with device time, including the host-set offset; once more than max_log_lines lines are
// held, the oldest are dropped.
void SensorModel::log(int level, std::string message) {
  log_lines_.push_back({level, device_time_locked(), std::move(message)});
  while (log_lines_.size() > config_.max_log_lines) log_lines_.pop_front();
}

// Reads time_offset_us_ without locking; the public callers take mutex_ first.
std::int64_t SensorModel::device_time_locked() const { return clock_->now_us() + time_offset_us_; }

PhysiologySample SensorModel::live_sample() const {
  auto sample = physiology_.at(device_time_locked());
  // Only the battery voltage is replaced; every other field stays live.
  if (battery_override_v_) sample.battery_v = *battery_override_v_;
  return sample;
}

// Brings storage and firmware up to the host clock. A factory reset ends here, at the first access
// after reset_done_us_.
void SensorModel::catch_up() {
  const std::int64_t now = clock_->now_us();
  storage_.advance(now, time_offset_us_);
  firmware_.advance(now);
  if (status_ == DeviceStatus::FACTORY_RESET && now >= reset_done_us_) {
    status_ = DeviceStatus::READY;
    log(kLogMessage, "factory reset done");
  }
}

std::string SensorModel::address_text() const {
  std::string out;
  for (std::size_t i = 0; i < address_.size(); ++i) {
    if (i) out.push_back(':');
    out += hex(address_[i], 2);
  }
  return out;
}

// The last two address bytes, high byte first.
std::uint16_t SensorModel::ant_number() const { return static_cast<std::uint16_t>((address_[4] << 8) | address_[5]); }

std::string SensorModel::name() {
  std::string name = "NIMBA " + hex(address_[4], 2) + ":" + hex(address_[5], 2);
  if (!traits_.status_letter_in_name) return name;
  std::lock_guard lock(mutex_);
  catch_up();
  // Storage that is erasing shows 'e' whatever the status is.
  const char letter = storage_.state() == "erasing" ? 'e' : status_letter(status_);
  if (letter) name += std::string(" [") + letter + "]";
  return name;
}

DeviceStatus SensorModel::status() {
  std::lock_guard lock(mutex_);
  catch_up();
  return status_;
}

std::string SensorModel::firmware_version() {
  std::lock_guard lock(mutex_);
  return version_;
}

std::int64_t SensorModel::device_time_us() const {
  std::lock_guard lock(mutex_);
  return device_time_locked();
}

std::string SensorModel::permission() const {
  std::lock_guard lock(mutex_);
  return permission_;
}

Bytes SensorModel::manufacturer_data() {
  std::lock_guard lock(mutex_);
  catch_up();
  const auto s = live_sample();
  // The beacon value carries the core temperature in m°C, its last decimal
  // digit moved so that the value modulo 5 is the quality.
  const std::int64_t milli = std::clamp<std::int64_t>(std::llround(s.core_c * 1000.0), 0, 65530);
  // Core 37.123 °C gives 37123; 37123 / 5 * 5 is 37120, and quality 2 makes 37122. The clamp at
  // 65530 leaves room for a quality below 5 within 16 bits.
  const auto beacon = static_cast<std::uint16_t>(milli / 5 * 5 + s.quality);
  Bytes out;
  quarnel_firmware_api::append_u16le(out, kCompanyId);
  out.push_back(0);  // format version
  // Status in the low nibble, plus 0x20 while the byte stream is occupied.
  out.push_back(static_cast<std::uint8_t>((static_cast<int>(status_) & 0x0F) | (bytestream_occupied_ ? 0x20 : 0)));
  quarnel_firmware_api::append_u16le(out, beacon);
  return out;
}

// Bluetooth AD structures of length, type and value: flags, then optional manufacturer-specific
// data (0xFF), then the complete name (0x09). Each of name() and manufacturer_data() takes the
// lock separately.
Bytes SensorModel::advertising_data() {
  Bytes out{2, 0x01, 0x06};
  if (traits_.manufacturer_data) {
    const auto m = manufacturer_data();
    out.push_back(static_cast<std::uint8_t>(m.size() + 1));
    out.push_back(0xFF);
    out.insert(out.end(), m.begin(), m.end());
  }
  const auto n = name();
  out.push_back(static_cast<std::uint8_t>(n.size() + 1));
  out.push_back(0x09);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

Bytes SensorModel::scan_response_data() const {
  std::vector<const std::array<std::uint8_t, 16>*> services{&kServiceUuid};
  if (config_.advertises_byte_stream) services.push_back(&kByteStreamUuid);
  // One 128-bit service list whose length byte covers the type plus 16 bytes per UUID.
  Bytes out{static_cast<std::uint8_t>(1 + 16 * services.size()), 0x07};
  // AD data carries UUIDs least significant byte first.
  for (const auto* uuid : services) out.insert(out.end(), uuid->rbegin(), uuid->rend());
  return out;
}

void SensorModel::set_bytestream_occupied(bool occupied) {
  std::lock_guard lock(mutex_);
  bytestream_occupied_ = occupied;
}

bool SensorModel::bytestream_occupied() const {
  std::lock_guard lock(mutex_);
  return bytestream_occupied_;
}

// Drains the buffer, so each line is returned once.
std::vector<LogLine> SensorModel::take_log_lines() {
  std::lock_guard lock(mutex_);
  std::vector<LogLine> out(log_lines_.begin(), log_lines_.end());
  log_lines_.clear();
  return out;
}

void SensorModel::with_storage(const std::function<void(SignalStorageModel&)>& fn) {
  std::lock_guard lock(mutex_);
  catch_up();
  // fn runs with mutex_ held, after catch_up.
  fn(storage_);
}

void SensorModel::set_image_checker(ImageChecker checker) {
  std::lock_guard lock(mutex_);
  // An empty checker restores the default one for this device id.
  config_.image_checker = checker ? std::move(checker) : firmware_image_checker(SENSOR_MODEL, device_id_);
  firmware_.set_image_checker(config_.image_checker);
}

namespace {

// "/fw/<digits>/<digits>": a firmware chunk write.
bool is_firmware_write_uri(std::string_view uri) {
  constexpr std::string_view prefix = "/fw/";
  if (uri.substr(0, prefix.size()) != prefix) return false;
  uri.remove_prefix(prefix.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= uri.size()) return false;
  const auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(uri.substr(0, slash)) && digits(uri.substr(slash + 1));
}

}  // namespace

// Called from the transport without mutex_, so only atomics are touched. A request raises the
// received and in-flight counts and lifts the peak by compare-exchange until the peak is at least
// the new in-flight value; an answer lowers in-flight.
void SensorModel::note_transfer(std::string_view uri, bool answer) {
  if (!is_firmware_write_uri(uri)) return;
  if (!answer) {
    ++fw_writes_received_;
    const auto now = ++fw_writes_in_flight_;
    auto peak = fw_writes_peak_.load();
    while (now > peak && !fw_writes_peak_.compare_exchange_weak(peak, now)) {
    }
    return;
  }
  // An answer without its request (a session that began mid-way) never
  // takes the count below 0.
  auto current = fw_writes_in_flight_.load();
  while (current > 0 && !fw_writes_in_flight_.compare_exchange_weak(current, current - 1)) {
  }
}

SensorModel::FirmwareWriteCounts SensorModel::firmware_writes() const {
  return {fw_writes_received_.load(), fw_writes_in_flight_.load(), fw_writes_peak_.load()};
}

// In-flight is left alone because those requests still await answers, and the peak restarts from
// it.
void SensorModel::reset_firmware_write_counts() {
  fw_writes_received_ = 0;
  fw_writes_peak_ = fw_writes_in_flight_.load();
}

void SensorModel::set_battery_override(std::optional<double> volts) {
  // The negated comparison also rejects NaN; an empty optional clears the override.
  if (volts && !(*volts >= 0.0 && *volts <= 5.0))
    throw quarnel_firmware_api::ValueError("battery voltage must be from 0 to 5 V");
  std::lock_guard lock(mutex_);
  battery_override_v_ = volts;
}

double SensorModel::battery_v() {
  std::lock_guard lock(mutex_);
  return live_sample().battery_v;
}

// Routes are tried module by module, in the order in which their groups were first used.
Answer SensorModel::handle(Method method, std::string_view uri, const Json& body) {
  return Answer::of(qfa::call_route(modules_, method, uri, body));
}

// --- device state ----------------------------------------------------------

bool SensorModel::transition_allowed(DeviceStatus from, DeviceStatus to) const {
  using S = DeviceStatus;
  if (to == S::UNKNOWN || to == S::ERROR || to == S::INITIALIZATION) return false;
  if (from == S::FACTORY_RESET) return false;
  if (to == S::FACTORY_RESET || to == from) return true;
  if (to == S::STANDBY && !device_settings_.value("standby", false)) return false;
  switch (from) {
    case S::READY:
      return to == S::LOGGING || to == S::MEASURING || to == S::SHIPPING || to == S::STANDBY;
    case S::LOGGING:
      // Logged data leaves only through "download ready".
      return to == S::DOWNLOAD_READY;
    case S::DOWNLOAD_READY:
      return to == S::DOWNLOADING || to == S::READY || to == S::MEASURING || to == S::LOGGING || to == S::SHIPPING;
    case S::DOWNLOADING:
      return to == S::DOWNLOAD_READY || to == S::READY || to == S::MEASURING;
    case S::MEASURING:
      return to == S::READY || to == S::LOGGING || to == S::SHIPPING || to == S::STANDBY;
    case S::SHIPPING:
    case S::STANDBY:
      return to == S::READY || to == S::LOGGING || to == S::MEASURING || to == S::SHIPPING;
    default:
      return to == S::READY;
  }
}

// A factory reset restores settings and permission, erases storage and schedules its own end.
// Profiles whose storage the host controls, and same-state changes, leave storage alone.
void SensorModel::enter(DeviceStatus from, DeviceStatus to) {
  using S = DeviceStatus;
  status_ = to;
  if (to == S::FACTORY_RESET) {
    reset_settings();
    permission_ = config_.permission;
    storage_.erase();
    reset_done_us_ = clock_->now_us() + config_.factory_reset_duration_us;
    return;
  }
  if (traits_.host_controls_storage || to == from) return;
  switch (to) {
    case S::LOGGING:
      // Returning from DOWNLOAD_READY with paused storage resumes that recording instead of
      // starting a fresh one.
      if (from == S::DOWNLOAD_READY && storage_.state() == "paused") {
        storage_.start(RecordMode::Full);
      } else {
        storage_.record_fresh(RecordMode::Full);
      }
      break;
    case S::MEASURING:
      storage_.record_fresh(RecordMode::PreviewOnly);
      break;
    case S::READY:
      storage_.stop();
      // Entering READY discards any recording that is left.
      if (!storage_.empty()) storage_.erase();
      break;
    case S::DOWNLOAD_READY:
    case S::SHIPPING:
    case S::STANDBY:
      storage_.stop();
      break;
    default:
      break;
  }
}

Answer SensorModel::put_status(const Json& body) {
  if (!body.is_object() || !body.contains("s") || !is_int(body["s"])) return Answer::error(400, "state number missing");
  const auto value = body["s"].get<std::int64_t>();
  // The range is checked before the enum cast; a value outside it is logged as an error and
  // refused.
  if (value < 0 || value > 10) {
    log(kLogError, "unknown state " + std::to_string(value));
    return Answer::error(400, "unknown state");
  }
  const auto target = static_cast<DeviceStatus>(value);
  const auto from = status_;
  if (!transition_allowed(from, target)) {
    log(kLogError,
        "state change " + std::string(status_name(from)) + " -> " + std::string(status_name(target)) + " refused");
    return Answer::error(400, "state change refused");
  }
  enter(from, target);
  log(kLogMessage, "state " + std::string(status_name(from)) + " -> " + std::string(status_name(target)));
  return Answer::ok();
}

// --- settings --------------------------------------------------------------

Answer SensorModel::put_settings(Json& target, const Json& body, const Json& schema) {
  if (!body.is_object()) return Answer::error(400, "settings must be an object");
  for (const auto& [key, value] : body.items()) {
    if (!schema.contains(key)) return Answer::error(400, "unknown setting " + key);
    if (!fits(value, schema[key].get<std::string>())) return Answer::error(400, "bad value for " + key);
  }
  for (const auto& [key, value] : body.items()) target[key] = value;
  return Answer::ok();
}

// --- current data ------------------------------------------------------------

Answer SensorModel::current_data() const {
  const auto s = live_sample();
  // Format 0 sends skin temperature in m°C wrapped to signed 16-bit; other formats send c°C
  // unwrapped. So 33.5 °C gives 33500 or 3350, and a core of 40.0 °C gives 40000, reported as
  // -25536.
  const std::int64_t skin =
      traits_.storage_format == 0 ? wrap_u16(std::llround(s.skin_c * 1000.0)) : std::llround(s.skin_c * 100.0);
  Json body = {{"skin", skin},
               {"cbt", wrap_u16(std::llround(s.core_c * 1000.0))},
               {"hf", std::llround(s.heat_flux_w_m2)},
               {"quality", s.quality}};
  // Heart rate only while a paired monitor is in the room.
  if (heart_rate_.paired_monitor_in_room()) body["bpm"] = std::llround(s.heart_rate_bpm);
  return Answer::ok(std::move(body));
}

// --- routes ------------------------------------------------------------------

qfa::RestModule& SensorModel::group(const std::string& name) {
  // group_names_ and modules_ share indices; an unknown name appends a new module at the end.
  for (std::size_t i = 0; i < group_names_.size(); ++i)
    if (group_names_[i] == name) return *modules_[i];
  group_names_.push_back(name);
  return *modules_.emplace_back(std::make_shared<qfa::RestModule>());
}

void SensorModel::add(const std::string& pattern, qfa::MethodSet methods, const std::string& group_name,
                      qfa::Handler handler) {
  // Handlers run with mutex_ held, so they use the unlocked helpers such as live_sample and
  // device_time_locked. A ValueError becomes 400; any other exception is logged and becomes 500.
  group(group_name).route(pattern, std::move(methods), [this, handler = std::move(handler)](qfa::RestCall& call) {
    std::lock_guard lock(mutex_);
    try {
      catch_up();
      return handler(call);
    } catch (const ValueError& e) {
      return qfa::RouteResult(Answer::error(400, std::string("Bad request: ") + e.what()));
    } catch (const std::exception& e) {
      log(kLogError, std::string("internal error: ") + e.what());
      return qfa::RouteResult(Answer::error(500, std::string("Internal Error: ") + e.what()));
    }
  });
}

void SensorModel::add_all(const qfa::RestModule& part, const std::string& group_name) {
  // Re-registers routes built by a sub-model, so they also run with the lock and catch_up.
  for (auto& route : part.get_routes()) add(route.parts.text(), route.allowed_methods, group_name, route.callable);
}

void SensorModel::build_routes() {
  using Call = qfa::RestCall&;

  add("/version", "R", "info", [this](Call) -> Answer {
    return Answer::ok({{"version", version_}, {"device_id", device_id_}, {"hw", "NIMBA-2"}});
  });
  add("/fw", "R", "fw", [this](Call) -> Answer {
    return Answer::ok({{"info", traits_.bootloader},
                       {"factory", traits_.factory},
                       {"model", SENSOR_MODEL},
                       {"bl", "ble"},
                       {"devid", device_id_},
                       {"channel", config_.firmware_channel},
                       {"hash", hex(mix(std::hash<std::string>{}(version_)), 16)},
                       {"version", version_},
                       {"key", "k" + hex(mix(config_.seed) & 0xFF, 2)}});
  });
  if (traits_.bootloader) {
    qfa::RestModule part;
    firmware_.add_routes(part, "/fw");
    add_all(part, "fw");
  }
  add("/battery", "R", "info", [this](Call) -> Answer {
    const double v = live_sample().battery_v;
    Json body = {{"v", std::llround(v * 1000.0)}};
    // Linear from 3.55 V (0 %) to 4.10 V (100 %), clamped: 3.9 V gives 64.
    if (traits_.battery_percent) body["p"] = std::clamp<std::int64_t>(std::llround((v - 3.55) / 0.55 * 100.0), 0, 100);
    return Answer::ok(std::move(body));
  });
  add("/perm", "R", "info", [this](Call) -> Answer { return Answer::ok({{"permission", permission_}}); });
  // The key itself is never readable back.
  add("/perm/settings", "U", "settings", [this](Call c) -> Answer {
    const auto body = request_body(c);
    if (!body.is_object() || !body.contains("rkey") || !body["rkey"].is_string() ||
        body["rkey"].get<std::string>().empty() || body["rkey"].get<std::string>().size() > 128)
      return Answer::error(400, "rkey missing");
    permission_ = config_.permission_rule(body["rkey"].get<std::string>());
    log(kLogMessage, "permission key set, level " + permission_);
    return Answer::ok();
  });
  add("/info/settings", "RU", "info", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::PUT) return put_status(body);
    return Answer::ok({{"s", static_cast<int>(status_)}});
  });
  add("/time", "RU", "info", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::GET) return Answer::ok({{"t", device_time_locked()}});
    if (!body.is_object() || !body.contains("t") || !is_int(body["t"]) || body["t"].get<std::int64_t>() < 0)
      return Answer::error(400, "time missing");
    // After this, device time equals t at this instant: with the host clock at 5,000,000 µs and t
    // = 1,000,000,000, the offset is 995,000,000.
    time_offset_us_ = body["t"].get<std::int64_t>() - clock_->now_us();
    return Answer::ok();
  });
  if (traits_.device_settings) {
    add("/device/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
      if (m == Method::GET) return Answer::ok(device_settings_);
      return put_settings(device_settings_, body, {{"standby", "bool"}, {"hrmode", "int:0:3"}, {"antmox", "int:0:2"}});
    });
  }
  add("/standby/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    // Shares the standby value with /device/settings. A PUT must carry exactly one key, allowed.
    if (m == Method::GET) return Answer::ok({{"allowed", device_settings_["standby"]}});
    if (!body.is_object() || !body.contains("allowed") || !body["allowed"].is_boolean() || body.size() != 1)
      return Answer::error(400, "allowed missing");
    device_settings_["standby"] = body["allowed"];
    return Answer::ok();
  });
  add("/user/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::GET) return Answer::ok(user_settings_);
    return put_settings(user_settings_, body,
                        {{"id", "text"}, {"age", "int"}, {"weight", "int"}, {"height", "int"}, {"sex", "int:0:1"}});
  });
  add("/cbta/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::GET) return Answer::ok(cbta_settings_);
    return put_settings(cbta_settings_, body,
                        {{"pos", "int:0:2"},
                         {"T", "int:0:1"},
                         {"dt", "int:1:60000"},
                         {"S0", "number"},
                         {"S1", "number"},
                         {"T0off", "number"},
                         {"T1off", "number"}});
  });
  add("/cbtap0/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::GET) return Answer::ok(cbtap0_settings_);
    return put_settings(cbtap0_settings_, body,
                        {{"hrthr", "int:40:220"}, {"hrmax", "int:100:240"}, {"tau", "int:1:3600"}});
  });
  add("/cbtap1/settings", "RU", "settings", [this](Call c) -> Answer {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::GET) return Answer::ok(cbtap1_settings_);
    return put_settings(cbtap1_settings_, body, {{"Tni_off", "number"}, {"mode", "int:0:3"}});
  });
  if (traits_.storage_format_resource) {
    add("/cbta/data", "R", "data", [this](Call) -> Answer {
      return Answer::ok({{"format", storage_.config().storage_format}});
    });
  }
  add("/cbta/data/curr", "R", "data", [this](Call) -> Answer { return current_data(); });

  qfa::RestModule storage_part;
  // The storage and heart-rate models register their own routes, and the profile's heart-rate
  // support selects which ones.
  storage_.add_routes(storage_part, "/mem");
  add_all(storage_part, "mem");

  qfa::RestModule heart_rate_part;
  heart_rate_.add_routes(heart_rate_part, traits_.hr);
  add_all(heart_rate_part, "hr");
}

}  // namespace velmora::sim
