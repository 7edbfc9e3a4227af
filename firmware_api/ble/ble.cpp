/*
 * Converts BLE addresses and UUIDs between adapter byte order (least significant first) and text,
 * orders and hashes device handles by address, and implements the single-device manager and the
 * peripheral characteristic plumbing. `RawBleDeviceManager::start` narrows the choice to exactly
 * one candidate, found by address or by scan, connects and discovers it under retries, and only
 * then stores it under `mutex_`. `close` takes the device out under the same mutex and disconnects
 * outside it. A `Characteristic` copies its notify callback and room wait under its mutex and
 * calls the copies unlocked, so a sender never holds the lock during I/O.
 */
#include "firmware_api/ble/ble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "firmware_api/core/log.hpp"
#include "firmware_api/core/retry.hpp"

namespace quarnel_firmware_api {
namespace {

// The Base UUID tail in upper case, matched by `ble_uuid_shorten` after it upper-cases its input.
constexpr std::string_view kBaseUuidSuffixUpper = "-0000-1000-8000-00805F9B34FB";
// The same tail in lower case, appended by `ble_uuid_canonical`.
constexpr std::string_view kBaseUuidSuffixLower = "-0000-1000-8000-00805f9b34fb";
// Indexed by a nibble, so only upper-case hex is produced.
constexpr char kHexDigits[] = "0123456789ABCDEF";

log::Logger ble_log() { return log::get("quarnel.ble"); }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Returns -1 for a non-hex character; callers check with `all_hex` first, or test for a negative
// value as `ble_string_detect_address_type` does.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// High nibble first, so 0xC6 appends "C6".
void append_hex(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

// The bytes in reverse order as upper-case hex digits without separators.
std::string reversed_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) append_hex(out, *it);
  return out;
}

[[noreturn]] void invalid_address(std::string_view address) {
  throw ValueError(fmt::format("Invalid BLE address '{}'", address));
}

std::string name_or_unknown(const BleDevice& device) { return device.name().value_or("<unknown>"); }

}  // namespace

// ---- Conversions -----------------------------------------------------------

std::string ble_bytes_address_to_string(ByteView address, std::optional<BleAddressType> address_type) {
  // Walks the bytes backwards, so {11,22,33,44,55,C6} gives "C6:55:44:33:22:11". No length check
  // is made, and an empty view gives "".
  std::string out;
  for (auto it = address.rbegin(); it != address.rend(); ++it) {
    if (!out.empty()) out.push_back(':');
    append_hex(out, *it);
  }
  // A missing type adds no "P", the same as a random type.
  if (address_type == BleAddressType::PUBLIC) out.push_back('P');
  return out;
}

Bytes ble_string_to_bytes_address(std::string_view address) {
  std::string_view text = address;
  // Only one trailing upper-case "P" is stripped; a lower-case "p" stays and fails the hex check.
  if (!text.empty() && text.back() == 'P') text.remove_suffix(1);
  Bytes out;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    auto part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Each part needs one or two hex digits, so "1:2:3:4:5:6" is accepted. "::", a leading colon
    // or a trailing colon yields an empty part and is rejected.
    if (part.empty() || part.size() > 2 || !all_hex(part)) invalid_address(address);
    int value = 0;
    // At most two digits, so `value` stays within 0..255 and the cast loses nothing.
    for (char c : part) value = value * 16 + hex_value(c);
    out.push_back(static_cast<std::uint8_t>(value));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The count is checked only after every part parsed, so a five-part or seven-part text is
  // rejected here.
  if (out.size() != 6) invalid_address(address);
  // Back to adapter order, the inverse of `ble_bytes_address_to_string`.
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<BleAddressType> ble_string_detect_address_type(std::string_view address) {
  if (!address.empty() && address.back() == 'P') return BleAddressType::PUBLIC;
  // Only the first character is examined; the rest of the text is not validated here. For example,
  // "C6:..." gives 12, and 12 >> 2 = 3 yields RANDOM_STATIC, while "4A:..." gives 4 >> 2 = 1 and
  // yields resolvable.
  int digit = address.empty() ? -1 : hex_value(address.front());
  if (digit < 0) invalid_address(address);
  switch (digit >> 2) {
    case 0:
      return BleAddressType::RANDOM_PRIVATE_NON_RESOLVABLE;
    case 1:
      return BleAddressType::RANDOM_PRIVATE_RESOLVABLE;
    case 3:
      return BleAddressType::RANDOM_STATIC;
    default:
      return std::nullopt;  // 2 is reserved
  }
}

std::string ble_uuid_shorten(std::string_view uuid) {
  // Upper-cased first, so lower-case input still matches the upper-case suffix and the result is
  // always upper case.
  std::string text = upper(uuid);
  std::string_view view = text;
  auto base_at = [&](std::size_t at) { return view.substr(at).starts_with(kBaseUuidSuffixUpper); };
  // The 16-bit form is tried first: "0000ABCD-0000-1000-8000-00805F9B34FB" becomes "ABCD".
  if (view.size() >= 8 && view.starts_with("0000") && all_hex(view.substr(4, 4)) && base_at(8)) {
    return std::string(view.substr(4, 4));
  }
  // The 32-bit form: "12345678-0000-1000-8000-00805F9B34FB" becomes "12345678".
  if (view.size() >= 8 && all_hex(view.substr(0, 8)) && base_at(8)) return std::string(view.substr(0, 8));
  // Any other text is returned whole, in upper case.
  return text;
}

std::string ble_uuid_canonical(std::string_view uuid) {
  // Only the length is checked, not the digits, and the input's case is kept. "ABCD" becomes
  // "0000ABCD-0000-1000-8000-00805f9b34fb", mixing cases.
  switch (uuid.size()) {
    case 4:
      return fmt::format("0000{}{}", uuid, kBaseUuidSuffixLower);
    case 8:
      return fmt::format("{}{}", uuid, kBaseUuidSuffixLower);
    case 36:
      return std::string(uuid);
    default:
      throw ValueError(fmt::format("Invalid UUID string '{}'", uuid));
  }
}

std::string ble_bytes_uuid_to_string(ByteView uuid) {
  switch (uuid.size()) {
    case 2:
      // Two bytes give four digits directly: {0x0D,0x18} becomes "180D".
      return reversed_hex(uuid);
    case 4:
      return ble_uuid_shorten(reversed_hex(uuid));
    case 16: {
      auto hex = reversed_hex(uuid);
      // Thirty-two digits are split 8-4-4-4-12 into the dashed form, which is then shortened when
      // it carries the Base UUID tail.
      return ble_uuid_shorten(fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                          hex.substr(16, 4), hex.substr(20)));
    }
    default:
      throw ValueError("Invalid BLE UUID");
  }
}

// ---- Devices ----------------------------------------------------------------

std::string BleDevice::to_string() const {
  auto device_name = name();
  if (device_name) return fmt::format("BLE device \"{}\" [{}]", *device_name, address());
  return fmt::format("BLE device [{}]", address());
}

std::ostream& operator<<(std::ostream& out, const BleDevice& device) { return out << device.to_string(); }

bool BleDeviceLess::operator()(const BleDevicePtr& a, const BleDevicePtr& b) const {
  // A null handle sorts before any device, and two nulls are not less than each other, so the
  // ordering stays strict for sets and `std::sort`.
  if (!a || !b) return !a && b;
  return a->address() < b->address();
}

bool BleDeviceEqual::operator()(const BleDevicePtr& a, const BleDevicePtr& b) const {
  // Two null handles are equal; a null handle is never equal to a device.
  if (!a || !b) return !a && !b;
  return a->address() == b->address();
}

std::size_t BleDeviceHash::operator()(const BleDevicePtr& device) const {
  // Null hashes to 0. Non-null handles hash by address, matching `BleDeviceEqual`.
  return device ? std::hash<std::string>{}(device->address()) : 0;
}

// ---- RawBleDeviceManager ----------------------------------------------------

RawBleDeviceManager::RawBleDeviceManager(std::shared_ptr<BleClient> client, bool manage_client,
                                         std::optional<std::string> device_address,
                                         std::optional<BleAddressType> address_type, double connect_timeout_s,
                                         int connect_retries)
    : connect_timeout_s(connect_timeout_s),
      client_(std::move(client)),
      manage_client_(manage_client),
      device_address_(std::move(device_address)),
      address_type_(address_type),
      connect_retries_(connect_retries) {
  // Every operation forwards to the client, so a null client is refused at construction.
  if (!client_) throw ValueError("a device manager needs a BLE client");
}

RawBleDeviceManager::~RawBleDeviceManager() {
  try {
    // Destructors must not throw, so a failing close is only logged.
    close();
  } catch (...) {
    log::log_error(ble_log(), spdlog::level::err, "closing the device manager failed", std::current_exception(),
                   log::is_debug());
  }
}

BleDevicePtr RawBleDeviceManager::enter() {
  start();
  return device();
}

BleDevicePtr RawBleDeviceManager::device() const {
  // Locked because `close` may clear `device_` from another thread.
  std::lock_guard lock(mutex_);
  if (!device_) throw BleError("device not connected!");
  return device_;
}

void RawBleDeviceManager::connect_and_discover(const BleDevicePtr& device) {
  // Zero device-level retries, because `start` already wraps this call in `with_retries`. Each
  // attempt waits up to `connect_timeout_s`.
  device->connect(connect_timeout_s, 0);
  try {
    // The discovery time-out is fixed at 10 s, independent of `connect_timeout_s`.
    device->discover_all(10.0);
  } catch (...) {
    // The discovery error is the one worth reporting; a failing disconnect
    // of a half-open link adds nothing.
    try {
      device->disconnect();
    } catch (...) {
      log::log_error(ble_log(), spdlog::level::debug, "disconnect after failed discovery failed",
                     std::current_exception());
    }
    // Rethrows the discovery error so `with_retries` can decide whether to try again.
    throw;
  }
}

BleClient& RawBleDeviceManager::start() {
  try {
    // A managed client must run before it can look up or scan.
    if (manage_client_) client_->start();

    std::vector<BleDevicePtr> candidates;
    if (device_address_) {
      // With an address, there is exactly one candidate, which may still be a null handle (handled
      // below).
      candidates.push_back(client_->device_from_address(*device_address_, address_type_));
    } else {
      // Scans without a service filter for `connect_timeout_s`; the service-matching set becomes
      // the candidates.
      auto seen = client_->scan_devices(std::nullopt, std::nullopt, connect_timeout_s);
      candidates.assign(seen.service_matches.begin(), seen.service_matches.end());
    }

    if (candidates.empty()) throw BleConnectError("no suitable devices found!");
    if (candidates.size() > 1) {
      // Sorted only so the log lists the devices in address order.
      std::sort(candidates.begin(), candidates.end(), BleDeviceLess{});
      auto logger = ble_log();
      logger->info("found multiple devices: ({} total)", candidates.size());
      for (const auto& candidate : candidates) {
        logger->info("device {} [{}]", name_or_unknown(*candidate), candidate->address());
      }
      // With more than one candidate, none is picked; the caller must give an address.
      throw BleConnectError("multiple suitable devices found! please restrict the selection by specifying an address.");
    }

    const auto& device = candidates.front();
    // A null handle counts as finding no device.
    if (!device) throw BleConnectError("no suitable devices found!");
    ble_log()->info("connecting to device \"{}\" [{}]", name_or_unknown(*device), device->address());
    // Only the listed error types lead to another attempt; any other error propagates at once.
    with_retries<BleConnectError, BleTimeoutError, IOError, std::system_error, LookupError>(
        connect_retries_, [&] { connect_and_discover(device); }, {.logger = ble_log(), .message = "Connection failed"});
    std::lock_guard lock(mutex_);
    // Stored only after connect and discovery both succeeded, so `device()` fails until then.
    device_ = device;
  } catch (...) {
    if (manage_client_) {
      try {
        client_->close();
      } catch (...) {
        // A failing client close is only logged, so the rethrow below reports the original error.
        log::log_error(ble_log(), spdlog::level::err, "closing the BLE client failed", std::current_exception());
      }
    }
    throw;
  }
  return *this;
}

BleClient& RawBleDeviceManager::close() {
  BleDevicePtr device;
  {
    std::lock_guard lock(mutex_);
    // Taking the device out under the lock means two concurrent closes disconnect it only once.
    // The disconnect itself runs unlocked.
    device = std::exchange(device_, nullptr);
  }
  std::exception_ptr disconnect_error;
  if (device) {
    try {
      device->disconnect();
    } catch (...) {
      // Held back so a managed client is still closed before the disconnect error is raised.
      disconnect_error = std::current_exception();
    }
  }
  if (manage_client_) client_->close();
  if (disconnect_error) std::rethrow_exception(disconnect_error);
  return *this;
}

BleScanResult RawBleDeviceManager::scan_devices(std::optional<std::string> service_uuid,
                                                Maybe<std::string> device_address, std::optional<double> timeout_s) {
  // A given address, even an explicit none, overrides the manager's own.
  Maybe<std::string> address = device_address.is_set() ? device_address : Maybe<std::string>(device_address_);
  return client_->scan_devices(std::move(service_uuid), std::move(address), timeout_s.value_or(connect_timeout_s));
}

BleDevicePtr RawBleDeviceManager::device_from_address(const std::string& device_address,
                                                      std::optional<BleAddressType> address_type) {
  return client_->device_from_address(device_address, address_type);
}

// ---- Peripheral role --------------------------------------------------------

namespace {

// One table serves both `to_string` and the parsing functions, so the two directions cannot drift
// apart.
constexpr std::array<std::pair<BlePeripheral::CharProp, std::string_view>, 5> kCharProps{{
    {BlePeripheral::CharProp::READ, "read"},
    {BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE, "write-without-response"},
    {BlePeripheral::CharProp::WRITE, "write"},
    {BlePeripheral::CharProp::NOTIFY, "notify"},
    {BlePeripheral::CharProp::INDICATE, "indicate"},
}};

constexpr std::array<std::pair<BlePeripheral::NotifyResult, std::string_view>, 3> kNotifyResults{{
    {BlePeripheral::NotifyResult::OK, "ok"},
    {BlePeripheral::NotifyResult::NO_BUFFER, "no-buffer"},
    {BlePeripheral::NotifyResult::NOT_SUBSCRIBED, "not-subscribed"},
}};

template <typename Table, typename Enum>
std::string_view text_of(const Table& table, Enum value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  // Reached for an enum value outside the table, such as a cast integer.
  return "<invalid>";
}

template <typename Table>
auto value_of(const Table& table, std::string_view text, std::string_view what) {
  for (const auto& [v, t] : table) {
    if (t == text) return v;
  }
  throw ValueError(fmt::format("'{}' is not a valid {}", text, what));
}

}  // namespace

std::string_view to_string(BlePeripheral::CharProp property) { return text_of(kCharProps, property); }
std::string_view to_string(BlePeripheral::NotifyResult result) { return text_of(kNotifyResults, result); }

BlePeripheral::CharProp char_prop_from_string(std::string_view text) { return value_of(kCharProps, text, "CharProp"); }
BlePeripheral::NotifyResult notify_result_from_string(std::string_view text) {
  return value_of(kNotifyResults, text, "NotifyResult");
}

BlePeripheral::Characteristic::Characteristic(std::string uuid, std::optional<std::string> user_description,
                                              std::set<CharProp> properties, WriteFn on_write, ReadFn on_read,
                                              NotifyFn on_notify)
    : uuid_(std::move(uuid)),
      user_description_(std::move(user_description)),
      properties_(std::move(properties)),
      write_fn_(std::move(on_write)),
      read_fn_(std::move(on_read)),
      notify_fn_(std::move(on_notify)) {}

void BlePeripheral::Characteristic::on_write(ByteView value) {
  if (!write_fn_) throw NotSupportedError("write not implemented");
  write_fn_(*this, value);
}

Bytes BlePeripheral::Characteristic::on_read() {
  if (!read_fn_) throw NotSupportedError("read not implemented");
  return read_fn_(*this);
}

void BlePeripheral::Characteristic::on_notify(bool start, NotifyCallback notify_callback) {
  // A given notify function replaces the default entirely; storing the callback becomes its job.
  if (notify_fn_) {
    notify_fn_(*this, start, std::move(notify_callback));
    return;
  }
  // Unsubscribing clears the callback, so `send_notification` then returns NOT_SUBSCRIBED.
  set_notify_callback(start ? std::move(notify_callback) : NotifyCallback{});
}

BlePeripheral::NotifyResult BlePeripheral::Characteristic::send_notification(ByteView value) {
  NotifyCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Copied so the callback can run without holding `mutex_`.
    callback = notify_callback_;
  }
  // Called outside the lock: the server may unsubscribe meanwhile.
  if (!callback) return NotifyResult::NOT_SUBSCRIBED;
  return callback(value);
}

void BlePeripheral::Characteristic::set_notify_callback(NotifyCallback notify_callback) {
  std::lock_guard lock(mutex_);
  notify_callback_ = std::move(notify_callback);
}

bool BlePeripheral::Characteristic::has_notify_callback() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(notify_callback_);
}

bool BlePeripheral::Characteristic::wait_for_room(double timeout_s) {
  RoomWaitFn room_wait;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called unlocked, so `set_room_wait` and senders are not blocked
    // while waiting.
    room_wait = room_wait_;
  }
  if (room_wait) return room_wait(timeout_s);
  // Without a wait function, sleeps the full time-out and reports false, which callers see as a
  // time-out.
  std::this_thread::sleep_for(std::chrono::duration<double>(timeout_s));
  return false;
}

void BlePeripheral::Characteristic::set_room_wait(RoomWaitFn room_wait) {
  std::lock_guard lock(mutex_);
  room_wait_ = std::move(room_wait);
}

BlePeripheral::Service::Service(std::string uuid, bool primary,
                                std::vector<std::shared_ptr<Characteristic>> characteristics)
    : uuid_(std::move(uuid)), primary_(primary), characteristics_(std::move(characteristics)) {}

void BlePeripheral::Service::add_characteristic(std::shared_ptr<Characteristic> characteristic) {
  // Not locked, unlike the characteristic state.
  characteristics_.push_back(std::move(characteristic));
}

}  // namespace quarnel_firmware_api
