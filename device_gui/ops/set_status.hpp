// Device state changes ("Set state", `velmora-cli state`): moves a sensor
// into the state chosen from the "Device state" list. Starting to log also
// sets the sensor's clock and copies its calibration and permission key from
// the device management server (a DMS failure there never stops the state
// change, nor does a refused clock write). Leaving "download ready" for
// "ready" or "measuring" erases the recorded data, so the user is asked
// first. Firmware below 0.4.0 leaves its signal storage to the host: the
// sequence stops its recording for "download ready", and erases it and starts
// recording for "logging" unless the sensor is logging already; a storage
// that holds a recording (download ready, downloading) is erased only after
// the same question. The firmware version is read before anything is
// written, so a sensor whose generation cannot be told is left untouched.
//
// Which transitions a sensor accepts is its own decision; a refusal (400) or
// a server-side failure (5xx) of any step ends the device with the line
// "Target device state not allowed or not supported.". A lost link (the
// client's 502 "Transmission is closed", a request without answer) is shown
// as such, with how far the change got.
//
// Threads: the sequence runs on the BLE worker that holds the client; `ask`
// blocks that worker until the user answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/nimba.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view SET_STATUS_TAG = "set_status";
inline constexpr std::string_view SET_STATUS_START_TEXT = "Set status of devices...";
inline constexpr std::string_view SET_STATUS_RESULT_TEXT = "Status setting finished";
inline constexpr std::string_view USER_ABORTED_TEXT = "User aborted change of device state.";
inline constexpr std::string_view STATE_NOT_ALLOWED_TEXT = "Target device state not allowed or not supported.";
inline constexpr std::string_view MANUALLY_SKIPPED_TEXT = "Manually skipped.";
inline constexpr std::string_view DMS_SYNC_ERROR_TEXT = "Continuing despite DMS sync error:";
inline constexpr std::string_view TIME_SYNC_ERROR_TEXT = "Continuing despite time sync error:";

// A device that keeps failing to erase its legacy storage ends after this
// many attempts with the last error.
inline constexpr int LEGACY_ERASE_ATTEMPTS = 5;
// The pause between the erase-state polls of a legacy storage (default 1 s)
// and the bound of one erase attempt (default 120 s; running out counts as a
// failed attempt), in seconds.
inline constexpr std::string_view LEGACY_ERASE_POLL_SETTING = "VELMORA_LEGACY_ERASE_POLL_S";
inline constexpr std::string_view LEGACY_ERASE_TIMEOUT_SETTING = "VELMORA_LEGACY_ERASE_TIMEOUT_S";

// One entry of the "Device state" list.
struct StatusEntry {
  std::string_view text;
  DeviceStatus status;
};

// The "Device state" list, in its order: Logging, Download ready, Measuring,
// Shipping, Ready, Factory reset.
const std::vector<StatusEntry>& status_lookup();
// The state of a list text ("Download ready"), ignoring letter case, blanks,
// dashes and underscores ("download-ready", "DOWNLOAD_READY"); absent for
// anything else.
std::optional<DeviceStatus> status_from_list_text(std::string_view text);
// The name in capitals, as the success line shows it ("DOWNLOAD_READY").
std::string status_upper_name(DeviceStatus status);

// The question asked before a factory reset (No is the default; destructive).
Question factory_reset_question();
// The question asked before leaving "download ready" for "ready" or
// "measuring" (No is the default; destructive), its title naming the sensor.
Question download_ready_question(const quarnel_firmware_api::DeviceRef& device);

// True for firmware below 0.4.0: the leading dot-separated numbers are
// compared from the left, missing ones count as 0, and whatever follows them
// is ignored ("0.3.12-rc1" is legacy, "0.4.0-rc1" is not). Absent when the
// text starts with no number ("", "v0.3.9"): the generation cannot be told.
std::optional<bool> is_legacy_firmware(std::string_view version);

// The per-device sequence: reads the current state and the firmware version
// (a version that cannot tell the generation fails with ValueError when the
// target is "logging" or "download ready", before any write), asks before
// erasing recorded data ("Manually skipped." unless the answer is yes), sets
// the clock and syncs the DMS settings when logging starts (posting "Synced
// device time." or the refused write, "Synced DMS settings." or the DMS
// error), writes the target state, controls a legacy storage, and posts
// "Device successfully set to 'NAME'". A refusal or server-side failure
// throws DeviceRefusal "Target device state not allowed or not supported.";
// a lost link IOError "Link to the device lost, ..." saying whether the
// state was written; other failures leave unchanged.
void set_status(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                DeviceStatus target, const std::string& dms_token, const Ask& ask, const Notify& notify);

DeviceSequence set_status_sequence(DeviceStatus target, std::string dms_token, Ask ask);

}  // namespace device_gui::ops
