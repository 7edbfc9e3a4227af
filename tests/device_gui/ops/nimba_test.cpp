/*
 * Checks how a NIMBA advertisement becomes a NimbaAdvertisedData. from_raw_payload walks the AD
 * structures and throws AdvertisingDataError on any fault. decode_advertisement falls back to the
 * status letter in the device name when that parse fails or no payload came at all. Small helpers
 * build each payload byte by byte, so every case shows exactly what is received. The remaining
 * tests cover status names and numbers, the device text, the ANT number taken from a BLE address
 * and the logging-data check that may read /info/settings. They also cover NimbaDevice, which
 * decodes a scanned device's advertisement and forwards every connection call to that device,
 * observed through a fake that records its calls.
 */
#include "device_gui/ops/nimba.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qfa = quarnel_firmware_api;
using device_gui::ops::DeviceStatus;
using device_gui::ops::NimbaAdvertisedData;
namespace ops = device_gui::ops;

namespace {

// One AD structure: length, type, data.
qfa::Bytes ad(std::uint8_t type, const qfa::Bytes& data) {
  // The length byte counts the type byte plus the data, hence size() + 1; for example ad(0x01,
  // {0x06}) gives {0x02, 0x01, 0x06}.
  qfa::Bytes out{static_cast<std::uint8_t>(data.size() + 1), type};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// AD type 0x09 is the complete local name; the name's bytes follow unchanged.
qfa::Bytes name_ad(std::string_view name) { return ad(0x09, qfa::to_bytes(name)); }

// Joins the given byte strings in order into one payload, so each case reads as a list of AD
// structures.
qfa::Bytes cat(std::initializer_list<qfa::Bytes> parts) {
  qfa::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Flags element first, as real advertisements carry it.
const qfa::Bytes kFlags = ad(0x01, {0x06});

// Manufacturer-specific data, AD type 0xFF. Its first two bytes are the company ID, low byte
// first: 0xF6, 0x0B gives 0x0BF6 = 3062, as the first test expects, and 0x59, 0x00 is refused as
// an unknown company.
qfa::Bytes manuf(qfa::Bytes data) { return ad(0xFF, data); }

// The value expected when decoding falls back to the name: only status is set (and
// bytestream_occupied, if given), and every other field keeps its default.
NimbaAdvertisedData with_status(DeviceStatus status, std::optional<bool> occupied = std::nullopt) {
  NimbaAdvertisedData out;
  out.status = status;
  out.bytestream_occupied = occupied;
  return out;
}

}  // namespace

// Traces one full format-0 payload. After company ID 3062 come format version 0x00 and status byte
// 0x22. Then 0x15, 0x91, read low byte first, give 0x9115 = 37141, which becomes 37.141 for
// core_temp. The short address AB:CD comes from the name.
TEST(NimbaAdvertisedData, DecodesFormatZeroAdvertisement) {
  auto raw = cat({kFlags, manuf({0xF6, 0x0B, 0x00, 0x22, 0x15, 0x91, 0x99}), name_ad("NIMBA AB:CD")});
  auto data = NimbaAdvertisedData::from_raw_payload(raw);
  EXPECT_EQ(data.manufacturer_id, 3062);
  EXPECT_EQ(data.format_version, 0);
  EXPECT_EQ(data.status, DeviceStatus::LOGGING);
  EXPECT_EQ(data.bytestream_occupied, true);
  ASSERT_TRUE(data.core_temp);
  EXPECT_DOUBLE_EQ(*data.core_temp, 37.141);
  EXPECT_EQ(data.quality, 1);
  EXPECT_EQ(data.short_addr, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
}

// Each row: advertisement (absent: none received), device name, the state the
// device ends up with and whether its byte stream counts as occupied.
struct AdvCase {
  const char* what;
  std::optional<qfa::Bytes> payload;
  std::optional<std::string> name;
  DeviceStatus status;
  bool occupied;
  bool decoded;  // true: from the manufacturer data, false: from the name
};

class DecodeAdvertisement : public ::testing::TestWithParam<AdvCase> {};

// The status is read from the payload only when manufacturer_id is set. Otherwise the whole result
// must equal with_status(status), so a failed parse leaves no partly decoded field behind.
TEST_P(DecodeAdvertisement, StatusFromManufacturerDataElseName) {
  const auto& c = GetParam();
  auto data = ops::decode_advertisement(c.payload, c.name);
  EXPECT_EQ(data.status, c.status);
  // An unset bytestream_occupied counts as not occupied; every fallback row leaves it unset.
  EXPECT_EQ(data.bytestream_occupied.value_or(false), c.occupied);
  EXPECT_EQ(data.manufacturer_id.has_value(), c.decoded);
  if (!c.decoded) {
    EXPECT_EQ(data, with_status(c.status));
  }
}

// The bracket letter d gives DOWNLOAD_READY, while the payloads paired with this name would give
// READY. So a DOWNLOAD_READY result shows that the payload was rejected.
const auto kAdd = name_ad("NIMBA AB:CD [d]");

// The first three rows decode, and their status byte 0x11 still gives READY. Every other row
// breaks the payload and expects the name's letter instead. State 0x0B is 11, past the last
// status. Other breaks are a foreign company ID, format version 1, manufacturer data one byte
// short, or a length byte of 7 with only 5 bytes after the type. Two manufacturer elements, a
// missing or non-UTF-8 name and a name without a hex short address also fail. A name with no
// bracket leaves UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAdvertisement,
    ::testing::Values(
        AdvCase{"ready", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), name_ad("NIMBA AB:CD")}), "NIMBA AB:CD",
                DeviceStatus::READY, false, true},
        AdvCase{"bit4_ignored", cat({manuf({0xF6, 0x0B, 0x00, 0x11, 0, 0}), name_ad("NIMBA AB:CD")}), "NIMBA AB:CD",
                DeviceStatus::READY, false, true},
        AdvCase{"occupied_bit7", cat({manuf({0xF6, 0x0B, 0x00, 0x84, 0, 0}), name_ad("x 01:ab")}), "x 01:ab",
                DeviceStatus::MEASURING, true, true},
        AdvCase{"state_out_of_range", cat({manuf({0xF6, 0x0B, 0x00, 0x0B, 0, 0}), kAdd}), "NIMBA AB:CD [d]",
                DeviceStatus::DOWNLOAD_READY, false, false},
        AdvCase{"other_company", cat({manuf({0x59, 0x00, 0x00, 0x01, 0, 0}), kAdd}), "NIMBA AB:CD [d]",
                DeviceStatus::DOWNLOAD_READY, false, false},
        AdvCase{"other_company_no_brackets", cat({manuf({0x59, 0x00, 0x00, 0x01, 0, 0}), name_ad("NIMBA AB:CD")}),
                "NIMBA AB:CD", DeviceStatus::UNKNOWN, false, false},
        AdvCase{"version_1", cat({manuf({0xF6, 0x0B, 0x01, 0x01, 0, 0}), kAdd}), "NIMBA AB:CD [d]",
                DeviceStatus::DOWNLOAD_READY, false, false},
        AdvCase{"manuf_cut_short", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0}), kAdd}), "NIMBA AB:CD [d]",
                DeviceStatus::DOWNLOAD_READY, false, false},
        AdvCase{"structure_cut_short", qfa::Bytes{0x07, 0xFF, 0xF6, 0x0B, 0x00, 0x01}, "NIMBA [s]",
                DeviceStatus::SHIPPING, false, false},
        AdvCase{"two_manuf_elements",
                cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), kAdd}),
                "NIMBA AB:CD [d]", DeviceStatus::DOWNLOAD_READY, false, false},
        AdvCase{"no_name_element", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0})}), "NIMBA AB:CD [m]",
                DeviceStatus::LOGGING, false, false},
        AdvCase{"name_not_utf8", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), ad(0x09, {'A', 'B', ':', 'C', 0xFF})}),
                "NIMBA [f]", DeviceStatus::ERROR, false, false},
        AdvCase{"name_without_short_address", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), name_ad("NIMBA [r]")}),
                "NIMBA [l]", DeviceStatus::DOWNLOADING, false, false},
        AdvCase{"short_address_not_hex", cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), name_ad("NIMBA XY:CD")}),
                "NIMBA XY:CD", DeviceStatus::UNKNOWN, false, false},
        AdvCase{"scan_response_only", std::nullopt, "NIMBA AB:CD [a]", DeviceStatus::MEASURING, false, false},
        AdvCase{"nothing_at_all", std::nullopt, std::nullopt, DeviceStatus::UNKNOWN, false, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Shows that each element type must appear exactly once. A name alone, manufacturer data alone and
// a second name all give the same text. A wrong company ID or format version has a message of its
// own.
TEST(NimbaAdvertisedData, ParseFailuresCarryTheirTexts) {
  struct Row {
    qfa::Bytes raw;
    const char* text;
  };
  const Row rows[] = {
      {name_ad("NIMBA AB:CD"), "Could not fetch from ad_type"},
      {cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0})}), "Could not fetch from ad_type"},
      {cat({manuf({0xF6, 0x0B, 0x00, 0x01, 0, 0}), name_ad("a"), name_ad("NIMBA AB:CD")}),
       "Could not fetch from ad_type"},
      {cat({manuf({0x59, 0x00, 0x00, 0x01, 0, 0}), name_ad("NIMBA AB:CD")}), "BLE company ID unknown."},
      {cat({manuf({0xF6, 0x0B, 0x01, 0x01, 0, 0}), name_ad("NIMBA AB:CD")}),
       "BLE manuf. data format version unsupported."},
  };
  for (const auto& row : rows) {
    try {
      // Reaching the next line means nothing was thrown; the message prints the payload in hex so
      // the failing row can be found.
      NimbaAdvertisedData::from_raw_payload(row.raw);
      ADD_FAILURE() << "no failure for " << qfa::to_hex(row.raw);
    } catch (const ops::AdvertisingDataError& e) {
      EXPECT_STREQ(e.what(), row.text) << qfa::to_hex(row.raw);
      EXPECT_EQ(e.kind(), "AdvertisingDataError");
    }
  }
}

// A zero length byte stops the walk, so the two 0xFF bytes after it are never read as a structure,
// and state 0x07 gives STANDBY.
TEST(NimbaAdvertisedData, ZeroLengthStructureEndsTheData) {
  auto raw = cat({manuf({0xF6, 0x0B, 0x00, 0x07, 0, 0}), name_ad("n 12:34"), qfa::Bytes{0x00, 0xFF, 0xFF}});
  EXPECT_EQ(NimbaAdvertisedData::from_raw_payload(raw).status, DeviceStatus::STANDBY);
}

// The first bracket that holds one character decides. '[e]', '[z]' and the two-byte 'é' give
// UNKNOWN even though a listed letter follows, and 'R' is not read as 'r'. Brackets holding two
// letters, or a blank, are passed over. An unclosed bracket, an empty name and no name give
// UNKNOWN.
TEST(StatusFromName, FirstSingleCharacterBracketDecides) {
  const std::pair<std::optional<std::string>, DeviceStatus> rows[] = {
      {"NIMBA AB:CD [r]", DeviceStatus::READY},
      {"[m]", DeviceStatus::LOGGING},
      {"x [e]", DeviceStatus::UNKNOWN},
      {"x [R]", DeviceStatus::UNKNOWN},
      {"x [z]", DeviceStatus::UNKNOWN},
      {"x [ ] [m]", DeviceStatus::LOGGING},
      {"x [rr] [d]", DeviceStatus::DOWNLOAD_READY},
      {"x [\xC3\xA9] [d]", DeviceStatus::UNKNOWN},  // "é": a letter, just not a listed one
      {"x [\xFF] [d]", DeviceStatus::UNKNOWN},
      {"x [", DeviceStatus::UNKNOWN},
      {"", DeviceStatus::UNKNOWN},
      {std::nullopt, DeviceStatus::UNKNOWN},
  };
  for (const auto& [name, status] : rows) EXPECT_EQ(ops::status_from_name(name), status) << name.value_or("<none>");
}

// The product word is matched without regard to case: 'tavik' prints as 'Tavik', 'nImBa' as
// 'NIMBA', and anything else as 'unknown'. ', occ' is added only when bytestream_occupied is true.
// The bracket shows the address that was passed in, not the name.
TEST(NimbaDeviceText, ProductStatusAndOccupation) {
  auto measuring = with_status(DeviceStatus::MEASURING, true);
  EXPECT_EQ(ops::nimba_device_text("NIMBA AB:CD", measuring, "C6:55:44:33:AB:CD"),
            "NIMBA device (measuring, occ) [C6:55:44:33:AB:CD]");
  auto ready = with_status(DeviceStatus::DOWNLOAD_READY);
  EXPECT_EQ(ops::nimba_device_text("tavik 12:34", ready, "A"), "Tavik device (download_ready) [A]");
  EXPECT_EQ(ops::nimba_device_text("nImBa", ready, "A"), "NIMBA device (download_ready) [A]");
  EXPECT_EQ(ops::nimba_device_text("Other", {}, "A"), "unknown device (unknown) [A]");
  EXPECT_EQ(ops::nimba_device_text(std::nullopt, {}, "A"), "unknown device (unknown) [A]");
}

// The last two address bytes form a 16-bit number, first byte high: AB:CD is 0xABCD = 43981, and
// 00:01 is 1. A trailing 'P' and lower-case hex are accepted. An empty or short text, a non-hex
// digit or a misplaced colon throws ValueError.
TEST(BleAddrToAnt, LastTwoBytesOfTheAddress) {
  EXPECT_EQ(ops::ble_addr_to_ant("C6:55:44:33:AB:CD"), 43981);
  EXPECT_EQ(ops::ble_addr_to_ant("C6:55:44:33:AB:CDP"), 43981);
  EXPECT_EQ(ops::ble_addr_to_ant("c6:55:44:33:00:01"), 1);
  for (const char* bad : {"", "P", "AB:C", "C6:55:44:33:AB:CG", "C6:55:44:33:ABCD", "C6:55:44:33:A:BCD"})
    EXPECT_THROW(ops::ble_addr_to_ant(bad), qfa::ValueError) << bad;
}

// Only states 2, 3 and 6 report recorded data. The loop runs from -1 to 16, so numbers outside the
// enum are checked too and give false.
TEST(ContainsLoggingData, OnlyStatesWithRecordedData) {
  for (long long state = -1; state <= 16; ++state)
    EXPECT_EQ(ops::contains_logging_data(state), state == 2 || state == 3 || state == 6) << state;
  EXPECT_TRUE(ops::contains_logging_data(DeviceStatus::DOWNLOADING));
  EXPECT_FALSE(ops::contains_logging_data(DeviceStatus::MEASURING));
}

// With no state given, the check reads '/info/settings' once through the callback and uses the
// integer under 's' (3 here, so true); a given state skips the read. A missing 's', an 's' held as
// a string, and a null callback each throw ValueError.
TEST(ContainsLoggingData, ReadsTheStateWhenNoneIsGiven) {
  std::vector<std::string> reads;
  nlohmann::json answer = {{"s", 3}, {"v", 1}};
  auto read = [&](std::string_view uri) {
    reads.emplace_back(uri);
    return answer;
  };
  EXPECT_TRUE(ops::contains_logging_data(std::nullopt, read));
  EXPECT_EQ(reads, std::vector<std::string>{"/info/settings"});
  EXPECT_FALSE(ops::contains_logging_data(4, read));  // a given state is not read again
  EXPECT_EQ(reads.size(), 1u);

  answer = {{"v", 1}};
  EXPECT_THROW(ops::contains_logging_data(std::nullopt, read), qfa::ValueError);
  answer = {{"s", "2"}};
  EXPECT_THROW(ops::contains_logging_data(std::nullopt, read), qfa::ValueError);
  EXPECT_THROW(ops::contains_logging_data(std::nullopt, nullptr), qfa::ValueError);
}

// Names are the enum names in lower case. device_status_from_int accepts 10 but not 11 or -1, so
// the valid numbers run no higher than 10.
TEST(DeviceStatus, NamesAndNumbers) {
  EXPECT_EQ(ops::status_name(DeviceStatus::DOWNLOAD_READY), "download_ready");
  EXPECT_EQ(ops::status_name(DeviceStatus::FACTORY_RESET), "factory_reset");
  EXPECT_EQ(ops::device_status_from_int(10), DeviceStatus::INITIALIZATION);
  EXPECT_EQ(ops::device_status_from_int(11), std::nullopt);
  EXPECT_EQ(ops::device_status_from_int(-1), std::nullopt);
}

namespace {

// A scanned device that records the calls it receives.
class RecordingDevice : public qfa::BleDevice {
 public:
  RecordingDevice(std::string address, std::optional<std::string> name)
      : address_(std::move(address)), name_(std::move(name)) {}

  // connect and disconnect only record the call and flip connected, so is_connected reflects
  // whichever of them ran last.
  RecordingDevice& connect(double, int, InitFn) override {
    calls.push_back("connect");
    connected = true;
    return *this;
  }
  RecordingDevice& disconnect() override {
    calls.push_back("disconnect");
    connected = false;
    return *this;
  }
  void discover_all(double) override { calls.push_back("discover_all"); }
  // Every lookup returns handle 42, which later shows up in the recorded 'subscribe 42'.
  qfa::BleValueHandle lookup_char_value_handle(const std::string& uuid, const std::optional<std::string>&) override {
    calls.push_back("lookup " + uuid);
    return 42;
  }
  bool is_connected() const override { return connected; }
  // A handler, if given, is called once with {1} as soon as it subscribes, standing in for a
  // notification.
  void subscribe(qfa::BleValueHandle handle, ValueHandler handler, bool, bool) override {
    calls.push_back("subscribe " + std::to_string(handle));
    if (handler) handler(qfa::Bytes{1});
  }
  void create_bond(double) override { calls.push_back("create_bond"); }
  // read is not recorded in calls; its fixed {7, 8} shows that the value came from this device.
  qfa::Bytes read(qfa::BleValueHandle) override { return {7, 8}; }
  void write(qfa::BleValueHandle, qfa::ByteView value) override { calls.push_back("write " + qfa::to_hex(value)); }
  void write_no_response(qfa::BleValueHandle, qfa::ByteView value) override {
    calls.push_back("write_no_response " + qfa::to_hex(value));
  }
  std::string address() const override { return address_; }
  std::optional<std::string> name() const override { return name_; }
  // Advertises the NIMBA service UUID, so ad_services can be compared through the wrapper.
  std::set<std::string> ad_services() const override { return {std::string(ops::NIMBA_SERVICE_UUID)}; }

  std::vector<std::string> calls;
  bool connected = false;

 private:
  std::string address_;
  std::optional<std::string> name_;
};

}  // namespace

// With a raw payload, adv_data is decoded from it: status byte 0xA4 gives MEASURING with the
// occupied flag, and 0x15, 0x91 give 37.141. Without a payload, the scanned device's name decides.
// to_string and operator<< print the same text.
TEST(NimbaDevice, DecodesItsAdvertisementAndShowsIt) {
  auto scanned = std::make_shared<RecordingDevice>("C6:55:44:33:AB:CD", "NIMBA AB:CD");
  ops::NimbaDevice device(scanned, cat({manuf({0xF6, 0x0B, 0x00, 0xA4, 0x15, 0x91}), name_ad("NIMBA AB:CD")}));
  EXPECT_EQ(device.adv_data().status, DeviceStatus::MEASURING);
  EXPECT_EQ(device.adv_data().core_temp, 37.141);
  EXPECT_EQ(device.to_string(), "NIMBA device (measuring, occ) [C6:55:44:33:AB:CD]");
  std::ostringstream out;
  out << device;
  EXPECT_EQ(out.str(), device.to_string());

  ops::NimbaDevice from_name(std::make_shared<RecordingDevice>("C6:55:44:33:AB:CE", "NIMBA AB:CE [d]"));
  EXPECT_EQ(from_name.adv_data(), with_status(DeviceStatus::DOWNLOAD_READY));
  EXPECT_EQ(from_name.to_string(), "NIMBA device (download_ready) [C6:55:44:33:AB:CE]");

  // The one-byte payload {0x05} cannot be parsed and there is no name, so only UNKNOWN remains. A
  // null scanned device is refused with ValueError.
  ops::NimbaDevice nameless(std::make_shared<RecordingDevice>("C6:55:44:33:AB:CF", std::nullopt), qfa::Bytes{0x05});
  EXPECT_EQ(nameless.adv_data(), with_status(DeviceStatus::UNKNOWN));
  EXPECT_THROW(ops::NimbaDevice(nullptr), qfa::ValueError);
}

// Each call on the NimbaDevice reaches the scanned device in the order made, so calls lists each
// of them once. read is missing from that list because the fake does not record it.
TEST(NimbaDevice, SharesTheConnectionAndIdentityOfTheScannedDevice) {
  auto scanned = std::make_shared<RecordingDevice>("C6:55:44:33:AB:CD", "NIMBA AB:CD");
  ops::NimbaDevice device(scanned);
  device.connect().discover_all();
  EXPECT_TRUE(scanned->is_connected());
  EXPECT_TRUE(device.is_connected());
  auto handle = device.lookup_char_value_handle("00004201-F366-40B2-AC37-70CCE0AA83B1");
  std::vector<qfa::Bytes> received;
  device.subscribe(
      handle, [&](const std::optional<qfa::Bytes>& v) { received.push_back(v.value_or(qfa::Bytes{})); }, true);
  device.write_no_response(handle, qfa::Bytes{0xAA});
  device.write(handle, qfa::Bytes{0xBB});
  EXPECT_EQ(device.read(handle), (qfa::Bytes{7, 8}));
  device.create_bond();
  device.disconnect();
  EXPECT_FALSE(scanned->is_connected());
  EXPECT_EQ(scanned->calls, (std::vector<std::string>{
                                "connect", "discover_all", "lookup 00004201-F366-40B2-AC37-70CCE0AA83B1",
                                "subscribe 42", "write_no_response AA", "write BB", "create_bond", "disconnect"}));
  EXPECT_EQ(received, std::vector<qfa::Bytes>{qfa::Bytes{1}});
  EXPECT_EQ(device.ad_services(), scanned->ad_services());

  // Same address, same device: a set of scan results keeps one of them.
  auto other_scan =
      std::make_shared<ops::NimbaDevice>(std::make_shared<RecordingDevice>("C6:55:44:33:AB:CD", "NIMBA AB:CD [r]"));
  // The wrapper compares equal to the raw scanned device it wraps.
  EXPECT_TRUE(device == *scanned);
  // other_scan and scanned share an address, so the set holds two entries. The '00:...01P' address
  // sorts before 'C6:...' and comes first.
  qfa::BleDeviceSet set{
      other_scan, scanned,
      std::make_shared<ops::NimbaDevice>(std::make_shared<RecordingDevice>("00:00:00:00:00:01P", "x"))};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ((*set.begin())->address(), "00:00:00:00:00:01P");
}
