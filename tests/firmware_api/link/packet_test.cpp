/*
 * Tests the JSON text rules and UTF-8 decoding used by packets, and three packet kinds. JSON
 * transfers carry a URI and JSON text, raw transfers carry a URI and bytes, and log packets carry
 * level, time and message. The tests cover encoding to exact bytes and text, parsing back, URI and
 * size limits, mapping status codes, the order in which parse checks fire with their exact error
 * messages, and log probing.
 */
#include "firmware_api/link/packet.hpp"

#include <gtest/gtest.h>

#include "firmware_api/core/errors.hpp"

namespace qfa = quarnel_firmware_api;
using qfa::Bytes;
using qfa::Json;
using qfa::PacketJsonTransfer;
using qfa::PacketLog;
using qfa::PacketRawTransfer;
using qfa::PacketTransfer;

namespace {

// Returns the ValueError message, or a marker text when nothing was thrown, so that a missing
// error shows up as a readable mismatch in EXPECT_EQ.
std::string value_error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const qfa::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

// A log packet: level, time, fraction and message, with a correct head.
Bytes log_packet(std::uint8_t level, std::uint32_t time, std::uint8_t fraction, std::string_view message) {
  // The size field is 14 + message length, the full packet size. Time counts whole seconds, and
  // the fraction is in 256ths of a second.
  Bytes out;
  qfa::append_u16le(out, static_cast<std::uint16_t>(14 + message.size()));
  out.push_back(PacketLog::PACKET_TYPE);
  out.push_back(level);
  qfa::append_u32le(out, 0xDEADBEEF);
  qfa::append_u32le(out, time);
  out.push_back(fraction);
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  return out;
}

}  // namespace

TEST(JsonText, UsesSpacedSeparatorsAsciiEscapesAndInsertionOrder) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({true, nullptr, 2.5});
  value["s"] = "\xC3\xA4\xF0\x9F\x98\x80";  // "ä" and an emoji above the BMP
  EXPECT_EQ(qfa::dump_json(value), R"({"z": 1, "a": [true, null, 2.5], "s": "\u00e4\ud83d\ude00"})");
  EXPECT_EQ(qfa::dump_json(Json::object()), "{}");
  // Invalid UTF-8 in a string cannot be dumped. Nesting 5000 levels deep parses but is refused
  // when dumped.
  EXPECT_THROW(qfa::dump_json(Json("\xFF")), qfa::ValueError);
  EXPECT_THROW(qfa::dump_json(qfa::parse_json(std::string(5000, '[') + std::string(5000, ']'))), qfa::ValueError);
  EXPECT_THROW(qfa::parse_json("{\"a\": }"), qfa::ValueError);
}

TEST(JsonText, DecodeUtf8ReportsTheFirstBadByte) {
  // Valid input comes back unchanged. Errors name the first bad byte and its position: a stray
  // 0xFF at position 1, or a sequence cut off at positions 0-1.
  EXPECT_EQ(qfa::decode_utf8(qfa::to_bytes("ok \xC3\xA4")), "ok \xC3\xA4");
  EXPECT_EQ(value_error_text([] { qfa::decode_utf8(Bytes{'a', 0xFF}); }),
            "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
  EXPECT_EQ(value_error_text([] { qfa::decode_utf8(Bytes{0xE2, 0x82}); }),
            "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data");
  EXPECT_THROW(qfa::decode_utf8(Bytes{0xED, 0xA0, 0x80}), qfa::ValueError);  // a lone surrogate
}

TEST(PacketJsonTransfer, GetOfInfoEncodesTheSixteenBytes) {
  // The encoded buffer parses back to the same method, session, URI and empty object, and
  // re-encodes to identical bytes. str shows the payload with its zero byte and the session as
  // four hex digits.
  const auto packet = PacketJsonTransfer::get("/info", {}, 1);
  EXPECT_EQ(qfa::to_hex(packet.buffer()), "10 00 32 01 01 00 06 2F 69 6E 66 6F 00 7B 7D 00");
  EXPECT_EQ(packet.payload(), "{}");
  EXPECT_EQ(packet.str(), "GET /info b'{}\\x00' s0001");

  const auto parsed = PacketJsonTransfer::parse(packet.buffer());
  EXPECT_EQ(parsed.method(), PacketTransfer::METHOD_RQ_GET);
  EXPECT_EQ(parsed.session_id(), 1);
  EXPECT_EQ(parsed.uri(), "/info");
  EXPECT_EQ(parsed.json(), Json::object());
  EXPECT_EQ(parsed.buffer(), packet.buffer());
}

TEST(PacketJsonTransfer, PayloadFormsBecomeJsonTextWithAZeroByte) {
  // A JSON value is dumped, and a string payload is parsed as JSON first, so "[1,2]" becomes an
  // array and invalid text throws. An empty string becomes "{}".
  EXPECT_EQ(PacketJsonTransfer::put("/a", Json{{"a", 1}}).payload(), R"({"a": 1})");
  EXPECT_EQ(PacketJsonTransfer::put("/a", "[1,2]").json(), Json::array({1, 2}));
  EXPECT_EQ(PacketJsonTransfer::put("/a", "").payload(), "{}");
  const auto packet = PacketJsonTransfer::post("/a", Json{{"k", "\xC3\xA4"}}, 0xBEEF);
  // The raw payload is the JSON text plus a terminating zero, and session 0xBEEF appears as "
  // sBEEF".
  EXPECT_EQ(qfa::to_string(packet.raw_payload()), std::string(R"({"k": "\u00e4"})") + '\0');
  EXPECT_EQ(packet.str().substr(packet.str().size() - 6), " sBEEF");
  EXPECT_THROW(PacketJsonTransfer::put("/a", "{not json"), qfa::ValueError);
}

TEST(PacketTransfer, UriAndSizeLimits) {
  // The boundary is between a 254-character URI, which is accepted, and a 255-character one, which
  // is rejected with the size shown in the message.
  EXPECT_NO_THROW(PacketJsonTransfer::get("/" + std::string(253, 'u')));  // 254 bytes
  EXPECT_EQ(value_error_text([] { PacketJsonTransfer::get("/" + std::string(254, 'u')); }),
            "uri is too long! (256 > 254bytes)");
  EXPECT_EQ(value_error_text([] { PacketRawTransfer::put("/a", Bytes(65530, 1)); }),
            "uri + data is too long! (65533 > 65526bytes)");
  EXPECT_NO_THROW(PacketRawTransfer::put("/a", Bytes(65525, 1)));
}

TEST(PacketTransfer, ResponseMapsStatusCodes) {
  // Only 200, 502 and 503 have response methods. Any other status, such as 418 or 504, throws.
  // Unknown method codes print as "UNKNOWN" instead of throwing.
  EXPECT_EQ(PacketJsonTransfer::response("/x", 200).method(), PacketTransfer::METHOD_AN_OK);
  EXPECT_EQ(PacketJsonTransfer::response("/x", 502).method(), PacketTransfer::METHOD_AN_INTERR);
  EXPECT_EQ(PacketRawTransfer::response("/x", 503).method(), PacketTransfer::METHOD_AN_NOTREADY);
  EXPECT_EQ(value_error_text([] { PacketJsonTransfer::response("/x", 418); }), "unknown status_code=418");
  EXPECT_EQ(value_error_text([] { PacketJsonTransfer::response("/x", 504); }), "unknown status_code=504");
  EXPECT_EQ(PacketTransfer::method_to_str(29), "UPDATE");
  EXPECT_EQ(PacketTransfer::method_to_str(99), "UNKNOWN");
}

TEST(PacketRawTransfer, BytesAreKeptTextGetsAZeroByte) {
  // Byte payloads are stored without a terminating zero, so parsing their buffer fails the
  // zero-termination check. Text payloads get a zero appended and parse back with it.
  const auto raw = PacketRawTransfer::put("/a", Bytes{1, 2});
  EXPECT_EQ(raw.payload(), (Bytes{1, 2}));
  EXPECT_EQ(value_error_text([&] { PacketRawTransfer::parse(raw.buffer()); }),
            "uri or payload is not zero terminated");
  EXPECT_EQ(PacketRawTransfer::put("/a", "hi").payload(), (Bytes{'h', 'i', 0}));
  EXPECT_TRUE(PacketRawTransfer::get("/a").payload().empty());
  const auto parsed = PacketRawTransfer::parse(PacketRawTransfer::put("/a", "hi").buffer());
  EXPECT_EQ(parsed.payload(), (Bytes{'h', 'i', 0}));
}

TEST(PacketTransfer, ParseChecksInOrder) {
  // with() copies the good buffer and changes a single byte, so each case differs from a valid
  // packet in one place.
  const Bytes good = PacketJsonTransfer::get("/ab").buffer();  // 14 bytes
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // The extra byte is not counted in the size field, so the buffer is 15 bytes long while the
  // field still says 14.
  Bytes longer = good;
  longer.push_back(0);
  Bytes bad_uri = PacketRawTransfer::get("/a").buffer();
  // A zero is appended and byte 0 is updated to the new length, which stays under 256, so only the
  // UTF-8 check can fail.
  bad_uri.push_back(0);
  bad_uri[0] = static_cast<std::uint8_t>(bad_uri.size());
  bad_uri[8] = 0xFF;  // the 'a' of the URI
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {Bytes{9, 0, 50, 1, 0, 0, 1, 0}, "buffer too short (8, should be >= 9)"},
      {longer, "buffer size does not match (15, should be 14)"},
      {with(2, 80), "wrong packet type (80, should be 50)"},
      {with(6, 10), "size is too small for contained data (14, should be >= 18)"},
      {with(10, 'x'), "uri or payload is not zero terminated"},
      {with(13, 'x'), "uri or payload is not zero terminated"},
      // A uri size of 0 leaves the URI without its 0 byte (found by fuzzing:
      // it parsed, and re-encoded to other bytes).
      {Bytes{9, 0, 50, 0, 0, 0, 0, 50, 0}, "uri or payload is not zero terminated"},
      {bad_uri, "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
  };
  // Each case passes every check listed before it, so its expected message also shows the order in
  // which parse runs its checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(qfa::to_hex(c.bytes));
    EXPECT_EQ(value_error_text([&] { PacketRawTransfer::parse(c.bytes); }), c.error);
  }
}

TEST(PacketJsonTransfer, ParseRejectsPayloadsThatAreNotJson) {
  // A payload that is only the zero byte is valid raw, but the empty text is not JSON. Broken JSON
  // and a string with a truncated UTF-8 sequence are rejected the same way.
  Bytes only_zero = PacketRawTransfer::get("/a", Bytes{0}).buffer();
  EXPECT_NO_THROW(PacketRawTransfer::parse(only_zero));
  EXPECT_THROW(PacketJsonTransfer::parse(only_zero), qfa::ValueError);
  EXPECT_THROW(PacketJsonTransfer::parse(PacketRawTransfer::get("/a", "{x").buffer()), qfa::ValueError);
  EXPECT_THROW(PacketJsonTransfer::parse(PacketRawTransfer::get("/a", Bytes{'"', 0xC3, '"', 0}).buffer()),
               qfa::ValueError);
}

TEST(PacketLog, ParsesTimeLevelAndMessage) {
  // A fraction of 128 is 128/256 = 0.5 s, so time 5 reads as 5.5.
  const auto packet = PacketLog::parse(log_packet(PacketLog::LOG_ERROR, 5, 128, "battery low"));
  EXPECT_EQ(packet.level(), "error");
  EXPECT_DOUBLE_EQ(packet.time(), 5.5);
  EXPECT_EQ(packet.message(), "battery low");
  EXPECT_EQ(packet.str(), "LOG[error] 01/01/70 00:00:05.500: battery low");
  // 255/256 s = 996.09 ms: cut, not rounded.
  EXPECT_EQ(PacketLog::parse(log_packet(PacketLog::LOG_TIME, 0, 255, "")).str(), "LOG[time] 01/01/70 00:00:00.996: ");

  // A log packet with an empty message is 14 bytes, the smallest size parse accepts.
  const auto empty = PacketLog::parse(log_packet(PacketLog::LOG_DEBUG, 0, 0, ""));
  EXPECT_EQ(empty.buffer().size(), 14u);
  EXPECT_EQ(empty.message(), "");
}

TEST(PacketLog, ProbeAndParseErrors) {
  // The good packet is 15 bytes: the message "m" is at index 13 and its terminating zero at index
  // 14.
  const Bytes good = log_packet(PacketLog::LOG_WARNING, 1, 0, "m");
  EXPECT_TRUE(PacketLog::probe(good));
  EXPECT_FALSE(PacketLog::probe(PacketJsonTransfer::get("/abcdefgh").buffer()));
  // Probe fails for a transfer packet and for a log packet one byte short.
  EXPECT_FALSE(PacketLog::probe(Bytes(good.begin(), good.end() - 1)));

  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {Bytes(13, 0), "buffer too short (13, should be >= 14)"},
      {with(0, 20), "buffer size does not match (15, should be 20)"},
      {with(2, 50), "wrong packet type (50, should be 80)"},
      {with(14, 'x'), "payload is not zero terminated"},
      {with(3, 3), "level is not valid value! (3)"},
      {with(13, 0xC3), "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qfa::to_hex(c.bytes));
    EXPECT_EQ(value_error_text([&] { PacketLog::parse(c.bytes); }), c.error);
  }
  // A log packet cannot be built without a buffer, because packing is not supported.
  EXPECT_EQ(value_error_text([] { PacketLog(std::nullopt); }), "packing the buffer is not supported!");
}
