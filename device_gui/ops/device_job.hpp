// The vocabulary every per-device sequence in `device_gui/ops` shares, so
// that the tab, `velmora-cli` and the tests drive the same function:
//
//   std::string do_something(JsonRestClient& client, const NimbaDevice& device,
//                            const Notify& notify, const CancelFlag& cancel, const Ask& ask);
//
// - `Notify` takes the progress update shapes of the tabs (a status text, a
//   fraction 0..1, and the per-device shapes `DeviceStep`, `DeviceMessage`,
//   `DeviceFailure`). The tab forwards them to its `ProgressNotifier`; the
//   command line prints them.
// - `CancelFlag` is set by the GUI thread ("Cancel") or by SIGINT in the
//   command line and read by the workers.
// - `Ask` asks the user a yes/no question and blocks until the answer: the
//   tab shows a modal box on the GUI thread, the command line asks on the
//   terminal (or answers yes for `--yes`).
//
// Threads: a sequence runs on one BLE worker; `Notify` and `Ask` may be
// called from any worker and must be safe for several workers at once (both
// the tab's and the command line's are).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

using Notify = std::function<void(quarnel_firmware_api::ProgressUpdate)>;
using CancelFlag = std::atomic<bool>;

// A yes/no question: the box's title and text, and which answer Return picks.
struct Question {
  std::string title;
  std::string text;
  bool default_yes = false;
};
using Ask = std::function<bool(const Question&)>;

// The device as progress updates name it: its name (the address when it has
// none), its address, and the device object itself.
quarnel_firmware_api::DeviceRef device_ref(const std::shared_ptr<NimbaDevice>& device);

// Shorthands for the per-device shapes.
void notify_message(const Notify& notify, const quarnel_firmware_api::DeviceRef& device, std::string message);
void notify_failure(const Notify& notify, const quarnel_firmware_api::DeviceRef& device, std::string message,
                    std::exception_ptr error);

// The device's REST channel (JSON client) on a borrowed dongle (a client
// owned by a shared pointer, as the BLE work pool's are), with the connection
// settings; not started: enter it with `scoped()`.
std::unique_ptr<quarnel_firmware_api::RestClient> device_channel(quarnel_firmware_api::BleBlueGigaClient& dongle,
                                                                 const NimbaDevice& device,
                                                                 const quarnel_firmware_api::DeviceSettings& settings);

}  // namespace device_gui::ops
