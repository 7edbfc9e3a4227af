/*
 * Turns the user's pairing text into ANT ids and BLE monitors, converts ANT ids to and from the
 * sensor's two-number form, strips separators from BLE addresses, and carries a PairingInput to
 * JSON and back. parse_pairing_input tries each comma-separated piece first as a decimal ANT id
 * and then against a whole-piece BLE pattern, and throws ValueError at the first piece that fits
 * neither. The JSON pair carries the parsed input from the dialog to the job; the reverse
 * direction checks only shape and types.
 */
#include "device_gui/ops/hr_monitors.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <regex>

#include "device_gui/ops/device_info.hpp"
#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

std::string_view trimmed(std::string_view text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A piece made of an optional sign and decimal digits only.
std::optional<long long> decimal(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A bare sign is not a number; the piece then goes on to the BLE check and fails there.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Too many digits for 64 bits: certainly outside the range.
  if (error != std::errc() || end != digits.data() + digits.size()) return ANT_ID_MAX + 1;
  // The sign is applied after the digits are parsed: "-5" gives -5, which the caller rejects as
  // below ANT_ID_MIN, as it does "0".
  return piece.front() == '-' ? -value : value;
}

const std::regex& ble_pattern() {
  // Group 1 is the address and group 4 the name inside the parentheses; `.*` is greedy, so
  // "AA:BB:CC:DD:EE:FF(a(b))" gives the name "a(b)".
  static const std::regex pattern(R"((([0-9a-fA-F]{2}[:]){5}[0-9a-fA-F]{2})(\((.*)\))?)");
  return pattern;
}

}  // namespace

AntEncoding encode_ant_id(long long id) {
  long long number = id & 0xFFFF;
  if (number > 32767) number -= 65536;
  // e.g. 65535: 65535 is above 32767, so dev_number becomes -1, and tx_type is 1 because 65535 >>
  // 16 is 0.
  return {static_cast<int>(number), static_cast<int>(1 | ((id >> 16) << 4))};
}

long long decode_ant_id(long long dev_number, long long tx_type) { return extended_ant_id(dev_number, tx_type); }

std::string ble_address_for_device(std::string_view address) {
  std::string out;
  for (char c : address) {
    if (c != ':') out.push_back(c);
  }
  return out;
}

PairingInput parse_pairing_input(std::string_view text) {
  PairingInput input;
  text = trimmed(text);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty pieces from ",," or a trailing comma are skipped, so "1,,2," yields the ANT ids 1 and
    // 2.
    if (piece.empty()) continue;
    if (const auto id = decimal(piece)) {
      if (*id < ANT_ID_MIN || *id > ANT_ID_MAX) {
        throw qfa::ValueError("ANT ID " + std::string(piece) + " is outside " + std::to_string(ANT_ID_MIN) + " to " +
                              std::to_string(ANT_ID_MAX));
      }
      input.ant.push_back(*id);
      continue;
    }
    std::match_results<std::string_view::const_iterator> match;
    // regex_match must cover the whole piece, so "12:34:56:78:AB:CD x" is rejected rather than cut
    // short.
    if (!std::regex_match(piece.begin(), piece.end(), match, ble_pattern())) {
      throw qfa::ValueError("'" + std::string(piece) + "' is neither an ANT ID nor a BLE address");
    }
    // Without parentheses group 4 takes no part and the name is empty; "...()" also matches, with
    // an empty name.
    input.ble.push_back({match[1].str(), match[4].matched ? match[4].str() : std::string()});
  }
  return input;
}

Json pairing_input_json(const PairingInput& input) {
  Json ble = Json::array();
  for (const auto& monitor : input.ble) ble.push_back(Json::array({monitor.address, monitor.name}));
  return Json{{"ant", input.ant}, {"ble", ble}};
}

PairingInput pairing_input_from_json(const Json& json) {
  const auto bad = [] { return qfa::ValueError("The pairing input is not {\"ant\": [ids], \"ble\": [[address, name]]}"); };
  if (!json.is_object() || !json.contains("ant") || !json.contains("ble") || !json["ant"].is_array() ||
      !json["ble"].is_array()) {
    throw bad();
  }
  PairingInput input;
  // Ids are taken as given; only that each is a JSON integer is checked, not the ANT id range.
  for (const auto& id : json["ant"]) {
    if (!id.is_number_integer()) throw bad();
    input.ant.push_back(id.get<long long>());
  }
  for (const auto& pair : json["ble"]) {
    // Each BLE entry must be exactly a two-element array [address, name] of strings.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) throw bad();
    input.ble.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return input;
}

}  // namespace device_gui::ops
