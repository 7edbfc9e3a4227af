#include "firmware_api/sensor/storage_answer.hpp"

#include <fmt/format.h>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api::storage_answer {

log::Logger logger() { return log::get("quarnel.device.storage"); }

std::string json_text_field(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t json_int(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) throw ValueError(fmt::format("\"{}\" missing", key));
  const Json& value = j[key];
  if (value.is_number_float()) {
    // A float is cut to its integer part; one outside the
    // 64-bit range has no integer value (converting it is undefined).
    const double d = value.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) throw ValueError(fmt::format("\"{}\" out of range", key));
    return static_cast<std::int64_t>(d);
  }
  return value.get<std::int64_t>();
}

}  // namespace quarnel_firmware_api::storage_answer
