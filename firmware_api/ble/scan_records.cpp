/*
 * Turns the adapter's raw scan responses into one record per device address and filters those
 * records. `merge_scan_responses` parses each response's advertising elements, keeps the latest
 * response of each packet type and the latest rssi, and collects the complete name and the
 * complete service UUID lists. Names pass through `sanitize_utf8` before they are stored.
 * `filter_scan_records` then selects records by service UUID and by address.
 */
#include "firmware_api/ble/scan_records.hpp"

#include <cctype>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace {

log::Logger client_log() { return log::get("quarnel.ble.bgapi"); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The UUID text of adapter bytes, or none for a length no UUID has.
std::optional<std::string> uuid_text(const bgapi::Bytes& uuid) {
  try {
    return ble_bytes_uuid_to_string(uuid);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

void add_service_uuids(std::set<std::string>& services, const bgapi::Bytes& data, std::size_t piece) {
  // Splits `data` into piece-sized slices: 6 bytes with a piece of 2 give three UUIDs, and with 5
  // bytes the last byte is ignored. The first slice with no UUID form stops the walk, and the
  // UUIDs added before it are kept.
  for (std::size_t at = 0; at + piece <= data.size(); at += piece) {
    bgapi::Bytes one(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + piece));
    if (auto text = uuid_text(one)) {
      services.insert(*text);
    } else {
      client_log()->debug("Cannot convert BLE UUID(s) to string list: {}", to_hex(data));
      return;
    }
  }
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // The lead byte sets the sequence length, the smallest allowed code point and the first payload
  // bits. A lead byte that matches no pattern, such as a stray continuation byte, leaves the
  // length at 0 and so is invalid.
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = b0 & 0x07;
    }
    // A sequence cut off by the end of the text is invalid.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which is below the minimum of 0x80, so it is invalid.
    valid = valid && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Only the first byte of an invalid sequence is replaced, and scanning resumes at the next
      // byte. C0 80 therefore becomes two replacement sequences.
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

std::map<std::string, BleScanRecord> merge_scan_responses(const std::vector<bgapi::ScanResponse>& responses) {
  std::map<std::string, BleScanRecord> records;
  for (const auto& response : responses) {
    // Only address type 0 is passed as public; every other type is passed as none.
    const auto type = response.address_type == 0 ? std::optional(BleAddressType::PUBLIC) : std::nullopt;
    const auto address = ble_bytes_address_to_string(response.sender, type);

    std::vector<bgapi::AdElement> elements;
    try {
      elements = bgapi::parse_ad_elements(response.data);
    } catch (const std::exception& e) {
      // One garbled packet from some device in the room must not hide the
      // others: it adds no name or services, and the merge goes on.
      client_log()->debug("Could not parse scan response for device {}: {}. adv. data: {}", address, e.what(),
                          to_hex(response.data));
    }

    // Repeated responses from one address update the same record. The last response, the rssi and
    // the per-type packet are overwritten, a later name replaces an earlier one, and service UUIDs
    // accumulate in the set.
    auto [it, created] = records.try_emplace(address);
    auto& record = it->second;
    if (created) record.address = address;
    record.last_response = response;
    record.ad_data.rssi = response.rssi;
    if (response.packet_type == bgapi::packet_type::CONNECTABLE_ADV) record.ad_data.payload = response;
    if (response.packet_type == bgapi::packet_type::SCAN_RESPONSE) record.ad_data.scan_response = response;

    for (const auto& element : elements) {
      switch (element.type) {
        case bgapi::ad_type::COMPLETE_NAME:
          record.name =
              sanitize_utf8(std::string_view(reinterpret_cast<const char*>(element.data.data()), element.data.size()));
          break;
        case bgapi::ad_type::COMPLETE_UUID16:
          add_service_uuids(record.services, element.data, 2);
          break;
        case bgapi::ad_type::COMPLETE_UUID32:
          add_service_uuids(record.services, element.data, 4);
          break;
        case bgapi::ad_type::COMPLETE_UUID128:
          add_service_uuids(record.services, element.data, 16);
          break;
        default:
          break;  // incomplete lists, short names and the rest tell nothing we use
      }
    }
  }
  return records;
}

std::vector<BleScanRecord> filter_scan_records(const std::map<std::string, BleScanRecord>& records,
                                               const std::optional<std::string>& service_uuid,
                                               const std::optional<std::string>& device_address) {
  // Only the queries are upper-cased. Stored addresses and services are compared exactly as they
  // are, so they match only if they are already in upper case.
  const auto service = service_uuid ? std::optional(upper(*service_uuid)) : std::nullopt;
  const auto address = device_address ? std::optional(upper(*device_address)) : std::nullopt;
  std::vector<BleScanRecord> out;
  for (const auto& [text, record] : records) {
    if (service && !record.services.contains(*service)) continue;
    if (address && text != *address) continue;
    out.push_back(record);
  }
  return out;
}

}  // namespace quarnel_firmware_api
