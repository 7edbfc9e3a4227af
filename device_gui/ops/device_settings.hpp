// Device settings ("Advanced settings", "Algorithm mode", `velmora-cli
// settings`): whether the sensor may go to standby, what it sends over the
// ANT Moxy profile, and how its core-temperature algorithm picks its
// activity level. The user's choice is a settings map with at most the keys
// "standby" (true: allowed), "hrmode" (`AlgoMode` value) and "antmox"
// (`MoxyMode` value), in this order, each present only when chosen.
//
// Current firmware takes the whole map at "/device/settings". Older firmware
// answers 404 there and knows only the standby permission, at
// "/standby/settings": the sequence then writes just that (when chosen) and
// fails the device with a `DeviceRefusal` naming every other key, which
// stays unset: "Updated only 'standby'. Not applied (this firmware takes
// only 'standby'): 'hrmode'." or "Not applied (...): 'antmox'.". A map of
// the standby choice alone ends with ONLY_STANDBY_UPDATED_TEXT.
//
// Threads: the value helpers are pure; the sequence runs on the BLE worker
// that holds the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "device_gui/ops/value_tables.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view DEVICE_SETTINGS_TAG = "device_settings";
inline constexpr std::string_view DEVICE_SETTINGS_START_TEXT = "Set device settings of devices...";
inline constexpr std::string_view DEVICE_SETTINGS_RESULT_TEXT = "Device settings finished";
inline constexpr std::string_view SETTINGS_UPDATED_TEXT = "Settings successfully updated.";
inline constexpr std::string_view ONLY_STANDBY_UPDATED_TEXT = "Updated only 'standby' (other settings not supported).";
// Followed by the keys older firmware could not take ("'hrmode', 'antmox'.").
inline constexpr std::string_view NOT_APPLIED_TEXT = "Not applied (this firmware takes only 'standby'):";
inline constexpr std::string_view STANDBY_ONLY_PART_TEXT = "Updated only 'standby'.";

// Which variant of the settings dialog is shown.
enum class UiMode : int { ADVANCED = 0, ALGO = 1 };

// The standby choices in list order: "allowed" (true), "disabled" (false).
inline constexpr std::string_view STANDBY_CHOICES[] = {"allowed", "disabled"};

// The settings map of the chosen values, keys in the order "standby",
// "hrmode", "antmox" (ValueError for a mode outside its table).
quarnel_firmware_api::Json make_device_settings(std::optional<bool> standby, std::optional<int> algo_mode,
                                                std::optional<int> moxy_mode);

// Command-line words: "allowed" / "disabled" for the standby choice; a mode
// by its name ("FixedHigh"), number ("3") or shown text ("Always high
// activity"), letter case ignored. ValueError listing the choices otherwise.
bool standby_from_text(std::string_view text);
int algo_mode_from_text(std::string_view text);
int moxy_mode_from_text(std::string_view text);

// The per-device sequence: posts "Transferring settings " with the map's
// JSON text, writes the map and posts "Settings successfully updated.";
// on firmware without "/device/settings" falls back as described at the top
// of this file. Other failures leave unchanged.
void device_settings(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                     const quarnel_firmware_api::Json& settings, const Notify& notify);

DeviceSequence device_settings_sequence(quarnel_firmware_api::Json settings);

}  // namespace device_gui::ops
