/*
 * Writes JSON in the sensor's text form by walking the value recursively, parses JSON text, and
 * checks UTF-8 byte by byte. Every failure, including the JSON library's own exceptions, surfaces
 * as ValueError.
 */
#include "firmware_api/core/json_text.hpp"

#include <fmt/format.h>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {
namespace {

// Deeper values come only from hostile input; refusing them keeps the
// recursion off the end of the stack.
constexpr int MAX_DEPTH = 1000;

// The top value is depth 0, and a value at depth 1001 throws before its contents are touched.
void dump_to(const Json& value, std::string& out, int depth = 0) {
  if (depth > MAX_DEPTH) throw ValueError("JSON value is nested too deeply");
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys go through the same string branch as values, so they are escaped the same way.
        dump_to(Json(key), out, depth + 1);
        out += ": ";
        dump_to(item, out, depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_to(item, out, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      try {
        out += value.dump(-1, ' ', /*ensure_ascii=*/true);
      } catch (const Json::exception& e) {
        throw ValueError(e.what());
      }
      return;
    case Json::value_t::binary:
      throw ValueError("Object of type bytes is not JSON serializable");
    default:
      // Numbers, booleans and null take the library's compact form.
      out += value.dump();
      return;
  }
}

[[noreturn]] void utf8_error(ByteView bytes, std::size_t start, std::size_t end, std::string_view reason) {
  // A single bad byte is named by its value; a longer range only by its positions, inclusive at
  // both ends.
  if (end - start <= 1)
    throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", bytes[start], start,
                                 reason));
  throw ValueError(fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}", start, end - 1, reason));
}

void check_utf8(ByteView b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowed bounds for the second byte reject overlong forms after E0 and F0, surrogates after
    // ED, and values above the Unicode maximum after F4. C0, C1 and F5 upward never start a
    // sequence.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      utf8_error(b, i, i + 1, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) utf8_error(b, i, n, "unexpected end of data");
      const std::uint8_t d = b[i + k];
      const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      // For example, E0 80 at position 0 fails here with k = 1 and is reported as "can't decode
      // byte 0xe0 in position 0: invalid continuation byte".
      if (!ok) utf8_error(b, i, i + k, "invalid continuation byte");
    }
    i += len;
  }
}

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  dump_to(value, out);
  return out;
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw ValueError(e.what());
  }
}

std::string decode_utf8(ByteView bytes) {
  check_utf8(bytes);
  return to_string(bytes);
}

std::string decode_utf8(std::string_view text) {
  check_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return std::string(text);
}

}  // namespace quarnel_firmware_api
