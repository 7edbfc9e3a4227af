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
#include <string_view>
#include <vector>

#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/concurrency/executor.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

using Notify = std::function<void(quarnel_firmware_api::ProgressUpdate)>;
using CancelFlag = std::atomic<bool>;

// A yes/no question: the box's title and text, and which answer Return picks.
// A question about one sensor names it in its title (`sensor_title`): with
// several sensors served at once several boxes may be open, and a "Yes" must
// not land on the wrong one. `destructive`: "Yes" erases or resets what
// cannot be had back, so the box looks like a warning.
struct Question {
  std::string title;
  std::string text;
  bool default_yes = false;
  bool destructive = false;
};
using Ask = std::function<bool(const Question&)>;

// "Warning - NAME (ADDRESS)"; "Warning - ADDRESS" for a sensor without a name.
std::string sensor_title(std::string_view title, const quarnel_firmware_api::DeviceRef& device);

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
std::unique_ptr<quarnel_firmware_api::JsonRestClient> device_channel(
    quarnel_firmware_api::BleBlueGigaClient& dongle, const NimbaDevice& device,
    const quarnel_firmware_api::DeviceSettings& settings);

// How a run over several sensors ended, for the line that closes it.
struct RunTally {
  std::size_t devices = 0;
  // Addresses of the sensors whose work did not get done, in device order.
  std::vector<std::string> failed;
  // The user cancelled the run.
  bool cancelled = false;
};

// The closing lines of one kind of run.
struct RunTexts {
  std::string_view done;       // every sensor succeeded
  std::string_view ended;      // some did not: followed by the counts
  std::string_view cancelled;  // empty: the run cannot be cancelled
  std::string_view failed_word = "failed";
};

// The closing line: `done` when every sensor succeeded; else `cancelled`
// or `ended` with the count, "Download finished: 1 of 2 devices failed".
std::string run_result_text(const RunTexts& texts, const RunTally& tally);

// What a job leaves for the window: its closing line and the sensors whose
// rows are to stand out.
struct RunReport {
  std::string text;
  std::vector<std::string> failed;
};

// Takes every result of `results` in order. When one call failed, the calls
// not started yet are cancelled and those already running are waited for
// before the error is raised: a run ends only when no sensor is being
// worked on any more.
template <typename R>
auto all_results_when_ended(quarnel_firmware_api::MapResults<R>& results) {
  try {
    return results.all();
  } catch (...) {
    for (const auto& future : results.futures()) future.wait();
    throw;
  }
}

}  // namespace device_gui::ops
