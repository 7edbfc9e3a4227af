// The device information read-out ("Get device info", `velmora-cli info`):
// for one sensor, a fixed sequence of reads whose results become one
// human-readable line each (identity, firmware and its channel, battery,
// permission level, storage fill, paired heart-rate monitors, standby,
// algorithm and Moxy modes, wearer settings, calibration and the current
// sensor values), plus the same values as numbers for scripts. Nothing is
// written to the device.
//
// Firmware generations differ in what they offer; the read-out falls back
// where they do: pairing lists of ANT-only firmware ("/hr/pair"), standby
// from "/standby/settings" when "/device/settings" is missing or does not
// say "standby", storage format 0 when "/cbta/data" is missing, and the
// battery estimate from the voltage when the sensor reports no percentage.
// Any other failure (a resource read unconditionally that fails, a missing
// required key, a number outside its table, a bucket count of 0) ends the
// device's read-out with that error; the lines posted before it stay.
//
// Threads: every function runs on the BLE worker that holds the client;
// `notify` is called on that worker.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view DEVICE_INFO_TAG = "device_info";
inline constexpr std::string_view DEVICE_INFO_START_TEXT = "Get device info...";
inline constexpr std::string_view DEVICE_INFO_RESULT_TEXT = "Device info fetched";

// Firmware channel id → channel name, as `dms_channel_list` gives it.
using ChannelMap = std::map<int, std::string>;

// Each storage bucket holds this many seconds of logging data.
inline constexpr double BUCKET_SECONDS = 9.6;

// The current sensor values.
struct CurrentData {
  double t_skin = 0.0;                        // °C
  std::optional<double> t_core;               // °C
  std::optional<quarnel_firmware_api::Json> hf;       // as received
  std::optional<quarnel_firmware_api::Json> quality;  // as received
  std::optional<quarnel_firmware_api::Json> hr;       // "bpm" as received
};

// Reads "/cbta/data" (storage format; 0 when missing) and "/cbta/data/curr"
// and converts: format 0 skin is unsigned milli-degrees arriving as a signed
// 16-bit number, format 1 signed centi-degrees, other formats as received;
// the core value is always unsigned milli-degrees.
CurrentData get_current_data(quarnel_firmware_api::JsonRestClient& client);

// The 20-bit extended ANT id of a monitor: high nibble of the transmission
// type above the 16-bit device number (a negative number has 65536 added).
long long extended_ant_id(long long dev_number, long long tx_type);
// "123456789ABC" and "HRM" → "12:34:56:78:9A:BC(HRM)".
std::string ble_monitor_text(const std::string& addr, const std::string& name);

// Reads the pairing lists and calls `line` with "Paired ANT HRMs: ..." and,
// unless the firmware pairs ANT monitors only, "Paired BLE HRMs: ...".
// Request errors leave unchanged. With `report`, also stores the lists in it
// ("paired_ant_hrms": ids, "paired_ble_hrms": [{"addr" with colons, "name"}]
// or null).
void paired_hr_monitors(quarnel_firmware_api::JsonRestClient& client, const std::function<void(const std::string&)>& line,
                        quarnel_firmware_api::Json* report = nullptr);

// The whole read-out of one device: posts each line as (device, line) and
// returns the values as a JSON object for scripts (numbers where the line
// shows a number; null where the device does not support an item).
quarnel_firmware_api::Json device_info(quarnel_firmware_api::JsonRestClient& client,
                                       const quarnel_firmware_api::DeviceRef& device, const ChannelMap& channels,
                                       const Notify& notify);

// `device_info` as a utility action's per-device sequence; `on_report`, when
// given, receives each device's values (on the worker).
DeviceSequence device_info_sequence(
    ChannelMap channels,
    std::function<void(const quarnel_firmware_api::DeviceRef&, quarnel_firmware_api::Json)> on_report = {});

}  // namespace device_gui::ops
