#include "firmware_api/link/crc.hpp"

#include <array>

namespace quarnel_firmware_api {
namespace {

// CRC-7 kept in the upper seven bits of a byte register, so the polynomial is
// 0x09 << 1 and each byte is one table step.
constexpr std::array<std::uint8_t, 256> make_crc7_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80) ? ((c << 1) ^ 0x12) : (c << 1);
    table[i] = static_cast<std::uint8_t>(c & 0xFF);
  }
  return table;
}

// Slicing-by-eight tables: table[0] is the classic byte table (entry 1 is
// 0x1021); table[k][i] advances table[k-1][i] by one more zero byte.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16_tables() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
    t[0][i] = static_cast<std::uint16_t>(c & 0xFFFF);
  }
  for (unsigned k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>(((prev << 8) ^ t[0][(prev >> 8) & 0xFF]) & 0xFFFF);
    }
  }
  return t;
}

constexpr auto CRC7_TABLE = make_crc7_table();
constexpr auto CRC16_TABLES = make_crc16_tables();

}  // namespace

std::uint8_t crc7_check(ByteView bytes) {
  std::uint8_t reg = 0;  // crc7 << 1
  for (std::uint8_t b : bytes) reg = CRC7_TABLE[reg ^ b];
  return static_cast<std::uint8_t>((reg | 1) & 0x7F);
}

std::uint16_t crc16(ByteView bytes, std::uint16_t crc) {
  const auto& t = CRC16_TABLES;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  unsigned c = crc;
  // Eight bytes per step: the register meets the first two bytes, the other
  // six only feed their own table lookups.
  while (n >= 8) {
    unsigned hi = ((c >> 8) ^ p[0]) & 0xFF;
    unsigned lo = (c ^ p[1]) & 0xFF;
    c = t[7][hi] ^ t[6][lo] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = ((c << 8) ^ t[0][((c >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
  return static_cast<std::uint16_t>(c);
}

}  // namespace quarnel_firmware_api
