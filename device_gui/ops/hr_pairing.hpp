// Heart-rate monitor pairing ("Pair HRM", `velmora-cli hr pair`): replaces
// a sensor's lists of paired monitors with the ones the user entered (see
// hr_monitors.hpp for the input). An empty input clears the lists.
//
// Firmware generations: ANT and BLE ("/hr/ant/pair", "/hr/ble/pair", each
// with "/clear"), ANT only ("/hr/pair"; the sequence says "FW version does
// not support BLE HRMs, only pairing ANT." and drops the BLE entries without
// a word), and among those, firmware without "/hr/pair/clear", whose list is
// emptied by removing its first entry as many times as it holds entries.
// Pairing commands are spaced by `spacing_s` (0.1 s; `VELMORA_HR_PAIR_SPACING_S`).
//
// Failures leave unchanged; what was done stays done (a cleared list stays
// cleared).
//
// Threads: the sequence runs on the BLE worker that holds the client and
// sleeps there between commands.
#pragma once

#include <string>
#include <string_view>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/hr_monitors.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view HR_PAIRING_TAG = "hr_pairing";
inline constexpr std::string_view HR_PAIRING_START_TEXT = "Pair HRMs with devices...";
inline constexpr std::string_view HR_PAIRING_RESULT_TEXT = "HR pairing finished";
inline constexpr std::string_view ANT_ONLY_PAIRING_TEXT = "FW version does not support BLE HRMs, only pairing ANT.";
inline constexpr std::string_view HRMS_PAIRED_TEXT = "HRMs successfully paired.";
inline constexpr double HR_PAIR_SPACING_S = 0.1;
inline constexpr std::string_view HR_PAIR_SPACING_SETTING = "VELMORA_HR_PAIR_SPACING_S";

// The per-device sequence: clears the lists, pairs every ANT id and (unless
// the firmware is ANT-only) every BLE monitor in input order, and posts
// "HRMs successfully paired.".
void hr_pairing(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                const PairingInput& input, const Notify& notify, double spacing_s = HR_PAIR_SPACING_S);

// `hr_pairing` with the spacing of the settings.
DeviceSequence hr_pairing_sequence(PairingInput input);

}  // namespace device_gui::ops
