// The merge of BLE scan packets into one record per address: the name, the
// advertised services and the latest advertisement and scan response of
// each device, and the filter a scan applies to the records.
//
// Threads: pure functions without shared state; any thread (the central
// calls them on its scanning thread). Ownership: records are plain values.
// Logger "quarnel.ble.bgapi" (packets that cannot be parsed, at debug level).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bgapi/host.hpp"

namespace quarnel_firmware_api {

// What the latest packets of one address told.
struct BleAdData {
  std::optional<int> rssi;                           // of the latest packet
  std::optional<bgapi::ScanResponse> payload;        // latest advertisement (packet type 0)
  std::optional<bgapi::ScanResponse> scan_response;  // latest scan response (packet type 4)

  bool empty() const { return !rssi && !payload && !scan_response; }
};

// The merge of every packet of one address.
struct BleScanRecord {
  std::string address;
  std::optional<std::string> name;
  std::set<std::string> services;
  BleAdData ad_data;
  bgapi::ScanResponse last_response;
};

// Merges scan responses (in arrival order) into one record per address text.
// Advertising data that cannot be parsed contributes no name or services;
// the response still counts as seen. A name that is not valid UTF-8 keeps
// its valid parts (invalid bytes become U+FFFD). Never throws for any data.
std::map<std::string, BleScanRecord> merge_scan_responses(const std::vector<bgapi::ScanResponse>& responses);

// Takes the records matching the (upper-cased) service and address filters.
std::vector<BleScanRecord> filter_scan_records(const std::map<std::string, BleScanRecord>& records,
                                               const std::optional<std::string>& service_uuid,
                                               const std::optional<std::string>& device_address);

// `text` as valid UTF-8: every byte that does not start a well-formed
// sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace quarnel_firmware_api
