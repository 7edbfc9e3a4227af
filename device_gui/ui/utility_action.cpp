/*
 * Carries out the shared run of a Utilities operation. `run_utility_action` takes the selected
 * devices, prepares the window, runs the optional input stage, logs the run and submits one job
 * with a progress notifier. The job's result, error and progress come back through `complete` and
 * the host's `_progress_cb`. The helpers keep progress bars on a fixed 0..`PROGRESS_STEPS` scale,
 * mark failed device rows, format address lists for the log, and let a worker ask a yes/no
 * question on the GUI thread.
 */
#include "device_gui/ui/utility_action.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QStyle>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/core/value_text.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

namespace {

// Null entries in the selection are dropped; the others are converted in their original order.
std::vector<std::shared_ptr<ops::NimbaDevice>> as_nimba_devices(const qfa_gui::DeviceList& devices) {
  std::vector<std::shared_ptr<ops::NimbaDevice>> out;
  for (const auto& device : devices) {
    if (device) out.push_back(ops::as_nimba(device));
  }
  return out;
}

// Only null and an object, array or string with no elements count as empty; numbers and booleans
// such as 0 or false never do.
bool is_empty_value(const qfa::Json& value) {
  return value.is_null() || ((value.is_object() || value.is_array() || value.is_string()) && value.empty());
}

// This is the one completion path for success, for `finish_with` and for a failed job. The window
// is enabled again first, then failed rows are marked, then the status line is replaced, not
// appended to.
void complete(UtilityHost& host, const std::string& tag, const ops::RunReport& report, const std::exception_ptr& error) {
  const auto& result = report.text;
  host._assets().enable_devicegui(true);
  // On the error path the report is default-constructed, so no row is marked.
  mark_failed_rows(host._device_table(), report.failed);
  auto logger = qfa::log::root();
  if (error) {
    const auto text = qfa::error_text(error);
    logger->error("{}: {} {}", tag, qfa::error_kind(error), text);
    host._label_update_title()->setText(QString::fromUtf8(PROCESS_FAILED_TEXT.data(), PROCESS_FAILED_TEXT.size()) +
                                        QString::fromStdString(text));
  } else {
    logger->info("{}: {}", tag, result);
    host._label_update_title()->setText(QString::fromStdString(result));
  }
  set_progress_fraction(host._progressbar_update(), 0.0);
}

}  // namespace

// Each address is looked up as a row; an address without a row is skipped. A matching row gets the
// warning icon in column 0 and the failed colour in every column.
void mark_failed_rows(qfa_gui::DeviceTable* table, const std::vector<std::string>& addresses) {
  if (!table) return;
  const auto icon = table->style()->standardIcon(QStyle::SP_MessageBoxWarning);
  for (const auto& address : addresses) {
    auto* item = table->row_item(table->row_of(address));
    if (!item) continue;
    item->setIcon(0, icon);
    for (int column = 0; column < item->columnCount(); ++column) item->setForeground(column, QBrush(FAILED_ROW_COLOR));
  }
}

void set_progress_fraction(QProgressBar* bar, double fraction) {
  if (!bar) return;
  // The range is reset only when it differs, so bars already on the 0..1000 scale keep their
  // range.
  if (bar->maximum() != PROGRESS_STEPS) bar->setRange(0, PROGRESS_STEPS);
  // The fraction is clamped, then rounded to steps: 0.4567 gives 457, 1.5 gives 1000 and -0.2
  // gives 0.
  bar->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * PROGRESS_STEPS)));
}

double progress_fraction(const QProgressBar* bar) {
  // The value is read relative to the bar's own range, so 250 on 0..1000 gives 0.25; a bar whose
  // range is empty or inverted reads 0.
  if (!bar || bar->maximum() <= bar->minimum()) return 0.0;
  return static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
}

std::string address_list_text(const std::vector<std::string>& addresses) {
  std::string text = "[";
  // For example, {"A", "B"} gives "['A', 'B']" and an empty list gives "[]".
  for (std::size_t i = 0; i < addresses.size(); ++i) text += (i ? ", '" : "'") + addresses[i] + "'";
  return text + "]";
}

void run_utility_action(UtilityHost& host, const UtilityAction& action) {
  auto& assets = host._assets();
  // The selection is read once, and the job works on this copy.
  const auto devices = as_nimba_devices(assets.get_selected_devices());
  // Returning here leaves the scan, the table, the window and the log untouched.
  if (devices.empty()) {
    host._label_update_title()->setText(QString::fromUtf8(NO_DEVICE_SELECTED_TEXT.data(),
                                                          NO_DEVICE_SELECTED_TEXT.size()));
    return;
  }
  assets.stop_scanning();
  host._device_table()->clear_content();
  assets.enable_devicegui(false);
  host._label_update_title()->setText(QString::fromStdString(action.start_text));
  set_progress_fraction(host._progressbar_update(), 0.0);

  std::optional<qfa::Json> input;
  if (action.input) {
    auto given = action.input();
    // `finish_with` goes straight to the completion with that text and no failed rows; no log line
    // is written and no job is submitted.
    if (given.finish_with) {
      complete(host, action.tag, {*given.finish_with, {}}, nullptr);
      return;
    }
    input = std::move(given.value);
  }

  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  for (const auto& device : devices) addresses.push_back(device->address());
  if (action.input) {
    // When the input stage gave no value, the log shows "None".
    const auto input_text = input ? qfa::value_text(*input) : std::string("None");
    qfa::log::root()->info("{}: '{}' for {}", action.tag, input_text, address_list_text(addresses));
  } else {
    qfa::log::root()->info("{}: for {}", action.tag, address_list_text(addresses));
  }

  // For example, a dialog that returns {} while `empty_input_cancels` is set counts as cancelled.
  // The job is still submitted so that the completion runs as usual; it only returns "Cancelled by
  // user".
  const bool cancelled =
      action.input && (!input || (action.empty_input_cancels && is_empty_value(*input)));
  ops::DeviceSequence sequence;
  // An action without input gets null JSON, and no sequence is built for a cancelled run.
  if (!cancelled) sequence = action.sequence(input.value_or(qfa::Json(nullptr)));
  auto* pool = &assets.ble_work_executor();
  const auto settings = assets.device_settings;
  // Once the window has gone nobody sees the run: devices not started yet
  // are left alone (the window's teardown waits for the job).
  const ops::StopCheck window_gone = [gui = assets.gui_manager.handle()] { return !gui->is_open(); };
  auto work = [cancelled, devices, pool, settings, sequence = std::move(sequence), result_text = action.result_text,
               tag = action.tag, window_gone,
               before = action.before_devices](qfa::ProgressNotifier<>& notifier) -> ops::RunReport {
    if (cancelled) return {std::string(CANCELLED_BY_USER_TEXT), {}};
    if (before) before();
    // The callback holds a `shared_ptr` to the notifier, so the notifier stays alive as long as
    // any copy of `notify` on the workers.
    const ops::Notify notify = [keep = notifier.shared_from_this()](qfa::ProgressUpdate update) {
      keep->notify(std::move(update));
    };
    return ops::run_utility_job(notify, devices, *pool, settings, sequence, result_text, tag, window_gone);
  };
  // The job itself runs on `ble_executor()`, while the per-device work goes to the
  // `ble_work_executor()` pool captured above.
  auto future = qfa::executor_submit_fn_with_progress_notifier(assets.ble_executor(), std::move(work));
  auto* host_ptr = &host;
  // The three callbacks handle the report, a thrown error and each progress update, in that order
  // of parameters.
  assets.future_then(
      future, [host_ptr, tag = action.tag](const ops::RunReport& report) { complete(*host_ptr, tag, report, nullptr); },
      [host_ptr, tag = action.tag](const std::exception_ptr& error) { complete(*host_ptr, tag, {}, error); },
      [host_ptr](const qfa::ProgressUpdate& update) { host_ptr->_progress_cb(update); });
}

bool ask_in_box(QWidget* parent, const ops::Question& question) {
  // Any answer other than Yes, including closing the box, returns false.
  QMessageBox box(question.destructive ? QMessageBox::Warning : QMessageBox::Question,
                  QString::fromStdString(question.title), QString::fromStdString(question.text),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(question.default_yes ? QMessageBox::Yes : QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

ops::Ask host_ask(UtilityHost& host) {
  // The question may come after the window (and its GUI manager) has gone:
  // the handle then refuses it (GuiManagerError) instead of a dead manager.
  auto gui = host._assets().gui_manager.handle();
  // The `QPointer` becomes null if the parent widget is destroyed, and the box is then shown
  // without a parent.
  QPointer<QWidget> parent = host.dialog_parent();
  return [gui, parent](const ops::Question& question) {
    // The parent is looked at on the GUI thread, where it may have gone.
    return qfa_gui::run_on_gui_thread(gui, [parent, question] { return ask_in_box(parent.data(), question); });
  };
}

}  // namespace device_gui::ui
