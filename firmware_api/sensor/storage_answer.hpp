// What the storage control and the readout share in reading the storage's
// answers: its logger ("quarnel.device.storage") and the fields of its JSON
// objects. Internal to the signal storage client; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "firmware_api/core/json_text.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api::storage_answer {

log::Logger logger();

// A text field of an answer; "" when the answer is no object or the field
// is missing or no text.
std::string json_text_field(const Json& j, const char* key);

// An integer field of an answer; a float is cut to its integer part.
// ValueError ""key" missing" when it is absent or no number, ""key" out of
// range" for a float beyond 64 bits.
std::int64_t json_int(const Json& j, const char* key);

}  // namespace quarnel_firmware_api::storage_answer
