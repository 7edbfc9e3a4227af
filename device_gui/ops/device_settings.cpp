/*
 * Turns command-line words into setting values and writes a settings map to one sensor. Mode words
 * are matched against a value table after trimming and lowercasing. make_device_settings runs each
 * chosen mode through its table before building the map. device_settings writes the map to
 * "/device/settings". When that resource is not found, it writes only the standby permission to
 * "/standby/settings" and fails the device for any other key.
 */
#include "device_gui/ops/device_settings.hpp"

#include <cctype>
#include <span>
#include <utility>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/value_text.hpp"
#include "firmware_api/rest/rest.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

// Trims surrounding whitespace and lowercases each byte. The unsigned char casts keep isspace and
// tolower defined for bytes above 127. Example: "  Allowed\n" becomes "allowed".
std::string folded(std::string_view text) {
  std::string out;
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  for (char c : text.substr(begin, end - begin)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

int mode_from_text(std::span<const ValueEntry> table, std::string_view text, std::string_view what) {
  const auto key = folded(text);
  for (const auto& entry : table) {
    // Entries are tried in table order and the first match wins. The number is compared as exact
    // text, so "3" matches value 3 but "03" does not.
    if (key == folded(entry.name) || key == folded(entry.desc) || key == std::to_string(entry.value)) {
      return entry.value;
    }
  }
  // Builds the choices for the error text, one per entry, as in: FixedHigh (3, "Always high
  // activity").
  std::string choices;
  for (const auto& entry : table) {
    choices += (choices.empty() ? "" : ", ") + std::string(entry.name) + " (" + std::to_string(entry.value) + ", \"" +
               std::string(entry.desc) + "\")";
  }
  throw qfa::ValueError("Unknown " + std::string(what) + " '" + std::string(text) + "'; expected one of " + choices);
}

}  // namespace

Json make_device_settings(std::optional<bool> standby, std::optional<int> algo, std::optional<int> moxy) {
  Json settings = Json::object();
  if (standby) settings["standby"] = *standby;
  // Only the table's own value goes into the map, so the map holds nothing outside the tables.
  if (algo) settings["hrmode"] = algo_mode(*algo).value;
  if (moxy) settings["antmox"] = moxy_mode(*moxy).value;
  return settings;
}

bool standby_from_text(std::string_view text) {
  const auto key = folded(text);
  // Both sides are compared folded, so " Disabled" also selects false.
  if (key == STANDBY_CHOICES[0]) return true;
  if (key == STANDBY_CHOICES[1]) return false;
  throw qfa::ValueError("Unknown standby mode '" + std::string(text) + "'; expected allowed or disabled");
}

int algo_mode_from_text(std::string_view text) { return mode_from_text(algo_modes(), text, "algorithm mode"); }

int moxy_mode_from_text(std::string_view text) { return mode_from_text(moxy_modes(), text, "Moxy mode"); }

void device_settings(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Json& settings,
                     const Notify& notify) {
  notify_message(notify, device, "Transferring settings " + qfa::dump_json(settings));
  try {
    // A NotFoundError switches to the older-firmware path; any other error leaves this function
    // unchanged.
    client.update("/device/settings", settings)->wait(true);
  } catch (const qfa::NotFoundError&) {
    // Older firmware: only the standby permission, at a resource of its own.
    // Whatever else was asked for stays unset, and the device fails for it:
    // a request the sensor took only in part is not a success.
    std::string keys;
    // Quotes every key except "standby" into a comma-separated list. Example:
    // {"standby":true,"hrmode":3} gives "'hrmode'".
    for (const auto& [key, value] : settings.items()) {
      if (key != "standby") keys += (keys.empty() ? "'" : ", '") + key + "'";
    }
    const auto not_applied = std::string(NOT_APPLIED_TEXT) + " " + keys + ".";
    // Without a standby choice there is nothing this firmware can take, so the device fails before
    // any write.
    if (!settings.contains("standby")) throw DeviceRefusal(not_applied);
    // The older resource calls the same permission "allowed".
    client.update("/standby/settings", Json{{"allowed", settings["standby"]}})->wait(true);
    // Standby was written but the other keys were not, so the device still fails, naming both the
    // part that was done and the keys that were left out.
    if (!keys.empty()) throw DeviceRefusal(std::string(STANDBY_ONLY_PART_TEXT) + " " + not_applied);
    notify_message(notify, device, std::string(ONLY_STANDBY_UPDATED_TEXT));
    return;
  }
  notify_message(notify, device, std::string(SETTINGS_UPDATED_TEXT));
}

DeviceSequence device_settings_sequence(Json settings) {
  // The map is captured by value, so the sequence carries its own copy and every device gets the
  // same settings.
  return [settings = std::move(settings)](qfa::JsonRestClient& client, const qfa::DeviceRef& device,
                                          const Notify& notify) { device_settings(client, device, settings, notify); };
}

}  // namespace device_gui::ops
