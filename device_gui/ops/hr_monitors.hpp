// Heart-rate monitor ids as users see and type them, and the forms the
// sensor takes and sends.
//
// - ANT monitor: the extended ANT id, a decimal number of up to 20 bits: the
//   16-bit ANT device number below the high nibble of the transmission type.
//   The sensor sends and takes the device number as a signed 16-bit number.
// - BLE monitor: the address as six hexadecimal pairs joined by ":",
//   optionally followed directly by the monitor's name in parentheses
//   ("12:34:56:78:AB:CD(Polar HRM)"). The sensor sends and takes the 12
//   digits without separators.
//
// The pairing input is what the user enters to replace a sensor's pairing
// lists: entries separated by ",", each an ANT id (1 to 1048576) or a BLE
// address with an optional name. An empty input clears the lists.
//
// Pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware_api/core/json_text.hpp"

namespace device_gui::ops {

// The bounds of a typed ANT id. The upper bound is 2 to the power 20 itself.
inline constexpr long long ANT_ID_MIN = 1;
inline constexpr long long ANT_ID_MAX = 1048576;
// The ANT device type of heart-rate monitors ("dev_type").
inline constexpr int ANT_HRM_DEVICE_TYPE = 120;

inline constexpr std::string_view INVALID_IDS_TEXT = "Some IDs are invalid.";

// The sensor's form of an ANT id: "dev_number" (signed 16 bits) and
// "tx_type".
struct AntEncoding {
  int dev_number = 0;
  int tx_type = 0;
};
// dev_number = id AND 0xFFFF, less 65536 above 32767; tx_type = 1 OR
// ((id >> 16) << 4). 70000 → (4464, 17); 40000 → (-25536, 1).
AntEncoding encode_ant_id(long long id);
// The extended id back from the sensor's form (see `extended_ant_id`).
long long decode_ant_id(long long dev_number, long long tx_type);

// "12:34:56:78:AB:CD" → "12345678ABCD" (letter case as typed).
std::string ble_address_for_device(std::string_view address);

struct BleMonitor {
  std::string address;  // with ":" separators, as typed
  std::string name;     // empty when none was given
  bool operator==(const BleMonitor&) const = default;
};

struct PairingInput {
  std::vector<long long> ant;
  std::vector<BleMonitor> ble;
  bool operator==(const PairingInput&) const = default;
  bool empty() const { return ant.empty() && ble.empty(); }
};

// Parses the typed entries: trimmed, split at ",", each piece trimmed and
// empty pieces skipped; a decimal number is an ANT id and must lie within
// [ANT_ID_MIN, ANT_ID_MAX]; anything else must be a whole BLE address with
// an optional "(name)" (the name runs to the final ")"). Order within each
// list follows the input. ValueError naming the first invalid piece.
PairingInput parse_pairing_input(std::string_view text);

// The JSON form handed from the dialog to the job: {"ant": [ids], "ble":
// [[address, name], ...]}; and back (ValueError for anything out of shape).
quarnel_firmware_api::Json pairing_input_json(const PairingInput& input);
PairingInput pairing_input_from_json(const quarnel_firmware_api::Json& json);

}  // namespace device_gui::ops
