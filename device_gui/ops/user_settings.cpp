/*
 * Checks what the wearer dialog or command line typed and writes the resulting user settings map
 * to a sensor. `check_user_settings` tests the id for control characters, UTF-8 and length, and
 * each number through `parse_whole_number` against its limits. It collects every problem and
 * builds the map with `make_user_settings` only when there were none. `user_settings` then splits
 * the map: everything but "pos" goes to "/user/settings", then "pos" alone goes to
 * "/cbta/settings". `user_settings_sequence` wraps that write as a `DeviceSequence`.
 */
#include "device_gui/ops/user_settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

// Built once, on the first call, and shared afterwards; sex and position come from the enums, so
// the table lookups inside `make_user_settings` find them.
const Json& default_user_values() {
  static const Json values = make_user_settings("", 0, 0, 0, static_cast<int>(Sex::male),
                                                static_cast<int>(Position::chest));
  return values;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  // The cast to unsigned char keeps UTF-8 bytes above 127 from reaching `isspace` as negative
  // values.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A blank or a second sign after the sign is refused here: "- 5" and "--5" give none.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Parsed without its sign, so that the most negative number still fits.
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // All remaining text must be digits: "4.2" stops at '.', so `end` falls short; more than 64
  // unsigned bits gives an out-of-range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // Example: "-9223372036854775808" has magnitude max + 1, which cannot be negated as a long
    // long, so `min()` is returned directly; one more is refused above.
    return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<long long>(magnitude);
}

UserSettingsCheck check_user_settings(const UserSettingsEntries& entries) {
  UserSettingsCheck check;
  // Records a line naming the field and its range, e.g. "x" for weight gives "Weight (kg): must be
  // a whole number from 1 to 650".
  auto number = [&](std::string_view field, const std::string& text, long long min,
                    long long max) -> std::optional<long long> {
    const auto value = parse_whole_number(text);
    if (!value || *value < min || *value > max) {
      check.problems.push_back(std::string(field) + ": must be a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max));
      return std::nullopt;
    }
    return value;
  };
  // Bytes below 0x20 (tab, CR, LF among them) and DEL; UTF-8 bytes of 0x80 and up pass and are
  // judged by the UTF-8 test.
  const bool control = std::any_of(entries.id.begin(), entries.id.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
  });
  if (control) {
    check.problems.push_back("Id: must not hold line breaks, tabs or other control characters");
  } else {
    try {
      qfa::dump_json(Json(entries.id));  // refuses text that is not UTF-8
      // Only reached when the dump succeeded, so the byte count is of valid UTF-8.
      if (entries.id.size() > ID_MAX_BYTES) {
        check.problems.push_back("Id: too long for the sensor (at most " + std::to_string(ID_MAX_BYTES) +
                                 " bytes; a character outside ASCII takes 2 to 4)");
      }
    } catch (const qfa::ValueError&) {
      check.problems.push_back("Id: not valid UTF-8 text");
    }
  }
  // All three are checked even after an earlier failure, so every wrong field is listed at once.
  const auto age = number("Age", entries.age, AGE_MIN, AGE_MAX);
  const auto weight = number("Weight (kg)", entries.weight, WEIGHT_MIN_KG, WEIGHT_MAX_KG);
  const auto height = number("Height (cm)", entries.height, HEIGHT_MIN_CM, HEIGHT_MAX_CM);
  // Any empty number pushed a problem, so the dereferences below only see parsed values.
  if (!check.problems.empty()) return check;
  try {
    check.values = make_user_settings(entries.id, *age, *weight, *height, entries.sex, entries.position);
  } catch (const qfa::ValueError& e) {
    // A sex or position outside its table ends up as the single problem, and `values` stays empty.
    check.problems.push_back(e.what());
  }
  return check;
}

std::string invalid_entries_text(const std::vector<std::string>& problems) {
  std::string text(INVALID_ENTRIES_TEXT);
  // An empty list gives the heading alone.
  for (const auto& problem : problems) text += "\n" + problem;
  return text;
}

Json make_user_settings(const std::string& id, long long age, long long weight, long long height, int sex_value,
                        int position_value) {
  // `sex()` and `position()` throw ValueError for a number outside their tables; `.value` gives
  // the same number back.
  return Json{{"id", id},
              {"age", age},
              {"weight", weight},
              {"height", height},
              {"sex", sex(sex_value).value},
              {"pos", position(position_value).value}};
}

void user_settings(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Json& values,
                   const Notify& notify) {
  // Checked before anything is sent, so a map without "pos" writes nothing.
  if (!values.is_object() || !values.contains("pos")) throw qfa::ValueError("The user settings have no \"pos\"");
  Json user = values;
  // Copied before the erase; the rest of the map is what goes to "/user/settings".
  const Json pos = user["pos"];
  user.erase("pos");
  // The second write is only sent once the first has been waited for, so an exception from the
  // first leaves the position unwritten.
  client.update("/user/settings", user)->wait(true);
  client.update("/cbta/settings", Json{{"pos", pos}})->wait(true);
  notify_message(notify, device, std::string(USER_SETTINGS_UPDATED_TEXT));
}

DeviceSequence user_settings_sequence(Json values) {
  // The lambda owns the moved map, so the sequence does not depend on the caller's copy when it
  // later runs for each device.
  return [values = std::move(values)](qfa::JsonRestClient& client, const qfa::DeviceRef& device,
                                      const Notify& notify) { user_settings(client, device, values, notify); };
}

}  // namespace device_gui::ops
