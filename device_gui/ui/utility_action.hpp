// The tab side of the utility actions: the run that every operation of the
// Utilities tab shares, written once. An operation is described by a
// `UtilityAction` (tag, start text, optional input stage, result text and
// per-device sequence) and started from its button handler with
// `run_utility_action(host, action)`; the host is the tab (`UtilityHost`).
//
// A run (GUI thread unless said otherwise):
//  1. No selected device: the status line becomes "No device(s) selected";
//     nothing else happens (nothing cleared, nothing logged).
//  2. The scan is stopped, the device table cleared, the whole window
//     disabled, the status line set to the start text, the progress bar to 0.
//  3. `input`, when the action has one, runs now (a modal dialog, or a
//     question): its value is handed to the job; no value means the user
//     cancelled (the job returns "Cancelled by user" without touching a
//     device); `finish_with` ends the run at once through the completion
//     with that result text, no job at all.
//  4. The info line "<tag>: for [addresses]" (with input: "<tag>: '<input>'
//     for [addresses]") is logged and one job is submitted to the job thread
//     with a progress notifier; its updates and its end reach the host's
//     `_progress_cb` and the completion on the GUI thread, in order.
//  5. Job thread: every device is announced as (device, i, n), then the
//     per-device sequence runs for all of them on the BLE work pool
//     (`ops::run_utility_job`: per-device failures are posted and caught).
//  6. Completion: the window is enabled again; the status line shows the
//     result text (with the count of failed devices when some failed, whose
//     rows then stand out), or "Process failed: " and the error text when
//     the job itself failed (no dongle to borrow any more); the progress bar
//     goes back to 0. Logged as "<tag>: <result>" or, at error level,
//     "<tag>: <Kind> <text>".
//
// Adding an operation (the Utilities II operations do this): write its
// per-device sequence in device_gui/ops as a `DeviceSequence`, then build a
// `UtilityAction` whose `sequence` makes it from the input, give it an
// `input` when it shows a dialog (run the dialog modally inside it and return
// its map, or no value on Cancel; set `empty_input_cancels` when an empty map
// means nothing to do), and call `run_utility_action` from the button
// handler. Questions asked from a worker go through `host_ask(host)`.
//
// Threads: `run_utility_action` and the host on the GUI thread only; the
// sequence runs on the BLE workers. Ownership: the action is copied into the
// run; the host must outlive the run (the tab lives as long as the window,
// whose destruction waits for the job thread).
#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"

class QLabel;
class QProgressBar;

namespace device_gui::ui {

inline constexpr std::string_view NO_DEVICE_SELECTED_TEXT = "No device(s) selected";
inline constexpr std::string_view CANCELLED_BY_USER_TEXT = "Cancelled by user";
inline constexpr std::string_view PROCESS_FAILED_TEXT = "Process failed: ";

// The text colour of a device row whose work failed (it also gets the
// warning icon), so that a failure shows without unfolding the row.
inline const QColor FAILED_ROW_COLOR{0xb0, 0x00, 0x20};
// Makes the rows of these devices stand out as failed (GUI thread).
void mark_failed_rows(quarnel_firmware_api::device_gui::DeviceTable* table, const std::vector<std::string>& addresses);

// The progress bars of the utility actions run from 0 to 1 in this many steps.
inline constexpr int PROGRESS_STEPS = 1000;
// Sets a 0..1 progress bar.
void set_progress_fraction(QProgressBar* bar, double fraction);
// The value of a 0..1 progress bar.
double progress_fraction(const QProgressBar* bar);

// What a utility action uses of the tab that hosts it (GUI thread).
class UtilityHost {
 public:
  virtual ~UtilityHost() = default;
  virtual MyDeviceGuiAssets& _assets() = 0;
  virtual QLabel* _label_update_title() = 0;
  virtual QProgressBar* _progressbar_update() = 0;
  virtual quarnel_firmware_api::device_gui::DeviceTable* _device_table() = 0;
  virtual quarnel_firmware_api::device_gui::ComboBox* _combobox_dev_status() = 0;
  // Handles every progress update of a run (GUI thread).
  virtual void _progress_cb(const quarnel_firmware_api::ProgressUpdate& update) = 0;
  virtual const std::string& _dms_token() const = 0;
  // The parent of dialogs and question boxes.
  virtual QWidget* dialog_parent() = 0;
};

// What an input stage gives.
struct ActionInput {
  // Handed to the job; absent: the user cancelled.
  std::optional<quarnel_firmware_api::Json> value;
  // Ends the run at once with this result text (no job, no device).
  std::optional<std::string> finish_with;
};

struct UtilityAction {
  std::string tag;
  std::string start_text;
  std::string result_text;
  // Null for an action without input. Runs after the common start.
  std::function<ActionInput()> input;
  // An empty object, array or text from `input` counts as cancelled too.
  bool empty_input_cancels = false;
  // The per-device sequence for the input (null JSON without input).
  std::function<ops::DeviceSequence(const quarnel_firmware_api::Json& input)> sequence;
  // Null, or work of the run that needs no device (a server's answer the
  // sequences read): done on the job thread before any device is connected,
  // so no sensor's link waits open for it.
  std::function<void()> before_devices;
};

// One run of `action` (see the top of this file). GUI thread.
void run_utility_action(UtilityHost& host, const UtilityAction& action);

// Asks `question` in a modal yes/no box (GUI thread): a warning box for a
// destructive question, the default button as the question says. True for Yes.
bool ask_in_box(QWidget* parent, const ops::Question& question);

// An `ops::Ask` that shows the question in a modal yes/no box on the GUI
// thread (`ask_in_box`) and blocks the calling worker until the answer.
ops::Ask host_ask(UtilityHost& host);

// "['C6:55:44:33:AB:CD', 'D2:...']": the addresses as the log lines list them.
std::string address_list_text(const std::vector<std::string>& addresses);

}  // namespace device_gui::ui
