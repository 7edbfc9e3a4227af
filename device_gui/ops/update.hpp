// The firmware update of the selected sensors, as the Update tab and
// `velmora-cli update` run it: per sensor, refuse one that holds recorded
// data, check the battery (asking below 30 %), check the bootloader, resolve
// the target channel (the sensor's current one by default, with the offer to
// move from "nimba" to "solvane"), then have the device management server
// build the image and upload it (firmware_update.hpp).
//
// Lines a sensor's row gets, in order: "Connecting to device 'NAME'", then
// one of "Device is currently logging or contains saved data.", "Device needs
// at least 30% battery for firmware upgrade.", or on to "Current firmware
// version: V", "Upgrading to CHANNEL V" / "Checking for firmware upgrade",
// "Uploading new firmware", and "Firmware uploaded" or "Firmware is up to
// date (V)". A failure posts (device, "Error:", error); a failure of the
// platform underneath (the RuntimeError family: the GUI gone while a question
// waits, a dongle that cannot be borrowed, a broken event loop) posts "Error:
// please restart tool and retry". Upload fractions go out as plain numbers.
//
// Settings (seconds, from the environment, see settings.hpp):
//   VELMORA_DMS_TIMEOUT_S             each DMS request (default 10)
//   VELMORA_DMS_DOWNLOAD_TIMEOUT_S    the image download (default 60)
//   VELMORA_DMS_PROCESSING_TIMEOUT_S  a server job from start to finished (default 300)
//   VELMORA_FW_ERASE_TIMEOUT_S        the sensor's erase of its update area (default 60)
//   VELMORA_FW_REQUEST_TIMEOUT_S      each request to the sensor during the update, the chunk
//                                     writes included (default 3, the device link's own)
//
// Threads: the sequences run on BLE workers (one per dongle, several at
// once); `Notify` and `Ask` must be safe for that. Nothing here touches a
// widget.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/sensor/firmware_update.hpp"

namespace device_gui::ops {

inline constexpr double BATTERY_PERCENT_THRESHOLD = 0.3;
inline constexpr std::string_view UPDATE_COMPLETE_TEXT = "Update complete";
// The job's closing lines when not every sensor was updated.
inline constexpr std::string_view UPDATE_ENDED_TEXT = "Update finished";
inline constexpr std::string_view UPDATE_CANCELLED_TEXT = "Update cancelled";
inline constexpr std::string_view UPDATE_START_TEXT = "Uploading new Firmware to the Devices ...";
inline constexpr std::string_view CHANNEL_ENTRY_DEFAULT = "current";
inline constexpr std::string_view VERSION_ENTRY_DEFAULT = "latest";
inline constexpr std::string_view RESTART_TOOL_TEXT = "Error: please restart tool and retry";

inline constexpr std::string_view DMS_DOWNLOAD_TIMEOUT_SETTING = "VELMORA_DMS_DOWNLOAD_TIMEOUT_S";
inline constexpr std::string_view DMS_PROCESSING_TIMEOUT_SETTING = "VELMORA_DMS_PROCESSING_TIMEOUT_S";
inline constexpr std::string_view FW_ERASE_TIMEOUT_SETTING = "VELMORA_FW_ERASE_TIMEOUT_S";
inline constexpr std::string_view FW_REQUEST_TIMEOUT_SETTING = "VELMORA_FW_REQUEST_TIMEOUT_S";

// What to update to: the channel as typed ("current" or empty: the sensor's
// own) and the version ("" for the newest).
struct UpdateTarget {
  std::string channel{CHANNEL_ENTRY_DEFAULT};
  std::string version;

  // From the tab's entries: the channel as typed; the version without
  // surrounding blanks, empty when it reads "latest".
  static UpdateTarget from_entries(const std::string& channel_text, const std::string& version_text);
};

// Everything a run needs besides the devices.
struct UpdateSettings {
  std::string token;
  std::map<int, std::string> channels;  // channel id -> name, read when the tab is built
  quarnel_firmware_api::DmsApiOptions dms;
  quarnel_firmware_api::FirmwareUploadOptions upload;
  // Of the sensor's REST client.
  double request_timeout_s = quarnel_firmware_api::DEFAULT_REQUEST_TIMEOUT;

  // The DMS API root and the time-outs from the settings. IOError when the
  // DMS address is not configured or not allowed.
  static UpdateSettings from_environment(std::string token, std::map<int, std::string> channels);
};

// Queries the device info, asks the server for an image for `channel` (and
// `version`, with the draft permission) and uploads a returned image. True
// when an image was uploaded, false when up to date.
bool _update_to_target_version(quarnel_firmware_api::FirmwareUpdate& fw_client, const std::string& channel,
                               const std::string& version, bool allow_draft_firmware,
                               quarnel_firmware_api::FirmwareInfoCallback new_firmware_info_cb,
                               quarnel_firmware_api::FirmwareProgressFn progress_fn);

// How one sensor's update ended.
enum class UpdateOutcome {
  NOT_STARTED,  // cancelled before it began
  FAILED,       // a failure was posted
  REFUSED,      // recorded data, or too little battery and no yes
  UPDATED,
  UP_TO_DATE,
};

// The questions, exactly as the user reads them; their titles name the sensor.
Question battery_question(double fraction, const quarnel_firmware_api::DeviceRef& device);
Question channel_question(const quarnel_firmware_api::DeviceRef& device);
// A fraction as a whole percent: 0.25 -> "25%".
std::string whole_percent(double fraction);

inline constexpr std::string_view UPDATE_STOPPED_TEXT = "Update stopped before the firmware upload.";

// The sequence on the sensor's open client (after the connection line).
// Throws for failures of the sensor; ends with REFUSED (after its line) when
// the sensor is refused or the user declines. When `cancel` is set before
// the firmware upload has begun (checked after each question and before the
// server is asked for an image) it ends with NOT_STARTED after
// UPDATE_STOPPED_TEXT; an upload under way runs to its end, the flash
// included, so the sensor keeps a working firmware either way.
UpdateOutcome update_sequence(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                     const Notify& notify, const Ask& ask, const UpdateTarget& target, const UpdateSettings& settings,
                     const CancelFlag* cancel = nullptr);

// One sensor: nothing when `cancel` is set; else the connection line, the
// channel, the sequence (which `cancel` stops before the upload) and every
// failure posted (see the top).
UpdateOutcome run_update_on_client(const ChannelOpener& open, const quarnel_firmware_api::DeviceRef& device,
                          const Notify& notify, const CancelFlag& cancel, const Ask& ask, const UpdateTarget& target,
                          const UpdateSettings& settings);

// The sensor's channel on a borrowed dongle with the connection settings
// and the update's request time-out (not started).
std::unique_ptr<quarnel_firmware_api::JsonRestClient> update_channel(
    quarnel_firmware_api::BleBlueGigaClient& dongle, const NimbaDevice& device,
    const quarnel_firmware_api::DeviceSettings& device_settings, const UpdateSettings& settings);

// The job: announces every sensor (name, i, n), runs `run_update_on_client`
// over BLE for all of them on the pool and waits; "Update complete" when
// every sensor was updated or is up to date, else "Update cancelled" or
// "Update finished" with the count, "Update finished: 1 of 2 devices not
// updated" (`run_result_text`), and the sensors not updated. `cancel` must
// outlive the job.
RunReport run_update_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                         BleWorkExecutor& pool, const quarnel_firmware_api::DeviceSettings& device_settings,
                         const std::shared_ptr<CancelFlag>& cancel, const Ask& ask, const UpdateTarget& target,
                         const UpdateSettings& settings);

}  // namespace device_gui::ops
