// Checksums of the framed device link.
//
// `crc7_check`: the header check byte of every frame: the CRC-7 (x^7 + x^3 + 1,
// initial 0, no reflection, no final xor) of the header bytes, shifted left by
// one with bit 0 set and cut to 7 bits. Bit 7 of the result is always 0 and
// bit 0 always 1.
// `crc16`: the payload check: CRC-16 with polynomial 0x1021, initial 0xFFFF,
// no reflection, no final xor; written little-endian after the payload.
//
// Pure functions over lookup tables built at compile time; callable from any
// thread.
#pragma once

#include <cstdint>

#include "firmware_api/core/bytes.hpp"

namespace quarnel_firmware_api {

inline constexpr std::uint16_t CRC16_INIT = 0xFFFF;

// The header check byte of `bytes` (the three header bytes of a frame).
std::uint8_t crc7_check(ByteView bytes);

// CRC-16 of `bytes`, continuing from `crc` (so a payload may be fed in pieces).
std::uint16_t crc16(ByteView bytes, std::uint16_t crc = CRC16_INIT);

}  // namespace quarnel_firmware_api
