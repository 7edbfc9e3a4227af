// Copying the calibration and permission key from the device management
// server into a sensor without changing its state ("Sync from DMS",
// `velmora-cli sync-dms`). A sensor that holds logged data is refused: its
// recording must keep the calibration it was made with.
//
// Threads: the sequence runs on the BLE worker that holds the client.
#pragma once

#include <string>
#include <string_view>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view SYNC_DMS_TAG = "sync_dms";
inline constexpr std::string_view SYNC_DMS_START_TEXT = "Syncing DMS settings...";
inline constexpr std::string_view SYNC_DMS_RESULT_TEXT = "DMS sync finished";
inline constexpr std::string_view LOGGED_DATA_TEXT = "Cannot sync while device contains logging data.";

// Refuses a sensor holding logged data (ValueError "Cannot sync while device
// contains logging data."), writes the DMS settings (`sync_dms_settings`)
// and posts "Device settings updated. Permission: X". Every failure leaves
// unchanged; nothing already written is undone.
void sync_dms(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
              const std::string& dms_token, const Notify& notify);

DeviceSequence sync_dms_sequence(std::string dms_token);

}  // namespace device_gui::ops
