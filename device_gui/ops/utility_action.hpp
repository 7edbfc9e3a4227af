// The device side of the utility actions (device info, set state, DMS sync
// and the settings and heart-rate operations): the part that the Utilities
// tab and velmora-cli run alike.
//
// A utility action's per-device sequence is a `DeviceSequence`: it gets the
// device's open JSON REST client and posts its result lines as (device,
// line). `run_utility_on_device` wraps it for one device: it announces the
// connection, opens the device channel on the borrowed dongle, runs the
// sequence and closes the channel, and catches every failure of that device
// so that the others go on. `run_utility_job` is the job-thread part of the
// tab: it announces every device, fans the devices out over the BLE work pool
// and waits for all of them.
//
// Failure shapes posted for a device:
// - (device, "Error:", error) for any failure of the device (connection,
//   request error, missing key, value outside its table);
// - (device, text) for a `DeviceRefusal`: a sequence that ends with a line of
//   its own (e.g. a state change the device refuses) throws one.
// Failures of the pool itself (no dongle can be borrowed any more) are not
// the device's: they leave `run_utility_job` and end the whole run, once the
// devices already being worked on have ended their sequences.
//
// Threads: `run_utility_on_device` runs on a BLE worker, `run_utility_job`
// on the job thread; `Notify` is called from the workers (it must be safe
// for several at once). Nothing here touches a widget.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/nimba.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

// Runs on a BLE worker inside the device channel; throws to fail the device.
using DeviceSequence = std::function<void(quarnel_firmware_api::JsonRestClient& client,
                                          const quarnel_firmware_api::DeviceRef& device, const Notify& notify)>;

// A device's sequence ended with a line of its own (the error's text) instead
// of an "Error:" line; it still counts as the device failing.
QFA_DECLARE_ERROR(DeviceRefusal, public quarnel_firmware_api::RuntimeError);

inline constexpr std::string_view ERROR_MESSAGE = "Error:";

// "Connecting to device 'NAME'".
std::string connecting_line(const quarnel_firmware_api::DeviceRef& device);

// Opens a device's REST channel (not started); `run_utility_on_client`
// enters and leaves it.
using ChannelOpener = std::function<std::unique_ptr<quarnel_firmware_api::JsonRestClient>()>;

// One device: posts "Connecting to device 'NAME'", opens the channel, runs
// `sequence` and closes the channel (also on failure). Catches and posts
// every failure of the device (see the top of this file). True when the
// sequence ran to its end.
bool run_utility_on_client(const ChannelOpener& open, const quarnel_firmware_api::DeviceRef& device,
                           const Notify& notify, const DeviceSequence& sequence);

// The same over BLE: the channel is `device_channel` on the borrowed dongle
// with the connection settings.
bool run_utility_on_device(quarnel_firmware_api::BleBlueGigaClient& dongle, const std::shared_ptr<NimbaDevice>& device,
                           const quarnel_firmware_api::DeviceSettings& settings, const Notify& notify,
                           const DeviceSequence& sequence);

// True once the run is to stop: devices whose turn comes later are not
// touched. Called from the BLE workers.
using StopCheck = std::function<bool()>;

// The job: posts (device, i, n) for every device in order (i from 1), then
// runs `run_utility_on_device` for every device on `pool` (as many at once
// as it has workers) and waits for all of them. Returns `result_text` when
// every device ran its sequence to the end, else `result_text` with the
// count of failed devices (`run_result_text`), and the failed addresses.
// `call_name` names the per-device call in the pool's log line. A device
// whose turn comes after `stopped` holds is left alone (no connection), and
// the closing line is then `STOPPED_BEFORE_EVERY_DEVICE` (with the count of
// failed devices, if any).
inline constexpr std::string_view STOPPED_BEFORE_EVERY_DEVICE = "Stopped before every device was started";
RunReport run_utility_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                            BleWorkExecutor& pool, const quarnel_firmware_api::DeviceSettings& settings,
                            const DeviceSequence& sequence, const std::string& result_text,
                            const std::string& call_name, const StopCheck& stopped = {});

}  // namespace device_gui::ops
