/*
 * Decodes what a Nimba sensor announces over BLE and wraps scanned devices so that this decoded
 * data travels with them. Raw advertising bytes are split into AD structures by
 * `parse_ad_structures`. `from_ad_elements` then reads the manufacturer data and the short address
 * from the complete local name. `decode_advertisement` catches every failure and falls back to the
 * bracketed status letter in the device name. `NimbaDevice` stores that result once, at
 * construction, and forwards every BLE call to the wrapped device. Around these sit helpers that
 * turn states, names and addresses into display text, ANT numbers and the logging-data test.
 */
#include "device_gui/ops/nimba.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "firmware_api/ble/bgapi_client.hpp"

namespace device_gui::ops {
namespace qfa = quarnel_firmware_api;

namespace {

// Two company ID bytes, one format version byte, one status byte and two beacon bytes.
constexpr std::size_t MANUF_DATA_MIN_SIZE = 6;

// Decodes strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall to the else branch, because they could only
    // start overlong or out-of-range sequences.
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    // Rejects a lead byte whose continuation bytes would run past the end, so the loop below never
    // indexes outside `text`.
    if (extra > 0 && i + extra >= text.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Catches overlong three- and four-byte forms and surrogates; e.g. E0 80 80 decodes to 0,
    // which is below 0x800, so it is refused.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Word characters as a Unicode-aware regular expression sees them; every
// non-ASCII code point counts as one (it then fails the hex test anyway).
bool is_word(char32_t c) { return c >= 0x80 || std::isalnum(static_cast<int>(c)) || c == '_'; }

// Blank code points, which include ASCII whitespace, 0x1C to 0x1F and the Unicode space
// separators; `status_from_name` does not accept a blank as a status letter.
bool is_blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns -1 for anything that is not an ASCII hex digit; callers reject the input when any digit
// is negative.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The data of the single element of `type`.
const AdElement& single_element(const std::vector<AdElement>& elements, std::uint8_t type) {
  // Exactly one element of `type` must exist; a missing element and a duplicate raise the same
  // error.
  const AdElement* found = nullptr;
  for (const auto& element : elements) {
    if (element.type != type) continue;
    if (found) throw AdvertisingDataError("Could not fetch from ad_type");
    found = &element;
  }
  if (!found) throw AdvertisingDataError("Could not fetch from ad_type");
  return *found;
}

// Finds the first "xx:yy" of five word characters in the decoded name and reads it as two hex
// bytes, e.g. "NIMBA AB:CD" gives {0xAB, 0xCD}.
std::array<std::uint8_t, 2> short_addr_from_name(const qfa::Bytes& raw_name) {
  auto name = decode_utf8(std::string_view(reinterpret_cast<const char*>(raw_name.data()), raw_name.size()));
  if (!name) throw AdvertisingDataError("BLE device name is not UTF-8 text.");
  const auto& n = *name;
  for (std::size_t i = 0; i + 5 <= n.size(); ++i) {
    if (!(is_word(n[i]) && is_word(n[i + 1]) && n[i + 2] == ':' && is_word(n[i + 3]) && is_word(n[i + 4]))) continue;
    int d[4] = {hex_value(n[i]), hex_value(n[i + 1]), hex_value(n[i + 3]), hex_value(n[i + 4])};
    // The first match decides: if it is not hex ("ZZ:CD"), this throws without looking for a later
    // match.
    if (std::any_of(std::begin(d), std::end(d), [](int v) { return v < 0; }))
      throw AdvertisingDataError("BLE device name has no hexadecimal short address.");
    return {static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3])};
  }
  throw AdvertisingDataError("BLE device name has no short address.");
}

}  // namespace

std::optional<DeviceStatus> device_status_from_int(long long value) {
  // Accepts only 0 to 10, the span of the enumeration, so the cast below always names a listed
  // state.
  if (value < static_cast<int>(DeviceStatus::UNKNOWN) || value > static_cast<int>(DeviceStatus::INITIALIZATION))
    return std::nullopt;
  return static_cast<DeviceStatus>(value);
}

std::string_view status_name(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::UNKNOWN:
      return "unknown";
    case DeviceStatus::READY:
      return "ready";
    case DeviceStatus::LOGGING:
      return "logging";
    case DeviceStatus::DOWNLOAD_READY:
      return "download_ready";
    case DeviceStatus::MEASURING:
      return "measuring";
    case DeviceStatus::SHIPPING:
      return "shipping";
    case DeviceStatus::DOWNLOADING:
      return "downloading";
    case DeviceStatus::STANDBY:
      return "standby";
    case DeviceStatus::FACTORY_RESET:
      return "factory_reset";
    case DeviceStatus::ERROR:
      return "error";
    case DeviceStatus::INITIALIZATION:
      return "initialization";
  }
  // Reached only for an int outside the enumerators, which the switch does not cover.
  return "unknown";
}

std::vector<AdElement> parse_ad_structures(qfa::ByteView raw) {
  std::vector<AdElement> elements;
  std::size_t i = 0;
  while (i < raw.size()) {
    // L counts the type byte plus the data; e.g. 02 01 06 gives type 0x01 with data {0x06}, and
    // the next structure starts three bytes on.
    std::size_t length = raw[i];
    if (length == 0) break;
    // A length that reaches past the buffer throws rather than reading beyond it.
    if (i + 1 + length > raw.size()) throw AdvertisingDataError("BLE advertising data cut short.");
    elements.push_back({raw[i + 1], qfa::Bytes(raw.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                               raw.begin() + static_cast<std::ptrdiff_t>(i + 1 + length))});
    i += 1 + length;
  }
  return elements;
}

NimbaAdvertisedData NimbaAdvertisedData::from_raw_payload(qfa::ByteView raw) {
  return from_ad_elements(parse_ad_structures(raw));
}

NimbaAdvertisedData NimbaAdvertisedData::from_ad_elements(const std::vector<AdElement>& elements) {
  // The layout: bytes 0-1 are the company ID (little-endian), byte 2 is the version, byte 3 is the
  // status, and bytes 4-5 are the beacon. Any failed check throws, and the partly filled result is
  // discarded.
  const auto& manuf = single_element(elements, AD_TYPE_MANUFACTURER_DATA).data;
  if (manuf.size() < MANUF_DATA_MIN_SIZE) throw AdvertisingDataError("BLE manuf. data too short.");

  NimbaAdvertisedData out;
  out.manufacturer_id = qfa::read_u16le(manuf, 0);
  if (*out.manufacturer_id != DOVRANA_BLE_COMPANY_ID) throw AdvertisingDataError("BLE company ID unknown.");
  out.format_version = manuf[2];
  if (std::find(NIMBA_MANUF_DATA_SUPPORTED_VERSIONS.begin(), NIMBA_MANUF_DATA_SUPPORTED_VERSIONS.end(),
                *out.format_version) == NIMBA_MANUF_DATA_SUPPORTED_VERSIONS.end())
    throw AdvertisingDataError("BLE manuf. data format version unsupported.");
  // The low nibble is the state, so 11 to 15 are rejected; any of bits 5 to 7 marks the bytestream
  // as occupied, and bit 4 is ignored.
  out.status = device_status_from_int(manuf[3] & 0x0F);
  if (!out.status) throw AdvertisingDataError("BLE device status unknown.");
  out.bytestream_occupied = (manuf[3] & 0xE0) != 0;
  auto beacon = qfa::read_u16le(manuf, 4);
  // One 16-bit beacon carries both values; e.g. 23457 gives 23.457 °C and quality 23457 % 5 = 2.
  out.core_temp = beacon / 1000.0;
  out.quality = beacon % 5;
  // The name is checked last, so an advertisement without a usable short address fails as a whole.
  out.short_addr = short_addr_from_name(single_element(elements, AD_TYPE_COMPLETE_LOCAL_NAME).data);
  return out;
}

DeviceStatus status_from_name(const std::optional<std::string>& name) noexcept {
  if (!name) return DeviceStatus::UNKNOWN;
  // Text that is not UTF-8 is looked at byte by byte.
  std::u32string text;
  // Falling back to bytes means a name that is not valid UTF-8 still has its ASCII brackets found.
  if (auto decoded = decode_utf8(*name)) {
    text = std::move(*decoded);
  } else {
    for (unsigned char c : *name) text.push_back(c);
  }
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    // The first bracketed non-blank character decides; e.g. "NIMBA AB:CD [r]" gives READY, while
    // "[ ]" is skipped and the scan goes on.
    if (text[i] != '[' || text[i + 2] != ']' || is_blank(text[i + 1])) continue;
    auto letter = text[i + 1];
    // A non-ASCII letter cannot be a map key, so it counts as unknown instead of being truncated
    // to a char.
    if (letter >= 0x80) return DeviceStatus::UNKNOWN;
    auto it = STATUS_LETTERS.find(static_cast<char>(letter));
    return it == STATUS_LETTERS.end() ? DeviceStatus::UNKNOWN : it->second;
  }
  return DeviceStatus::UNKNOWN;
}

NimbaAdvertisedData decode_advertisement(const std::optional<qfa::Bytes>& payload,
                                         const std::optional<std::string>& name) noexcept {
  if (payload) {
    try {
      return NimbaAdvertisedData::from_raw_payload(*payload);
    } catch (...) {
      // Falls back to the name below: older firmware, other makers, damaged packets.
    }
  }
  // Only `status` is set here, whatever the payload attempt had filled before it threw.
  NimbaAdvertisedData out;
  out.status = status_from_name(name);
  return out;
}

std::string_view product_word(const std::optional<std::string>& name) {
  // Compares the start of the name, lowered byte by byte, to the lowercase word, so "NIMBA-7" and
  // "nimba" both match.
  auto starts_with = [&](std::string_view word) {
    if (!name || name->size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>((*name)[i])) != word[i]) return false;
    return true;
  };
  if (starts_with("nimba")) return "NIMBA";
  if (starts_with("tavik")) return "Tavik";
  return "unknown";
}

std::string nimba_device_text(const std::optional<std::string>& name, const NimbaAdvertisedData& adv_data,
                              std::string_view address) {
  // e.g. MEASURING with the occupied bit set gives "measuring, occ"; absent fields read as unknown
  // and not occupied.
  std::string status(status_name(adv_data.status.value_or(DeviceStatus::UNKNOWN)));
  if (adv_data.bytestream_occupied.value_or(false)) status += ", occ";
  return std::string(product_word(name)) + " device (" + status + ") [" + std::string(address) + "]";
}

int ble_addr_to_ant(std::string_view address) {
  // e.g. "C6:55:44:33:AB:CDP" loses its "P", and the last pair, AB and CD, gives 0xABCD = 43981.
  if (address.ends_with('P')) address.remove_suffix(1);
  auto fail = [&] { return qfa::ValueError("invalid BLE address '" + std::string(address) + "'"); };
  // Requires the colon before the last pair and, for addresses longer than "AB:CD", the colon
  // before the second-to-last pair.
  if (address.size() < 5 || address[address.size() - 3] != ':' ||
      (address.size() > 5 && address[address.size() - 6] != ':'))
    throw fail();
  int d[4] = {hex_value(static_cast<unsigned char>(address[address.size() - 5])),
              hex_value(static_cast<unsigned char>(address[address.size() - 4])),
              hex_value(static_cast<unsigned char>(address[address.size() - 2])),
              hex_value(static_cast<unsigned char>(address[address.size() - 1]))};
  if (std::any_of(std::begin(d), std::end(d), [](int v) { return v < 0; })) throw fail();
  return ((d[0] * 16 + d[1]) << 8) | (d[2] * 16 + d[3]);
}

bool contains_logging_data(DeviceStatus state) {
  return state == DeviceStatus::LOGGING || state == DeviceStatus::DOWNLOAD_READY || state == DeviceStatus::DOWNLOADING;
}

bool contains_logging_data(long long state) {
  auto status = device_status_from_int(state);
  return status && contains_logging_data(*status);
}

bool contains_logging_data(std::optional<long long> device_state, const ReadResource& read) {
  // A given state wins; `read` is called only when the state is absent.
  if (!device_state) {
    if (!read) throw qfa::ValueError("contains_logging_data needs a device state or a REST client");
    auto settings = read("/info/settings");
    auto it = settings.find("s");
    if (!settings.is_object() || it == settings.end() || !it->is_number_integer())
      throw qfa::ValueError("/info/settings has no device state \"s\"");
    device_state = it->get<long long>();
  }
  return contains_logging_data(*device_state);
}

NimbaDevice::NimbaDevice(qfa::BleDevicePtr device, const std::optional<qfa::Bytes>& advertisement)
    : device_(std::move(device)) {
  // Checked before `device_->name()` is called below.
  if (!device_) throw qfa::ValueError("NimbaDevice needs a device");
  adv_data_ = decode_advertisement(advertisement, device_->name());
}

std::string NimbaDevice::to_string() const { return nimba_device_text(name(), adv_data_, address()); }

NimbaDevice& NimbaDevice::connect(double timeout_s, int retry_count, InitFn init_fn) {
  // Returns the wrapper, not the inner device, so chained calls keep the decoded advertising data.
  device_->connect(timeout_s, retry_count, std::move(init_fn));
  return *this;
}

NimbaDevice& NimbaDevice::disconnect() {
  device_->disconnect();
  return *this;
}

void NimbaDevice::discover_all(double timeout_s) { device_->discover_all(timeout_s); }

qfa::BleValueHandle NimbaDevice::lookup_char_value_handle(const std::string& uuid_value,
                                                          const std::optional<std::string>& service_uuid) {
  return device_->lookup_char_value_handle(uuid_value, service_uuid);
}

bool NimbaDevice::is_connected() const { return device_->is_connected(); }

void NimbaDevice::subscribe(qfa::BleValueHandle value_handle, ValueHandler handler, bool notifications,
                            bool indications) {
  device_->subscribe(value_handle, std::move(handler), notifications, indications);
}

void NimbaDevice::create_bond(double timeout_s) { device_->create_bond(timeout_s); }

qfa::Bytes NimbaDevice::read(qfa::BleValueHandle handle) { return device_->read(handle); }

void NimbaDevice::write(qfa::BleValueHandle handle, qfa::ByteView value) { device_->write(handle, value); }

void NimbaDevice::write_no_response(qfa::BleValueHandle handle, qfa::ByteView value) {
  device_->write_no_response(handle, value);
}

std::string NimbaDevice::address() const { return device_->address(); }

std::optional<std::string> NimbaDevice::name() const { return device_->name(); }

std::set<std::string> NimbaDevice::ad_services() const { return device_->ad_services(); }

std::ostream& operator<<(std::ostream& out, const NimbaDevice& device) { return out << device.to_string(); }

std::shared_ptr<NimbaDevice> as_nimba(const qfa::BleDevicePtr& device) {
  // A device that already is a NimbaDevice is returned as is, without decoding again.
  if (auto nimba = std::dynamic_pointer_cast<NimbaDevice>(device)) return nimba;
  std::optional<qfa::Bytes> advertisement;
  // Only a BlueGiga device with a stored payload supplies raw data; other devices are wrapped with
  // the name fallback alone.
  if (auto bg = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(device); bg && bg->ad_data().payload)
    advertisement = bg->ad_data().payload->data;
  // A null `device` reaches the constructor here and raises its ValueError.
  return std::make_shared<NimbaDevice>(device, advertisement);
}

}  // namespace device_gui::ops
