/*
 * Turns JSON values and doubles into the plain texts used in user-read files. `value_text` picks a
 * form by the JSON type, and real numbers go through `real_text`. `real_text` takes the shortest
 * scientific digits from `std::to_chars` and rewrites them as plain decimal or as a
 * two-digit-exponent form.
 */
#include "firmware_api/core/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quarnel_firmware_api {

namespace {

// Serves both JSON flavours; the `template` keyword is needed because `get` is called on a
// dependent type.
template <typename J>
std::string value_text_of(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return real_text(value.template get<double>());
    case nlohmann::json::value_t::string:
      return value.template get<std::string>();
    default:
      // Arrays, objects and any other kinds fall back to their compact JSON text.
      return value.dump();
  }
}

}  // namespace

std::string real_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `value`, in scientific form:
  // [-]d[.ddd]e(+|-)XX.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // If conversion fails, `std::to_string` is used instead, which gives six fixed decimals rather
  // than the shortest form.
  if (ec != std::errc()) return std::to_string(value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Splits the scientific text, for example "1.2345e+02", into the digits "12345" and the exponent
  // 2.
  const auto e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  // Outside 1e-4 up to below 1e16 the exponent form is kept. For example, 1e-05 arrives as digits
  // "1" and exponent -5 and leaves as "1e-05", with the magnitude padded to two digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    // A negative exponent from -1 to -4 needs -exponent-1 leading zeros. For example, "1e-01"
    // gives "0." with no zeros and then "1", which is "0.1".
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  // With exponent 2 the first three digits form the integer part: "12345" becomes "123.45".
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    // Too few digits are padded and keep ".0". For example, "1.5e+03" has digits "15" and four
    // integer digits, giving "1500.0".
    out += digits + std::string(integer_digits - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
  }
  return out;
}

std::string value_text(const nlohmann::ordered_json& value) { return value_text_of(value); }
std::string value_text(const nlohmann::json& value) { return value_text_of(value); }

}  // namespace quarnel_firmware_api
