// What the program knows about the Nimba sensor as a BLE device: its service
// UUID, the device states (`DeviceStatus`) the whole application uses, the
// status letters older firmware puts into the device name, the manufacturer
// data of its advertisements, the ANT device number derived from the BLE
// address, and whether a state holds recorded data.
//
// Decoding advertising data is pure and takes outside input: it never reads
// past the data, and the wrapping entry points (`decode_advertisement`,
// `status_from_name`) never throw; a bad advertisement falls back to the
// status letter in the device name, else `UNKNOWN`.
//
// `NimbaDevice` wraps a device found by a scan together with its decoded
// advertising data; it forwards every BLE operation to the wrapped device, so
// both share one connection, one lock and one identity (equality, ordering
// and hashing by address).
//
// Thread safety: the free functions are pure and the constants immutable;
// call them from any thread. A `NimbaDevice` follows the rules of the device
// it wraps (one BLE worker at a time); `adv_data` is immutable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

inline constexpr std::string_view NIMBA_SERVICE_UUID = "00002100-5B1E-4347-B07C-97B514DAE121";
inline constexpr std::uint16_t DOVRANA_BLE_COMPANY_ID = 3062;  // 0x0BF6
inline constexpr std::array<int, 1> NIMBA_MANUF_DATA_SUPPORTED_VERSIONS{0};

// AD types used here (Bluetooth assigned numbers).
inline constexpr std::uint8_t AD_TYPE_COMPLETE_LOCAL_NAME = 0x09;
inline constexpr std::uint8_t AD_TYPE_MANUFACTURER_DATA = 0xFF;

// The device state; also the number in member "s" of "/info/settings".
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

// The state of a number, absent for numbers outside the enumeration.
std::optional<DeviceStatus> device_status_from_int(long long value);
// The name in lower case, as lists show it ("download_ready").
std::string_view status_name(DeviceStatus status);

// Letter in square brackets in the device name → state ("e": erasing, which
// has no state of its own).
inline const std::map<char, DeviceStatus> STATUS_LETTERS{
    {'r', DeviceStatus::READY},     {'m', DeviceStatus::LOGGING},  {'d', DeviceStatus::DOWNLOAD_READY},
    {'a', DeviceStatus::MEASURING}, {'s', DeviceStatus::SHIPPING}, {'l', DeviceStatus::DOWNLOADING},
    {'e', DeviceStatus::UNKNOWN},   {'f', DeviceStatus::ERROR},
};

// A parse failure of advertising data (an invalid value).
QFA_DECLARE_ERROR(AdvertisingDataError, public quarnel_firmware_api::ValueError);

// One AD structure of an advertisement: type and data.
struct AdElement {
  std::uint8_t type = 0;
  quarnel_firmware_api::Bytes data;
};

// Splits raw advertising data into its AD structures (length byte L, type
// byte, L - 1 data bytes). A zero length ends the data (padding). Throws
// AdvertisingDataError when a structure is cut short.
std::vector<AdElement> parse_ad_structures(quarnel_firmware_api::ByteView raw);

// What a Nimba advertisement tells; every field absent unless decoded.
struct NimbaAdvertisedData {
  std::optional<int> manufacturer_id;
  std::optional<std::array<std::uint8_t, 2>> short_addr;
  std::optional<int> format_version;
  std::optional<DeviceStatus> status;
  std::optional<bool> bytestream_occupied;
  std::optional<double> core_temp;  // °C
  std::optional<int> quality;       // 0 to 4

  // Decodes the raw data of an advertisement packet (not the scan response):
  // manufacturer data format 0 and the short address of the device name.
  // Throws AdvertisingDataError on any fault.
  static NimbaAdvertisedData from_raw_payload(quarnel_firmware_api::ByteView raw);
  static NimbaAdvertisedData from_ad_elements(const std::vector<AdElement>& elements);

  bool operator==(const NimbaAdvertisedData&) const = default;
};

// The state from a status letter in the name ("NIMBA AB:CD [r]"): the first
// "[x]" with one non-blank character; `UNKNOWN` without one or for an
// unlisted letter.
DeviceStatus status_from_name(const std::optional<std::string>& name) noexcept;

// The advertised data of a scanned device: decoded from the advertisement's
// raw data when it is present and valid, else only the state from the name.
NimbaAdvertisedData decode_advertisement(const std::optional<quarnel_firmware_api::Bytes>& payload,
                                         const std::optional<std::string>& name) noexcept;

// "NIMBA", "Tavik" or "unknown" after the start of the name (any case).
std::string_view product_word(const std::optional<std::string>& name);
// "NIMBA device (measuring, occ) [C6:55:44:33:AB:CD]".
std::string nimba_device_text(const std::optional<std::string>& name, const NimbaAdvertisedData& adv_data,
                              std::string_view address);

// The ANT device number: the last two bytes of the BLE address as one 16-bit
// number; a trailing public-address "P" is ignored. Throws ValueError on an
// address that is not colon-separated hex pairs.
int ble_addr_to_ant(std::string_view address);

// True for the states that hold recorded data: LOGGING, DOWNLOAD_READY, DOWNLOADING.
bool contains_logging_data(DeviceStatus state);
bool contains_logging_data(long long state);
// Reads a device resource (GET) and returns its JSON body.
using ReadResource = std::function<nlohmann::json(std::string_view uri)>;
// With no state given, reads "/info/settings" through `read` and takes its
// member "s". Throws ValueError when neither is given or "s" is not a number.
bool contains_logging_data(std::optional<long long> device_state, const ReadResource& read);

// A scanned Nimba sensor: the device found by a scan plus what its
// advertisement tells. Construction never fails on advertising data.
class NimbaDevice : public quarnel_firmware_api::BleDevice {
 public:
  // `advertisement`: the raw data of the device's latest advertisement packet
  // (packet type 0, "payload" of the central's `ad_data`); absent when only a
  // scan response was received. Throws ValueError for a null device.
  explicit NimbaDevice(quarnel_firmware_api::BleDevicePtr device,
                       const std::optional<quarnel_firmware_api::Bytes>& advertisement = std::nullopt);

  // Always present; only `status` is set when the advertisement was absent or
  // could not be decoded.
  const NimbaAdvertisedData& adv_data() const { return adv_data_; }
  // The wrapped device (the central's own device type).
  const quarnel_firmware_api::BleDevicePtr& device() const { return device_; }
  // "NIMBA device (measuring, occ) [C6:55:44:33:AB:CD]".
  std::string to_string() const;

  NimbaDevice& connect(double timeout_s = 5.0, int retry_count = 2, InitFn init_fn = {}) override;
  NimbaDevice& disconnect() override;
  void discover_all(double timeout_s = 10.0) override;
  quarnel_firmware_api::BleValueHandle lookup_char_value_handle(
      const std::string& uuid_value, const std::optional<std::string>& service_uuid = std::nullopt) override;
  bool is_connected() const override;
  void subscribe(quarnel_firmware_api::BleValueHandle value_handle, ValueHandler handler = {},
                 bool notifications = false, bool indications = false) override;
  void create_bond(double timeout_s = 2.0) override;
  quarnel_firmware_api::Bytes read(quarnel_firmware_api::BleValueHandle handle) override;
  void write(quarnel_firmware_api::BleValueHandle handle, quarnel_firmware_api::ByteView value) override;
  void write_no_response(quarnel_firmware_api::BleValueHandle handle, quarnel_firmware_api::ByteView value) override;
  std::string address() const override;
  std::optional<std::string> name() const override;
  std::set<std::string> ad_services() const override;

 private:
  quarnel_firmware_api::BleDevicePtr device_;
  NimbaAdvertisedData adv_data_;
};

std::ostream& operator<<(std::ostream& out, const NimbaDevice& device);

// `device` as a Nimba device: itself when it is one already, else wrapped
// with the raw data of its latest advertisement when the central kept one
// (a BLED112 device), else wrapped without. Throws ValueError for null.
std::shared_ptr<NimbaDevice> as_nimba(const quarnel_firmware_api::BleDevicePtr& device);

}  // namespace device_gui::ops
