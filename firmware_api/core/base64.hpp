// Standard base64 (RFC 4648 alphabet, with padding): byte data travels in
// the "d" key of device resources and in firmware chunks in this form.
//
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "firmware_api/core/bytes.hpp"

namespace quarnel_firmware_api {

// Standard base64 with padding.
std::string base64_encode(ByteView bytes);
// Decodes standard base64; throws ValueError "Incorrect padding" on a length
// that is not a multiple of 4 and "Invalid base64 data" on a character
// outside the alphabet or misplaced padding.
Bytes base64_decode(std::string_view text);

}  // namespace quarnel_firmware_api
