/*
 * Formats bytes as blank-separated upper-case hex pairs and parses such text back. Parsing accepts
 * either case and blanks, colons, tabs or newlines between pairs.
 */
#include "firmware_api/core/bytes.hpp"

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Two digits plus one blank per byte, which is one character more than the output needs.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

Bytes from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  // Holds the pending high nibble, or -1 between pairs. A separator while a nibble is pending
  // throws, so "0A:ff" gives 0A FF but "0 A" fails.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') {
      if (high >= 0) throw ValueError("odd number of hex digits");
      continue;
    }
    int v = nibble(c);
    if (v < 0) throw ValueError(std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) throw ValueError("odd number of hex digits");
  return out;
}

}  // namespace quarnel_firmware_api
