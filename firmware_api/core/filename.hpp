// Turning outside text (device names, typed name parts) into a file name.
//
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnel_firmware_api {

// A text usable as a file name: NFKC-normalised; everything but Unicode
// letters and digits, "_", white space and "-" removed; trimmed; every run
// of white space and hyphens replaced by one "-". Invalid UTF-8 bytes are
// dropped.
std::string normalize_filename(std::string_view text);

}  // namespace quarnel_firmware_api
