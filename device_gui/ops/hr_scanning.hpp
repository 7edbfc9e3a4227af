// Heart-rate monitor discovery ("Discover HRM", `velmora-cli hr scan`): the
// sensor scans for monitors around it, first over ANT, then over BLE, and
// the sequence lists what it found.
//
// Firmware generations: ANT and BLE ("/hr/ant/scan", "/hr/ble/scan"), ANT
// only ("/hr/scan"; the sequence says "FW version does not support BLE
// HRMs, only scanning ANT." and skips BLE), or none (the device fails with
// "HR monitors not supported"). A scan is polled every `poll_interval_s`
// (0.5 s; `VELMORA_HR_POLL_S`) until the sensor reports it finished; a
// sensor that keeps scanning beyond `HR_SCAN_LIMIT_S` (60 s, ten times the
// nominal scan; `VELMORA_HR_SCAN_LIMIT_S`) fails with TimeoutError "ANT scan
// did not finish within 60 s" instead of holding the run.
//
// Progress: the scan moves a progress bar that belongs to the caller. Each
// poll advances it by 0.5 / ANT_SCAN_DURATION / 2 (ANT only: / 1) or
// 0.5 / BLE_SCAN_DURATION / 2, and the BLE scan starts by setting it to 0.5.
// The tab hands these to the GUI thread as work items (several devices add
// up on one bar); the command line keeps one bar per device.
//
// Failures of the tool's own machinery (a closed event loop or executor, a
// GUI bridge that no longer takes work: the library's RuntimeError kinds)
// become the line "Error: please restart tool and retry"; the original
// error stays in the log as its cause.
//
// Threads: the sequence runs on the BLE worker that holds the client and
// sleeps there between polls; `ScanProgress` is called on that worker.
#pragma once

#include <functional>
#include <exception>
#include <string>
#include <string_view>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view HR_SCANNING_TAG = "hr_scanning";
inline constexpr std::string_view HR_SCANNING_START_TEXT = "Scan for HRMs from devices...";
inline constexpr std::string_view HR_SCANNING_RESULT_TEXT = "HR scanning finished";
inline constexpr std::string_view HR_NOT_SUPPORTED_TEXT = "HR monitors not supported";
inline constexpr std::string_view ANT_ONLY_SCAN_TEXT = "FW version does not support BLE HRMs, only scanning ANT.";
inline constexpr std::string_view RESTART_TOOL_TEXT = "please restart tool and retry";

// Seconds; they only scale the progress steps.
inline constexpr double ANT_SCAN_DURATION = 5;
inline constexpr double BLE_SCAN_DURATION = 5;
inline constexpr double HR_POLL_INTERVAL_S = 0.5;
inline constexpr std::string_view HR_POLL_SETTING = "VELMORA_HR_POLL_S";
inline constexpr double HR_SCAN_LIMIT_S = 60;
inline constexpr std::string_view HR_SCAN_LIMIT_SETTING = "VELMORA_HR_SCAN_LIMIT_S";

// The caller's progress bar (maximum 1).
struct ScanProgress {
  std::function<void(double step)> advance;  // add `step`
  std::function<void(double value)> set;     // set to `value`
};

// The failure shown when the tool's own machinery fails during discovery.
QFA_DECLARE_ERROR(ToolRuntimeError, public quarnel_firmware_api::RuntimeError);

// The whole discovery on one sensor, posting "ANT scan finished", "BLE scan
// finished", "ANT devices: ...", "BLE devices: ..." and "Discovered HRMs: N
// ANT, M BLE" (ANT only: no BLE lines, "Discovered HRMs: N ANT").
// NotImplementedError "HR monitors not supported" for a sensor without scan
// resources; other failures leave unchanged.
void hr_scanning(quarnel_firmware_api::JsonRestClient& client, const quarnel_firmware_api::DeviceRef& device,
                 const Notify& notify, const ScanProgress& progress, double poll_interval_s = HR_POLL_INTERVAL_S);

// `hr_scanning` with the poll interval of the settings; the tool's own
// run-time failures become ToolRuntimeError "please restart tool and retry"
// (nested on the original).
DeviceSequence hr_scanning_sequence(ScanProgress progress);
// The same with a bar per device: the device's own progress is posted as a
// fraction through `notify` (the command line's per-device bars).
DeviceSequence hr_scanning_sequence_own_bar();

// True for an error of the tool's own machinery (see the top of this file).
bool is_tool_runtime_error(const std::exception_ptr& error);

}  // namespace device_gui::ops
