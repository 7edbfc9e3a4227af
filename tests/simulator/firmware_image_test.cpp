/*
 * Checks the simulated firmware image format. It covers a CRC-32 that can be computed in pieces,
 * and an image built from a spec as a fixed-size header plus a payload that depends only on the
 * model, version and device id. It also covers a parser that reports each kind of damage with its
 * own message. error_of turns a parse into the text of its FirmwareImageError, or "no error" when
 * parsing succeeds.
 */
#include "simulator/firmware_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace sim = velmora::sim;
namespace qfa = quarnel_firmware_api;
using ::testing::HasSubstr;

namespace {

// The payload is 40 * 1024 = 40960 bytes; the damage cases below quote this number and its
// neighbours 40959 and 40961.
const sim::ImageSpec kSpec{"nimba", "0.5.2", "DEV-000123", 40 * 1024};

std::string error_of(const qfa::Bytes& image) {
  try {
    sim::parse_image(image);
  } catch (const sim::FirmwareImageError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// 0xCBF43926 is the expected result for the nine digits. Passing the result for the first four
// bytes as the second argument continues the checksum over the remaining five and must give the
// same value.
TEST(Crc32, MatchesTheCheckValueAndContinues) {
  auto data = qfa::to_bytes("123456789");
  EXPECT_EQ(sim::crc32(data), 0xCBF43926U);
  auto first = sim::crc32(qfa::ByteView(data).first(4));
  EXPECT_EQ(sim::crc32(qfa::ByteView(data).subspan(4), first), 0xCBF43926U);
}

TEST(FirmwareImage, RoundTripsTheHeaderAndCarriesTheDeterministicPayload) {
  auto image = sim::make_image(kSpec);
  ASSERT_EQ(image.size(), sim::HEADER_SIZE + kSpec.payload_size);
  auto info = sim::parse_image(image);
  EXPECT_EQ(info.version, "0.5.2");
  EXPECT_EQ(info.model, "nimba");
  EXPECT_EQ(info.device_id, "DEV-000123");
  EXPECT_EQ(info.payload_length, kSpec.payload_size);

  EXPECT_EQ(sim::make_image(kSpec), image) << "same identity must give the same bytes";
  EXPECT_EQ(qfa::Bytes(image.begin() + sim::HEADER_SIZE, image.end()), sim::make_payload(kSpec));
  // The third spec moves one letter from model to version ("nimb" plus "a0.5.2"), so the payload
  // must depend on each field separately, not on their concatenation.
  for (auto other : {sim::ImageSpec{"nimba", "0.5.3", "DEV-000123", kSpec.payload_size},
                     sim::ImageSpec{"nimba", "0.5.2", "DEV-000124", kSpec.payload_size},
                     sim::ImageSpec{"nimb", "a0.5.2", "DEV-000123", kSpec.payload_size}})
    EXPECT_NE(sim::make_payload(other), sim::make_payload(kSpec)) << other.model << "/" << other.version;
}

TEST(FirmwareImage, FieldsThatFillTheirWholeWidthAndEmptyPayloadsParse) {
  // Texts exactly as wide as their fields leave no spare byte, and a payload of zero bytes must
  // still round-trip through make_image and parse_image.
  sim::ImageSpec full{std::string(sim::MODEL_FIELD_SIZE, 'm'), std::string(sim::VERSION_FIELD_SIZE, '9'),
                      std::string(sim::DEVICE_ID_FIELD_SIZE, 'd'), 0};
  auto info = sim::parse_image(sim::make_image(full));
  EXPECT_EQ(info.model, full.model);
  EXPECT_EQ(info.version, full.version);
  EXPECT_EQ(info.device_id, full.device_id);
  EXPECT_EQ(info.payload_length, 0U);
}

TEST(FirmwareImage, RefusesTextsThatDoNotFit) {
  auto too_long = kSpec;
  too_long.version = std::string(sim::VERSION_FIELD_SIZE + 1, '1');
  EXPECT_THROW(sim::make_image(too_long), sim::FirmwareImageError);
  auto with_nul = kSpec;
  // A string with an embedded NUL is refused at build time, just like an over-long one.
  with_nul.device_id = std::string("a\0b", 3);
  EXPECT_THROW(sim::make_image(with_nul), sim::FirmwareImageError);
}

TEST(FirmwareImage, ParseRejectsDamagedImagesWithAClearReason) {
  const auto good = sim::make_image(kSpec);
  struct Case {
    const char* name;
    std::function<void(qfa::Bytes&)> damage;
    const char* expected;
  };
  // Byte 0 lies in the magic, 4 is the header version, 8 lies in the payload length field and 16
  // in the version text. Flipping a bit in either field gives "header is corrupt". HEADER_SIZE - 1
  // is reported as 127 bytes.
  const Case cases[] = {
      {"empty", [](qfa::Bytes& b) { b.clear(); }, "Firmware image too short: 0 bytes"},
      {"header cut", [](qfa::Bytes& b) { b.resize(sim::HEADER_SIZE - 1); }, "too short: 127 bytes"},
      {"magic", [](qfa::Bytes& b) { b[0] = 'X'; }, "bad magic"},
      {"header version", [](qfa::Bytes& b) { b[4] = 2; }, "header version 2 is not supported"},
      {"version text", [](qfa::Bytes& b) { b[16] ^= 0x01; }, "header is corrupt"},
      {"payload length field", [](qfa::Bytes& b) { b[8] ^= 0x01; }, "header is corrupt"},
      {"payload cut", [](qfa::Bytes& b) { b.pop_back(); }, "header says 40960 payload bytes, image holds 40959"},
      {"payload extended", [](qfa::Bytes& b) { b.push_back(0); }, "image holds 40961"},
      {"payload bit", [](qfa::Bytes& b) { b[sim::HEADER_SIZE + 1000] ^= 0x80; }, "checksum mismatch"},
      {"chunks swapped",
       [](qfa::Bytes& b) {
         // Swaps payload bytes 1024 to 2047 with 2048 to 3071. Every byte value is kept and only
         // the order changes, so only an order-sensitive checksum catches it.
         std::swap_ranges(b.begin() + 1024, b.begin() + 2048, b.begin() + 2048);
       },
       "checksum mismatch"},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so the good image stays intact for the next one.
    auto image = good;
    c.damage(image);
    EXPECT_THAT(error_of(image), HasSubstr(c.expected)) << c.name;
  }
}
