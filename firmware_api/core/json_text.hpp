// The JSON text form used everywhere the host sends JSON to a sensor, and the
// parsing and UTF-8 helpers the packet and request layers share.
//
// `dump_json` writes ", " between items and ": " after keys, keeps keys in
// insertion order (`Json` is nlohmann::ordered_json) and writes every
// non-ASCII character as a \u escape (a surrogate pair above the BMP), so the
// text is plain ASCII whatever the value holds. The sensor firmware parses
// exactly this form.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

using Json = nlohmann::ordered_json;

// Raises ValueError for a string that is not valid UTF-8 and for values
// nested more than 1000 levels deep.
std::string dump_json(const Json& value);

// Parses JSON text; raises ValueError with the parser's message.
Json parse_json(std::string_view text);

// Checks that `bytes` are valid UTF-8 and returns them as text; raises
// ValueError ("'utf-8' codec can't decode byte 0x.. in position N: ...").
std::string decode_utf8(ByteView bytes);
std::string decode_utf8(std::string_view text);

// A flag a sensor reports ("info", "factory"), read with one rule whatever
// type the firmware generation sends it as: null, false and 0 are false, true
// and any other number true. Any other value (a text such as "0", an array, an
// object) is no flag: ValueError, never a guess, since a wrong yes to "info"
// would flash a sensor that has no bootloader.
template <typename J>
bool json_truthy(const J& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_float()) return value.template get<double>() != 0.0;
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.template get<std::int64_t>() != 0;
  throw ValueError("Expected a boolean or a number as a flag, got " + value.dump());
}

}  // namespace quarnel_firmware_api
