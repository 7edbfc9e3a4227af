/*
 * Builds the Record tab's grid of widgets and turns each button press into a job on the assets'
 * BLE executor through `submit`. The job's result, failure and progress come back to the GUI
 * thread through the assets' `future_then`. "Sensor list" snapshots the selected devices into
 * `devices_`, and every later job works on that snapshot. Each read gets its own cancel signal,
 * kept in `reads_` until that read completes, so cancelling and closing act on reads in the order
 * they were submitted. The stop signal inside `settings_` and the `unsaved_` record are shared
 * with the jobs they are passed to.
 */
#include "firmware_api/device_gui/record_module.hpp"

#include <fmt/format.h>

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>

#include <algorithm>
#include <iostream>

#include "firmware_api/core/error_text.hpp"

namespace quarnel_firmware_api::device_gui {

namespace {

// Every tab button gets the same 4-pixel padding, and Qt's parent-child tree makes `parent` the
// owner of the new widget.
QPushButton* make_button(const char* text, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setStyleSheet(QStringLiteral("padding: 4px;"));
  return button;
}

// std::endl flushes, so each result appears on standard output at once, even when the output goes
// to a pipe.
void print_line(const std::string& text) { std::cout << text << std::endl; }

}  // namespace

RecordFrame::RecordFrame(QWidget* notebook, DeviceGuiAssets& assets, RecordSettings settings)
    : TabFrame(notebook), assets_(assets), settings_(std::move(settings)) {
  // The device settings are always taken from the assets, whatever `settings` held, so only the
  // waits and time-outs of the argument take effect.
  settings_.device_settings = assets_.device_settings;
  // Each job receives a copy of `settings_`, and every copy shares this pointer, so
  // `stop_for_close` reaches every job with one call.
  settings_.stop = std::make_shared<CancelSignal>();
  setObjectName("record_frame");
  auto* grid = new QGridLayout(this);
  for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);

  sensor_list_button_ = make_button("Sensor list", this);
  grid->addWidget(sensor_list_button_, 0, 0, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("Sensor list"), this), 1, 0, 1, 3);
  sensor_list_ = new ListWithScrollbar(this, 10);
  grid->addWidget(sensor_list_, 2, 0, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("Data path:"), this), 3, 0);
  data_path_ = new QLineEdit(this);
  grid->addWidget(data_path_, 3, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("File name:"), this), 4, 0);
  file_name_ = new QLineEdit(this);
  grid->addWidget(file_name_, 4, 1, 1, 2);
  clear_button_ = make_button("Clear storage", this);
  record_button_ = make_button("Start record", this);
  read_button_ = make_button("Stop record and save", this);
  grid->addWidget(clear_button_, 5, 0);
  grid->addWidget(record_button_, 5, 1);
  grid->addWidget(read_button_, 5, 2);
  // The action buttons stay disabled until a "Sensor list" job succeeds, because `devices_` is
  // empty before that.
  set_action_buttons(false);
  progress_bar_ = new QProgressBar(this);
  // A range of 0 to 1000 gives the bar steps of 0.1%, which matches the one decimal printed in
  // `on_progress`.
  progress_bar_->setRange(0, 1000);
  progress_bar_->setValue(0);
  progress_bar_->hide();
  grid->addWidget(progress_bar_, 6, 0, 1, 2);
  cancel_button_ = make_button("Cancel and save", this);
  cancel_button_->hide();
  grid->addWidget(cancel_button_, 6, 2);
  grid->addWidget(new QLabel(QStringLiteral("Status log"), this), 7, 0, 1, 3);
  device_table_ = new DeviceTable(this);
  grid->addWidget(device_table_, 8, 0, 1, 3);
  grid->setRowStretch(8, 1);

  // Connecting with `this` as context runs each handler on the GUI thread and drops the connection
  // when the frame is destroyed.
  connect(sensor_list_button_, &QPushButton::clicked, this, [this] { update_sensor_list_cb(); });
  connect(clear_button_, &QPushButton::clicked, this, [this] { clear_storage_cb(); });
  connect(record_button_, &QPushButton::clicked, this, [this] { start_record_cb(); });
  connect(read_button_, &QPushButton::clicked, this, [this] { read_cb(); });
  connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel_cb(); });
}

template <typename Fn, typename Done, typename... Args>
void RecordFrame::submit(Fn fn, Done done, std::function<void(std::exception_ptr)> failed, Args... args) {
  // The arguments are taken by value, so the job keeps its own copies of the device list, the
  // strings and the shared pointers.
  auto future = executor_submit_fn_with_progress_notifier<RecordUpdate>(assets_.ble_executor(), fn, std::move(args)...);
  assets_.future_then(future, std::move(done), std::move(failed),
                      [this](const RecordUpdate& update) { on_progress(update); });
}

std::string RecordFrame::adapter_port() const {
  // Returns the first listed dongle, or an empty string when none is listed; the jobs receive that
  // empty string.
  return assets_.bled112_adapter_port.empty() ? std::string{} : assets_.bled112_adapter_port.front();
}

void RecordFrame::set_action_buttons(bool enable) {
  clear_button_->setEnabled(enable);
  record_button_->setEnabled(enable);
  read_button_->setEnabled(enable);
}

void RecordFrame::update_sensor_list_cb() {
  // The scan loop runs on the same BLE executor, and a loop that is still running would hold this
  // job back.
  assets_.stop_scanning();
  set_action_buttons(false);
  sensor_list_button_->setCursor(Qt::WaitCursor);
  sensor_list_->clear();
  device_table_->clear_content();
  // Later buttons use this snapshot, even if the scan panel's selection changes afterwards.
  devices_ = assets_.get_selected_devices();
  submit(
      record_sensor_list,
      [this](const std::string& result) {
        print_line(result);
        // The action buttons come back only on success; a failed listing leaves them disabled.
        set_action_buttons(true);
        sensor_list_button_->unsetCursor();
      },
      [this](const std::exception_ptr& error) {
        print_line(error_text(error));
        sensor_list_button_->unsetCursor();
      },
      devices_, adapter_port(), settings_);
}

void RecordFrame::clear_storage_cb() {
  const auto question = QStringLiteral("Erase the recorded data of %1 sensor(s)? Data not saved to a file is lost.")
                            .arg(static_cast<qsizetype>(devices_.size()));
  // "No" is the default, so pressing Enter or closing the box erases nothing.
  if (QMessageBox::question(this, QStringLiteral("Clear storage"), question, QMessageBox::Yes | QMessageBox::No,
                            QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  const auto done = [this](const EraseOutcome& outcome) {
    for (const auto& line : outcome.refused) device_table_->add_message(line.device, line.message);
    print_line(outcome.result);
  };
  // `unsaved_` is passed so that the erase leaves alone the devices whose data a read could not
  // save whole.
  submit(record_clear_storage, done, [](const std::exception_ptr& error) { print_line(error_text(error)); }, devices_,
         unsaved_, adapter_port(), settings_);
}

void RecordFrame::start_record_cb() {
  const auto done = [](const std::string& result) { print_line(result); };
  submit(record_start, done, [](const std::exception_ptr& error) { print_line(error_text(error)); }, devices_,
         adapter_port(), settings_);
}

void RecordFrame::read_cb() {
  progress_bar_->setValue(0);
  progress_bar_->show();
  cancel_button_->show();
  std::vector<std::string> sensors;
  auto chosen = sensor_list_->get_selection();
  // With no row selected, every listed sensor is read; entries that do not hold a string are
  // skipped.
  for (const auto& data : chosen.empty() ? sensor_list_->item_data() : chosen) {
    if (const auto* id = std::any_cast<std::string>(&data)) sensors.push_back(*id);
  }
  auto cancel = std::make_shared<CancelSignal>();
  reads_.push_back(cancel);
  // The bar and the button stay while a read queued behind this one waits.
  const auto end_of_read = [this, cancel](const std::string& text) {
    print_line(text);
    // Removes this read's own signal, whether the read succeeded or failed.
    std::erase(reads_, cancel);
    // The bar and the button hide only when no other read is still queued.
    if (reads_.empty()) {
      progress_bar_->hide();
      cancel_button_->hide();
    }
  };
  submit(
      record_read, end_of_read, [end_of_read](const std::exception_ptr& error) { end_of_read(error_text(error)); },
      devices_, sensors, data_path_->text().toStdString(), file_name_->text().toStdString(), cancel, unsaved_,
      adapter_port(), settings_);
}

void RecordFrame::cancel_cb() {
  // The running read, or the next one when it has just ended and its
  // completion is still on the way.
  for (const auto& read : reads_) {
    // A read whose signal reports finished is skipped, so the cancel reaches the next read still
    // waiting.
    if (!read->finished()) {
      read->set();
      return;
    }
  }
}

void RecordFrame::stop_for_close() {
  // Sets the tab's stop signal and every queued read's cancel, including the reads that have not
  // started.
  settings_.stop->set();
  for (const auto& read : reads_) read->set();
}

bool RecordFrame::cancel_requested() const {
  // Uses the same search as `cancel_cb`: with `reads_` holding a finished A and a cancelled B, the
  // result is true.
  for (const auto& read : reads_) {
    if (!read->finished()) return read->is_set();
  }
  return false;
}

void RecordFrame::_enable_gui(bool enable) {
  sensor_list_button_->setEnabled(enable);
  // Enabling does not bring back the action buttons; only a successful "Sensor list" does.
  if (!enable) set_action_buttons(false);
}

void RecordFrame::on_progress(const RecordUpdate& update) {
  // An id is appended only if no listed entry holds the same string, so repeated ids across
  // updates add no rows.
  if (const auto* ids = std::get_if<SensorIds>(&update)) {
    const auto& known = sensor_list_->item_data();
    for (const auto& id : ids->ids) {
      const bool listed = std::any_of(known.begin(), known.end(), [&](const std::any& data) {
        const auto* text = std::any_cast<std::string>(&data);
        return text && *text == id;
      });
      if (!listed) sensor_list_->append_item(id);
    }
    return;
  }
  const auto& progress = std::get<ProgressUpdate>(update);
  if (const auto* message = std::get_if<DeviceMessage>(&progress)) {
    device_table_->add_message(message->device, message->message);
  } else if (const auto* text = std::get_if<std::string>(&progress)) {
    print_line(*text);
  } else if (const auto* fraction = std::get_if<double>(&progress)) {
    // The bar takes the clamped value but the text prints the raw one: 0.25 gives a bar value of
    // 250 and "Readout Progress 25.0%".
    progress_bar_->setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000));
    print_line(fmt::format("Readout Progress {:4.1f}%", *fraction * 100.0));
  }
}

}  // namespace quarnel_firmware_api::device_gui
