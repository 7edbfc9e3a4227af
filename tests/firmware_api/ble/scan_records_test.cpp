// The merge of advertisements and scan responses as a pure function over
// hand-made packets.
#include "firmware_api/ble/scan_records.hpp"

#include <gtest/gtest.h>

#include "tests/support/ble_world.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::nimba_manufacturer_data;

// The two addresses differ only in their first byte. Records key them by the bytes in reverse
// order, so SENSOR_A becomes "C6:55:44:33:22:11" and SENSOR_B becomes "C6:55:44:33:22:21".
const bgapi::BdAddr SENSOR_A{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr SENSOR_B{0x21, 0x22, 0x33, 0x44, 0x55, 0xC6};
const std::string NIMBA_SERVICE = "00002100-5B1E-4347-B07C-97B514DAE121";

// Little-endian bytes of the Nimba service UUID, as advertised.
bgapi::Bytes nimba_service_bytes() { return sim::uuid_text_to_bytes(NIMBA_SERVICE); }

// Builds one scan packet with an RSSI of -50 and address type 1 unless given. These tests use
// packet type 0 for advertisements, 4 for scan responses and 1 for the directed case.
bgapi::ScanResponse packet(const bgapi::BdAddr& sender, std::uint8_t type, bgapi::Bytes data, std::int8_t rssi = -50,
                           std::uint8_t address_type = 1) {
  bgapi::ScanResponse r;
  r.sender = sender;
  r.packet_type = type;
  r.data = std::move(data);
  r.rssi = rssi;
  r.address_type = address_type;
  return r;
}

// Encodes a list of (AD type, data) elements into the advertisement byte format.
bgapi::Bytes ad(std::vector<bgapi::AdElement> elements) { return bgapi::encode_ad_elements(elements); }

TEST(ScanMerge, AdvertisementAndScanResponseOfOneAddressMakeOneRecord) {
  const auto adv = packet(
      SENSOR_A, 0, ad({{0x01, {0x06}}, {0xFF, nimba_manufacturer_data(1)}, {0x09, qfa::to_bytes("NIMBA 22:11")}}), -70);
  const auto rsp =
      packet(SENSOR_A, 4, ad({{0x07, nimba_service_bytes()}, {0x03, {0x0F, 0x18, 0x0A, 0x18, 0x0D}}}), -65);
  // Both packets come from one sender, so they merge into one record keyed by its address text.
  const auto records = qfa::merge_scan_responses({adv, rsp});
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.at("C6:55:44:33:22:11");
  EXPECT_EQ(r.name, "NIMBA 22:11");
  // The trailing odd byte of the 16-bit list is no UUID.
  EXPECT_EQ(r.services, (std::set<std::string>{NIMBA_SERVICE, "180F", "180A"}));
  // The later packet's RSSI (the scan response, -65) replaces the advertisement's -70.
  EXPECT_EQ(r.ad_data.rssi, -65);
  ASSERT_TRUE(r.ad_data.payload && r.ad_data.scan_response);
  EXPECT_EQ(r.ad_data.payload->data, adv.data);
  EXPECT_EQ(r.ad_data.scan_response->data, rsp.data);
  EXPECT_EQ(r.last_response.packet_type, 4);
}

TEST(ScanMerge, BadPacketsNeverHideOtherDevices) {
  struct Case {
    const char* what;
    bgapi::ScanResponse bad;
  };
  const std::vector<Case> cases{
      {"structure cut short", packet(SENSOR_B, 0, {0x05, 0x09, 'A', 'B'})},
      {"unknown AD type", packet(SENSOR_B, 0, ad({{0x77, {1, 2, 3}}, {0x09, qfa::to_bytes("X")}}))},
      {"non-UTF-8 name", packet(SENSOR_B, 0, ad({{0x09, {'N', 0xFF, 0xC3, 'x', 0xE2, 0x82}}}))},
      {"incomplete service list only", packet(SENSOR_B, 4, ad({{0x06, nimba_service_bytes()}}))},
      {"directed advertisement", packet(SENSOR_B, 1, ad({{0x09, qfa::to_bytes("D")}}))},
  };
  // A well-formed packet from another address; every bad case must leave its record intact.
  const auto good = packet(SENSOR_A, 0, ad({{0x09, qfa::to_bytes("GOOD")}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = qfa::merge_scan_responses({c.bad, good});
    // The bad sender still gets its own record, with no services and its packet's RSSI.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at("C6:55:44:33:22:11").name, "GOOD");
    const auto& bad = records.at("C6:55:44:33:22:21");
    EXPECT_TRUE(bad.services.empty());
    EXPECT_EQ(bad.ad_data.rssi, -50);
    // A name, when one is recovered, must already be valid UTF-8: sanitizing it again changes
    // nothing.
    if (bad.name) {
      EXPECT_EQ(qfa::sanitize_utf8(*bad.name), *bad.name);
    }
    // No record passes the NIMBA_SERVICE filter. This includes the case with only an incomplete
    // 128-bit list (type 0x06), which adds no service.
    EXPECT_TRUE(qfa::filter_scan_records(records, NIMBA_SERVICE, std::nullopt).empty());
  }
  // The plain letters of the bad name survive, and its invalid bytes are replaced rather than
  // dropped.
  EXPECT_EQ(qfa::merge_scan_responses({cases[2].bad}).at("C6:55:44:33:22:21").name,
            "N\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
  // The directed advertisement still yields a record, but no stored payload.
  EXPECT_FALSE(qfa::merge_scan_responses({cases[4].bad}).at("C6:55:44:33:22:21").ad_data.payload);
}

}  // namespace
