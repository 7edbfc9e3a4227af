/*
 * Checks the BGAPI codec against hand-checked wire bytes. Each message type is encoded and
 * compared byte for byte, then framed again by decode_packet and decoded through the command,
 * response or event view of its direction. Further tests cover what the table cannot: responses
 * and events that share a class and id, the incremental decoder and PacketReader across split
 * reads and noise, the header's long-length bits, malformed and unknown payloads, and the
 * length-type-data advertising element parser with its inverse. Every packet is a four-byte header
 * (a first byte with 0x80 set for events, then payload length, class and id) followed by the
 * payload, with multi-byte fields little-endian.
 */
#include "bgapi/codec.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "firmware_api/core/bytes.hpp"

namespace {

using quarnel_firmware_api::from_hex;
using quarnel_firmware_api::to_hex;

// The address bytes appear on the wire in this same order, as the GapConnectDirect,
// ConnectionStatus and GapScanResponse vectors show.
const bgapi::BdAddr ADDR{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
// The UUID bytes are stored reversed against the text form in the trailing comment, which is the
// order they take in a group_found payload and in an AD element.
const bgapi::Bytes STREAM_SERVICE_LE =
    from_hex("B1 83 AA E0 CC 70 37 AC B2 40 66 F3 00 42 00 00");  // 00004200-F366-40B2-AC37-70CCE0AA83B1

// One message with its hand-checked wire bytes; `check` encodes the message,
// decodes the bytes through the typed view of its direction and compares.
struct Vector {
  // Used as the gtest parameter name, so it must be unique across all vectors.
  std::string name;
  // Hex text, parsed with from_hex only when the test instance runs.
  std::string wire;
  std::function<void(const bgapi::Bytes&)> check;
};

// M must provide static kind and name. The lambda captures the message by value, so the check
// still owns it when gtest runs the instance long after vectors() has returned.
template <typename M>
Vector vec(M message, std::string wire) {
  auto check = [message](const bgapi::Bytes& bytes) {
    // Comparing as hex text makes a mismatch readable in the failure message.
    EXPECT_EQ(to_hex(bgapi::encode(message)), to_hex(bytes)) << "encode";
    auto r = bgapi::decode_packet(bytes);
    ASSERT_EQ(r.status, bgapi::DecodeStatus::packet);
    // consumed equal to the buffer size shows the bytes frame exactly one packet, with nothing
    // left over or missing.
    EXPECT_EQ(r.consumed, bytes.size());
    // if constexpr picks the decoder at compile time. holds_alternative<M> is ill-formed for a
    // variant that lacks M, so the other branches must not be instantiated.
    if constexpr (M::kind == bgapi::MessageType::command) {
      auto decoded = bgapi::decode_command(r.packet);
      ASSERT_TRUE(decoded);
      ASSERT_TRUE(std::holds_alternative<M>(*decoded));
      EXPECT_TRUE(std::get<M>(*decoded) == message);
      // A command must not decode as an event. The clear event bit in its first byte is what keeps
      // the two apart.
      EXPECT_FALSE(bgapi::decode_event(r.packet));
    } else if constexpr (M::kind == bgapi::MessageType::response) {
      auto decoded = bgapi::decode_response(r.packet);
      ASSERT_TRUE(decoded);
      ASSERT_TRUE(std::holds_alternative<M>(*decoded));
      EXPECT_TRUE(std::get<M>(*decoded) == message);
      EXPECT_FALSE(bgapi::decode_event(r.packet));
    } else {
      auto decoded = bgapi::decode_event(r.packet);
      ASSERT_TRUE(decoded);
      ASSERT_TRUE(std::holds_alternative<M>(*decoded));
      EXPECT_TRUE(std::get<M>(*decoded) == message);
      // For events the cross-check runs the other way: with the event bit set, no response may
      // come out.
      EXPECT_FALSE(bgapi::decode_response(r.packet));
    }
    // Commands and responses share the header's first byte (SystemHello is "00 00 00 01" in both
    // directions). The caller must therefore tell message_name which of the two the packet is.
    EXPECT_EQ(bgapi::message_name(r.packet, M::kind == bgapi::MessageType::command), M::name);
  };
  // cmd and rsp types share names such as SystemHello, and gtest needs distinct parameter names,
  // hence the direction suffix.
  const char* suffix = M::kind == bgapi::MessageType::command    ? "_cmd"
                       : M::kind == bgapi::MessageType::response ? "_rsp"
                                                                 : "_evt";
  return Vector{std::string(M::name) + suffix, std::move(wire), check};
}

// Fields follow the header in declaration order. For example, GapSetScanParameters{75, 50, 1}
// becomes length 05, class 06, id 07, then 4B 00 (75), 32 00 (50) and 01.
std::vector<Vector> vectors() {
  using namespace bgapi;
  // Byte arrays carry a one-byte length prefix (the write_command data is sent as 03 AA BB CC).
  // Signed fields are two's complement: rssi -60 goes out as C4.
  return {
      // Commands (host → dongle).
      vec(cmd::SystemReset{0}, "00 01 00 00 00"),
      vec(cmd::SystemHello{}, "00 00 00 01"),
      vec(cmd::SystemGetConnections{}, "00 00 00 06"),
      vec(cmd::AttclientReadByGroupType{0, 1, 0xFFFF, {0x00, 0x28}}, "00 08 04 01 00 01 00 FF FF 02 00 28"),
      vec(cmd::AttclientReadByType{1, 0x10, 0x20, {0x03, 0x28}}, "00 08 04 02 01 10 00 20 00 02 03 28"),
      vec(cmd::AttclientFindInformation{0, 0x0C, 0x11}, "00 05 04 03 00 0C 00 11 00"),
      vec(cmd::AttclientReadByHandle{0, 3}, "00 03 04 04 00 03 00"),
      vec(cmd::AttclientAttributeWrite{0, 0x10, {0x01, 0x00}}, "00 06 04 05 00 10 00 02 01 00"),
      vec(cmd::AttclientWriteCommand{2, 0x13, {0xAA, 0xBB, 0xCC}}, "00 07 04 06 02 13 00 03 AA BB CC"),
      vec(cmd::AttclientIndicateConfirm{1}, "00 01 04 07 01"),
      vec(cmd::ConnectionDisconnect{5}, "00 01 03 00 05"),
      vec(cmd::SmEncryptStart{0, 1}, "00 02 05 00 00 01"),
      vec(cmd::SmSetBondableMode{1}, "00 01 05 01 01"),
      vec(cmd::GapSetMode{0, 0}, "00 02 06 01 00 00"),
      vec(cmd::GapDiscover{2}, "00 01 06 02 02"),
      vec(cmd::GapConnectDirect{ADDR, 1, 6, 48, 100, 0}, "00 0F 06 03 11 22 33 44 55 C6 01 06 00 30 00 64 00 00 00"),
      vec(cmd::GapEndProcedure{}, "00 00 06 04"),
      vec(cmd::GapSetScanParameters{75, 50, 1}, "00 05 06 07 4B 00 32 00 01"),
      // Responses (dongle → host).
      vec(rsp::SystemHello{}, "00 00 00 01"),
      vec(rsp::SystemGetConnections{8}, "00 01 00 06 08"),
      vec(rsp::AttclientReadByGroupType{0, 0}, "00 03 04 01 00 00 00"),
      vec(rsp::AttclientReadByType{1, 0x0181}, "00 03 04 02 01 81 01"),
      vec(rsp::AttclientFindInformation{0, 0}, "00 03 04 03 00 00 00"),
      vec(rsp::AttclientReadByHandle{0, 0x0186}, "00 03 04 04 00 86 01"),
      vec(rsp::AttclientAttributeWrite{0, 0}, "00 03 04 05 00 00 00"),
      vec(rsp::AttclientWriteCommand{0, 0x0182}, "00 03 04 06 00 82 01"),
      vec(rsp::AttclientIndicateConfirm{0}, "00 02 04 07 00 00"),
      vec(rsp::ConnectionDisconnect{3, 0x0186}, "00 03 03 00 03 86 01"),
      vec(rsp::SmEncryptStart{0, 0}, "00 03 05 00 00 00 00"),
      vec(rsp::SmSetBondableMode{}, "00 00 05 01"),
      vec(rsp::GapSetMode{0}, "00 02 06 01 00 00"),
      vec(rsp::GapDiscover{0x0181}, "00 02 06 02 81 01"),
      vec(rsp::GapConnectDirect{0, 2}, "00 03 06 03 00 00 02"),
      vec(rsp::GapEndProcedure{0x0181}, "00 02 06 04 81 01"),
      vec(rsp::GapSetScanParameters{0}, "00 02 06 07 00 00"),
      // Events.
      vec(evt::SystemBoot{1, 3, 2, 122, 2, 1, 1}, "80 0C 00 00 01 00 03 00 02 00 7A 00 02 00 01 01"),
      vec(evt::SystemProtocolError{0x0184}, "80 02 00 06 84 01"),
      vec(evt::ConnectionStatus{0, 0x05, ADDR, 1, 6, 100, 0, 0xFF},
          "80 10 03 00 00 05 11 22 33 44 55 C6 01 06 00 64 00 00 00 FF"),
      vec(evt::ConnectionDisconnected{0, 0x0208}, "80 03 03 04 00 08 02"),
      vec(evt::AttclientProcedureCompleted{0, 0x040A, 0x11}, "80 05 04 01 00 0A 04 11 00"),
      vec(evt::AttclientGroupFound{0, 0x0C, 0x11, STREAM_SERVICE_LE},
          "80 16 04 02 00 0C 00 11 00 10 B1 83 AA E0 CC 70 37 AC B2 40 66 F3 00 42 00 00"),
      vec(evt::AttclientFindInformationFound{0, 0x10, {0x02, 0x29}}, "80 06 04 04 00 10 00 02 02 29"),
      vec(evt::AttclientAttributeValue{0, 0x0E, 1, {0x48, 0x49}}, "80 07 04 05 00 0E 00 01 02 48 49"),
      vec(evt::SmBondingFail{0, 0x0185}, "80 03 05 01 00 85 01"),
      vec(evt::GapScanResponse{-60, 0, ADDR, 1, 0xFF, {0x02, 0x01, 0x06}},
          "80 0E 06 00 C4 00 11 22 33 44 55 C6 01 FF 03 02 01 06"),
  };
}

class CodecVectors : public ::testing::TestWithParam<Vector> {};

// Parses the hex text and runs the message's own check on it. Each vector becomes a separate test
// instance.
TEST_P(CodecVectors, EncodesToAndDecodesFromHandCheckedBytes) { GetParam().check(from_hex(GetParam().wire)); }

// Names each instance after its vector, so a failure points at, for example, SystemHello_rsp.
INSTANTIATE_TEST_SUITE_P(AllMessages, CodecVectors, ::testing::ValuesIn(vectors()),
                         [](const auto& info) { return info.param.name; });

// Class 4 / id 5 appears in both tables. Only the first byte (80 against 00) decides which table
// applies, and the event must not come back as a command.
TEST(Codec, SameClassAndIdIsTellApartByTheEventBit) {
  // (4, 5) is both the attribute_write response and the attribute_value event.
  auto response = bgapi::decode_packet(from_hex("00 03 04 05 00 00 00")).packet;
  auto event = bgapi::decode_packet(from_hex("80 07 04 05 00 0E 00 01 02 48 49")).packet;
  EXPECT_TRUE(std::holds_alternative<bgapi::rsp::AttclientAttributeWrite>(*bgapi::decode_response(response)));
  EXPECT_TRUE(std::holds_alternative<bgapi::evt::AttclientAttributeValue>(*bgapi::decode_event(event)));
  EXPECT_FALSE(bgapi::decode_command(event));
}

TEST(Codec, IncrementalDecoderNeedsTheWholePacketAndReportsWhatItConsumed) {
  // A seven-byte response (four header bytes, payload length 3) followed by a six-byte event.
  auto wire = from_hex("00 03 04 04 00 03 00 80 02 00 06 84 01");
  // Every prefix short of the first packet, from empty through the bare header, needs more and
  // consumes nothing, so the caller keeps all its bytes.
  for (std::size_t n = 0; n < 7; ++n) {
    auto r = bgapi::decode_packet(bgapi::ByteView(wire).first(n));
    EXPECT_EQ(r.status, bgapi::DecodeStatus::need_more) << n;
    EXPECT_EQ(r.consumed, 0u);
  }
  // Given both packets, only the first is framed. consumed is 7, leaving the event for the next
  // call.
  auto r = bgapi::decode_packet(wire);
  ASSERT_EQ(r.status, bgapi::DecodeStatus::packet);
  EXPECT_EQ(r.consumed, 7u);
  EXPECT_EQ(r.packet.payload, from_hex("00 03 00"));
}

TEST(Codec, LongPayloadUsesTheLengthHighBits) {
  // 300 bytes is 0x12C. The low eight bits go in the length byte (0x2C), and the upper bit 0x1
  // joins the event bit in the first byte, giving 0x81.
  bgapi::Packet p{true, 4, 5, bgapi::Bytes(300, 0xAB)};
  auto wire = bgapi::encode_packet(p);
  EXPECT_EQ(wire[0], 0x81);
  EXPECT_EQ(wire[1], 0x2C);
  auto r = bgapi::decode_packet(wire);
  ASSERT_EQ(r.status, bgapi::DecodeStatus::packet);
  EXPECT_EQ(r.packet, p);
  // A 2048-byte payload is more than the header's length bits can carry, so it throws rather than
  // wrapping. A 256-byte array throws too, because its length prefix is a single byte.
  EXPECT_THROW(bgapi::encode_packet(bgapi::Packet{false, 0, 0, bgapi::Bytes(2048)}), std::length_error);
  EXPECT_THROW(bgapi::encode(bgapi::cmd::AttclientWriteCommand{0, 1, bgapi::Bytes(256)}), std::length_error);
}

TEST(Codec, ReaderSkipsNoiseAndSplitsPacketsAcrossReads) {
  // Noise: a technology other than Bluetooth Smart, and a class beyond 8.
  auto wire = from_hex("7F 08 00 20 09 FF 40 00 03 04 04 00 03 00 80 02 00");
  bgapi::PacketReader reader;
  // The first five bytes are all noise, so nothing can be framed yet.
  reader.feed(bgapi::ByteView(wire).first(5));
  EXPECT_FALSE(reader.next());
  reader.feed(bgapi::ByteView(wire).subspan(5));
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(bgapi::is<bgapi::rsp::AttclientReadByHandle>(*first));
  // skipped() counts the discarded bytes, here the seven noise bytes.
  EXPECT_EQ(reader.skipped(), 7u);
  EXPECT_FALSE(reader.next());  // event header seen, payload not yet
  // The rest of the event: id 06, then reason 0x0184 little-endian.
  reader.feed(from_hex("06 84 01"));
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(bgapi::from_packet<bgapi::evt::SystemProtocolError>(*second).reason, 0x0184);
  // Nothing is left buffered once the second packet is taken.
  EXPECT_EQ(reader.buffered(), 0u);
}

// cut_array claims 5 value bytes but carries 2. cut_field gives one byte where the connect_direct
// response (class 6, id 3) has three.
TEST(Codec, MalformedPayloadsRaiseAndUnknownIdsAreNotGuessed) {
  // Array length running past the payload; a field missing.
  auto cut_array = bgapi::Packet{true, 4, 5, from_hex("00 0E 00 01 05 48 49")};
  EXPECT_THROW(bgapi::decode_event(cut_array), bgapi::DecodeError);
  auto cut_field = bgapi::Packet{false, 6, 3, from_hex("00")};
  EXPECT_THROW(bgapi::decode_response(cut_field), bgapi::DecodeError);
  EXPECT_THROW(bgapi::from_packet<bgapi::evt::SystemBoot>(cut_field), bgapi::DecodeError);
  // Trailing bytes from a newer firmware are tolerated.
  auto longer = bgapi::Packet{false, 6, 1, from_hex("00 00 EE")};
  // The EE past the two result bytes is ignored, and result still decodes as 0.
  EXPECT_EQ(bgapi::from_packet<bgapi::rsp::GapSetMode>(longer).result, 0);
  // Event 4/9 is in no table. decode_event returns empty rather than a nearby type, and
  // message_name falls back to text naming the direction, class and id.
  auto unknown = bgapi::Packet{true, 4, 9, {}};
  EXPECT_FALSE(bgapi::decode_event(unknown));
  EXPECT_EQ(bgapi::message_name(unknown, false), "unknown(evt 4/9)");
}

// One advertising-data case: the hex input, the expected elements, or cut_short when parsing must
// throw instead.
struct AdCase {
  const char* name;
  const char* data;
  std::vector<bgapi::AdElement> elements;
  bool cut_short;
};

class AdElements : public ::testing::TestWithParam<AdCase> {};

// Each element is a length byte counting the type byte plus the data, then the type, then length
// minus one data bytes. For example, "02 01 06" is type 01 with data 06.
TEST_P(AdElements, ParsesLengthTypeData) {
  const auto& c = GetParam();
  auto data = from_hex(c.data);
  if (c.cut_short) {
    EXPECT_THROW(bgapi::parse_ad_elements(data), bgapi::DecodeError);
    return;
  }
  auto elements = bgapi::parse_ad_elements(data);
  EXPECT_EQ(elements, c.elements);
}

// A zero length stops parsing, so trailing zero padding yields no elements. Length 1 gives a type
// with empty data. A length running past the end, or one with no type byte after it, throws.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdElements,
    ::testing::Values(AdCase{"FlagsNameManufacturer",
                             "02 01 06 03 09 41 42 04 FF EE 0B 01",
                             {{0x01, {0x06}}, {0x09, {0x41, 0x42}}, {0xFF, {0xEE, 0x0B, 0x01}}},
                             false},
                      AdCase{"ZeroLengthEndsThePadding", "02 01 06 00 00 00", {{0x01, {0x06}}}, false},
                      AdCase{"EmptyElement", "01 08", {{0x08, {}}}, false}, AdCase{"Empty", "", {}, false},
                      AdCase{"StructureCutShort", "02 01 06 05 09 41", {}, true},
                      AdCase{"LengthWithoutType", "02 01 06 01", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdElements, EncodeIsTheInverseOfParse) {
  // Includes a 16-byte UUID element, so the round trip covers more than single-byte data.
  std::vector<bgapi::AdElement> elements{{0x01, {0x06}}, {0x07, STREAM_SERVICE_LE}, {0x09, {0x4E}}};
  // encode_ad_elements writes the same length-type-data form, so parsing its output gives back the
  // list unchanged.
  EXPECT_EQ(bgapi::parse_ad_elements(bgapi::encode_ad_elements(elements)), elements);
}

}  // namespace
