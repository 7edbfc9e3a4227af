/*
 * Checks the 7-bit header check and the 16-bit CRC from the link layer against independent
 * reference implementations written here. The 7-bit check is compared on fixed frames and on every
 * three-byte header for three leading bytes. The 16-bit CRC is compared on known values and on
 * random data of every length up to 300, including resuming from a partial result.
 */
#include "firmware_api/link/crc.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qfa = quarnel_firmware_api;

namespace {

// The bytewise register form of the header check, kept here as an
// independent reference for the table-driven code.
std::uint8_t crc7_reference(qfa::ByteView bytes) {
  // The register shifts one byte in per step. At the end it is cut to 7 bits, folded once more,
  // and has bit 0 forced on, so the result is always odd and below 0x80.
  unsigned c = 0;
  for (std::uint8_t d : bytes) {
    unsigned x = d ^ (c << 1);
    if (x & 0x80) x ^= 0x09;
    c = x ^ (c & 0x78) ^ (c << 4) ^ ((c >> 3) & 0x0F);
  }
  c &= 0x7F;
  c = (c << 1) ^ (c << 4) ^ (c & 0x70) ^ ((c >> 3) & 0x0F);
  return static_cast<std::uint8_t>((c | 1) & 0x7F);
}

// Bit by bit, straight from the polynomial.
std::uint16_t crc16_reference(qfa::ByteView bytes) {
  // Starts at 0xFFFF, moves each byte into the top of the register, and processes it one bit at a
  // time with 0x1021, keeping the register to 16 bits.
  unsigned crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<unsigned>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  return static_cast<std::uint16_t>(crc);
}

}  // namespace

TEST(Crc7, HeaderChecksOfKnownFrames) {
  struct Case {
    const char* hex;
    std::uint8_t check;
  };
  for (const auto& c : {Case{"5A 06 00", 0x6B}, Case{"A5 DA 00", 0x4B}, Case{"A5 DA 01", 0x59}, Case{"A5 93 00", 0x37},
                        Case{"", 0x01}}) {
    EXPECT_EQ(qfa::crc7_check(qfa::from_hex(c.hex)), c.check) << c.hex;
  }
}

// Covers 3 × 256 × 256 = 196,608 headers. ASSERT stops at the first mismatch instead of reporting
// thousands of failures.
TEST(Crc7, MatchesTheRegisterFormForEveryThreeByteHeaderOfEachHead) {
  for (unsigned head : {0x5Au, 0x55u, 0xA5u}) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      for (unsigned b2 = 0; b2 < 256; ++b2) {
        const qfa::Bytes h{static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(b1),
                           static_cast<std::uint8_t>(b2)};
        const auto check = qfa::crc7_check(h);
        ASSERT_EQ(check, crc7_reference(h)) << qfa::to_hex(h);
        ASSERT_EQ(check & 0x81, 0x01);  // bit 7 clear, bit 0 set
      }
    }
  }
}

TEST(Crc16, KnownValues) {
  EXPECT_EQ(qfa::crc16(qfa::to_bytes("123456789")), 0x29B1);
  EXPECT_EQ(qfa::crc16({}), 0xFFFF);
  // The second argument is the starting value. A start of 0 with the byte 0x00 yields 0, which
  // shows that the starting value replaces the 0xFFFF default.
  EXPECT_EQ(qfa::crc16(qfa::Bytes{0x00}, 0), 0x0000);
  EXPECT_EQ(qfa::crc16(qfa::Bytes{0x01}, 0), 0x1021);  // table entry 1
}

TEST(Crc16, MatchesBitwiseReferenceForAllLengthsAndSplits) {
  std::mt19937 rng(7);
  qfa::Bytes data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    qfa::ByteView v(data.data(), n);
    const auto expected = crc16_reference(v);
    ASSERT_EQ(qfa::crc16(v), expected) << n;
    const std::size_t cut = n / 3;
    // Feeding the CRC of the first part in as the starting value for the rest must equal the CRC
    // of the whole. For example, with n = 300 the cut falls at byte 100.
    ASSERT_EQ(qfa::crc16(v.subspan(cut), qfa::crc16(v.first(cut))), expected) << n;
  }
}
