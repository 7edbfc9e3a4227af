// Scan responses come from any radio in reach. The central's merge of
// advertisements and scan responses must take every packet: cut-short
// structures, unknown AD types and names that are not UTF-8 never end a
// scan, never throw and never hide the other devices of the same scan.
//
// Input layout: a sequence of packets, each one header byte (bits 0-2:
// packet type, bit 3: public address, bits 4-7: last address byte), one
// length byte, then that many bytes of advertising data (cut short at the
// end of the input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_api/ble/scan_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qfa = quarnel_firmware_api;
  std::vector<bgapi::ScanResponse> responses;
  std::size_t at = 0;
  while (at + 2 <= size) {
    bgapi::ScanResponse r;
    const std::uint8_t header = data[at];
    r.packet_type = header & 0x07;
    r.address_type = (header & 0x08) ? 0 : 1;
    r.sender = {0x01, 0x02, 0x03, 0x04, 0x05, static_cast<std::uint8_t>(0xC0 | (header >> 4))};
    r.rssi = static_cast<std::int8_t>(-40 - (header & 0x1F));
    const std::size_t length = data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    r.data.assign(data + at, data + at + take);
    at += take;
    responses.push_back(std::move(r));
  }
  // A well-formed device after all the others: it must always be found.
  bgapi::ScanResponse good;
  good.sender = {0xAA, 0xBB, 0x03, 0x04, 0x05, 0xD0};
  good.address_type = 1;
  good.data = {0x05, 0x09, 'G', 'O', 'O', 'D'};
  responses.push_back(good);

  const auto records = qfa::merge_scan_responses(responses);
  auto it = records.find("D0:05:04:03:BB:AA");
  if (it == records.end() || it->second.name != "GOOD") __builtin_trap();
  for (const auto& [address, record] : records) {
    if (record.address != address || !record.ad_data.rssi) __builtin_trap();
    if (record.name && qfa::sanitize_utf8(*record.name) != *record.name) __builtin_trap();
    for (const auto& service : record.services) {
      if (service.size() != 4 && service.size() != 8 && service.size() != 36) __builtin_trap();
    }
  }
  (void)qfa::filter_scan_records(records, std::string("180F"), std::string("d0:05:04:03:bb:aa"));
  return 0;
}
