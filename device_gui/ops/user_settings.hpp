// Wearer (subject) settings ("Set subject info", `velmora-cli subject`): an
// id, age, weight, height, sex and the position where the sensor is worn.
// The user settings map holds them under "id" (text as typed), "age",
// "weight", "height" (whole numbers), "sex" (`Sex` value) and "pos"
// (`Position` value), in this order. What the user typed is checked by
// `check_user_settings` (the dialog and the command line alike) before any
// sensor is written: the numbers within sensible limits, the id within what
// one request to the sensor can carry and free of line breaks (it is copied
// into the header lines of every research file). On the
// sensor the first five live in "/user/settings" and the position in
// "/cbta/settings", beside the calibration.
//
// Threads: the value helpers are pure; the sequence runs on the BLE worker
// that holds the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "device_gui/ops/value_tables.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view USER_SETTINGS_TAG = "user_settings";
inline constexpr std::string_view USER_SETTINGS_START_TEXT = "Set user settings of devices...";
inline constexpr std::string_view USER_SETTINGS_RESULT_TEXT = "User settings finished";
inline constexpr std::string_view USER_SETTINGS_UPDATED_TEXT = "User settings successfully updated.";
inline constexpr std::string_view INVALID_ENTRIES_TEXT = "Some entries are invalid.";

// The keys of the user settings map, in order.
inline constexpr std::string_view USER_SETTINGS_KEYS[] = {"id", "age", "weight", "height", "sex", "pos"};

// The initial values: empty id, 0 for the numbers, male, chest.
const quarnel_firmware_api::Json& default_user_values();

// A whole decimal number as typed: an optional sign and blanks around it
// are accepted ("  42 ", "-3", "+7"); anything else (empty, "4.2", letters,
// a number beyond 64 bits) gives none.
std::optional<long long> parse_whole_number(std::string_view text);

// Sensible limits of the wearer's numbers, both ends included.
inline constexpr long long AGE_MIN = 0;
inline constexpr long long AGE_MAX = 120;
inline constexpr long long WEIGHT_MIN_KG = 1;
inline constexpr long long WEIGHT_MAX_KG = 650;
inline constexpr long long HEIGHT_MIN_CM = 20;
inline constexpr long long HEIGHT_MAX_CM = 300;

// The longest id the sensor keeps: a text setting holds at most 32 bytes
// of UTF-8 (a character outside ASCII takes 2 to 4); a longer one is
// refused by the sensor, or does not even fit into the request.
inline constexpr std::size_t ID_MAX_BYTES = 32;

// What the user typed.
struct UserSettingsEntries {
  std::string id;
  std::string age;
  std::string weight;
  std::string height;
  int sex = 0;
  int position = 2;
};

// The map, or one line per wrong entry naming its field as the dialog
// labels it ("Age: must be a whole number from 0 to 120").
struct UserSettingsCheck {
  std::optional<quarnel_firmware_api::Json> values;
  std::vector<std::string> problems;
};
UserSettingsCheck check_user_settings(const UserSettingsEntries& entries);

// "Some entries are invalid." and one line per problem.
std::string invalid_entries_text(const std::vector<std::string>& problems);

// The user settings map of the given values (ValueError for a sex or
// position outside its table).
quarnel_firmware_api::Json make_user_settings(const std::string& id, long long age, long long weight, long long height,
                                              int sex, int position);

// The per-device sequence: PUT "/user/settings" with the first five
// entries, then PUT "/cbta/settings" with {"pos"}, then posts "User
// settings successfully updated.". A failing write leaves unchanged (the
// position is not written when the first write fails). ValueError for a map
// without "pos".
void user_settings(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                   const quarnel_firmware_api::Json& values, const Notify& notify);

DeviceSequence user_settings_sequence(quarnel_firmware_api::Json values);

}  // namespace device_gui::ops
