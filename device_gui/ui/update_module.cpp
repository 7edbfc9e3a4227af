/*
 * Runs the Update tab. Construction reads the firmware channel list from the server and shows
 * either the controls or the failure with "Retry". "Update devices" turns the selection into Nimba
 * devices and submits `ops::run_update_job` to the BLE executor with a fresh cancel flag. Its
 * progress, result and failure come back through `future_then` to `_progress_cb` and `complete`,
 * each guarded by a QPointer. `gui_ask` lets workers block on yes/no boxes shown on the GUI
 * thread. `running_` and `cancel_` are the state a run shares with the close guard.
 */
#include "device_gui/ui/update_module.hpp"

#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include <future>
#include <utility>
#include <vector>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/update.hpp"
#include "device_gui/ui/tab_progress.hpp"
#include "device_gui/ui/utility_action.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

namespace {

// Builds the string from pointer and length, because a string_view need not end in a null
// character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Null entries are skipped. A device that already is a NimbaDevice is kept as the same object; any
// other is wrapped in a new NimbaDevice. The output order follows the selection.
std::vector<std::shared_ptr<ops::NimbaDevice>> as_nimba_devices(const qfa_gui::DeviceList& devices) {
  std::vector<std::shared_ptr<ops::NimbaDevice>> out;
  for (const auto& device : devices) {
    if (!device) continue;
    if (auto nimba = std::dynamic_pointer_cast<ops::NimbaDevice>(device)) {
      out.push_back(std::move(nimba));
    } else {
      out.push_back(std::make_shared<ops::NimbaDevice>(device));
    }
  }
  return out;
}

// Any std::exception from the server call is rethrown as an IOError. The IOError text names this
// step and keeps the original kind and message, and that is the text the tab shows.
std::map<int, std::string> read_channels(const std::string& token) {
  try {
    return ops::dms_channel_list(token);
  } catch (const std::exception& e) {
    throw qfa::IOError("Cannot read the firmware channels from the device management server: " +
                       std::string(qfa::exception_kind(e)) + ": " + e.what());
  }
}

}  // namespace

ops::Ask gui_ask(const std::shared_ptr<qfa_gui::GuiHandle>& gui, QWidget* parent) {
  // QPointer becomes null if the parent is deleted before a question is shown. The box then opens
  // without a parent rather than on a freed widget.
  QPointer<QWidget> owner = parent;
  return [gui, owner](const ops::Question& question) {
    // The promise is shared by the queued task and both signal handlers, which run later on the
    // GUI thread while this worker waits on its future.
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    const auto title = QString::fromStdString(question.title);
    const auto text = QString::fromStdString(question.text);
    const auto preset = question.default_yes ? QMessageBox::Yes : QMessageBox::No;
    // A box of its own that does not block the GUI thread: several questions
    // may be open at once and each answer goes to the worker that asked.
    gui->enqueue([answer, owner, title, text, preset] {
      // WA_DeleteOnClose frees the box once it closes. show() returns at once, so the GUI thread
      // keeps running despite the application modality.
      auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner.data());
      box->setDefaultButton(preset);
      box->setWindowModality(Qt::ApplicationModal);
      box->setAttribute(Qt::WA_DeleteOnClose);
      // `answered` makes the promise get set only once. Both handlers may fire for one box, and a
      // second `set_value` would throw.
      auto answered = std::make_shared<bool>(false);
      QObject::connect(box, &QMessageBox::finished, box, [answer, answered, box](int) {
        if (*answered) return;
        *answered = true;
        // Gives true only when Yes was the clicked button. No, Escape or closing the box gives
        // false.
        answer->set_value(box->clickedButton() == box->button(QMessageBox::Yes));
      });
      // This handler has no context object, so it still runs while the box is being destroyed. A
      // box destroyed without finishing answers No, and the worker does not wait forever.
      QObject::connect(box, &QObject::destroyed, [answer, answered] {
        if (*answered) return;
        *answered = true;
        answer->set_value(false);
      });
      box->show();
    });
    try {
      // Blocks this worker until the box is answered. A future_error means the promise was
      // destroyed without a value, which happens when the queued task is discarded without
      // running.
      return result.get();
    } catch (const std::future_error&) {
      // The manager dropped the item: the window is gone.
      throw qfa::RuntimeError("No answer from the GUI thread");
    }
  };
}

// Builds two panes in one layout, `unavailable_` and `controls_`; load_channels shows one and
// hides the other. Cancel shares Update's grid cell, and `_enable_gui` picks which one is visible.
UpdateFrame::UpdateFrame(QWidget* notebook, MyDeviceGuiAssets& assets, std::string dms_token)
    : TabFrame(notebook), assets_(assets), dms_token_(std::move(dms_token)) {
  setObjectName("update_frame");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  unavailable_ = new QWidget(this);
  unavailable_->setObjectName("update_unavailable");
  auto* unavailable_layout = new QVBoxLayout(unavailable_);
  label_unavailable_ = new QLabel(unavailable_);
  label_unavailable_->setObjectName("label_unavailable");
  label_unavailable_->setWordWrap(true);
  label_unavailable_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  button_retry_ = new QPushButton(QStringLiteral("Retry"), unavailable_);
  button_retry_->setObjectName("button_retry");
  connect(button_retry_, &QPushButton::clicked, this, [this] { retry_cb(); });
  unavailable_layout->addWidget(label_unavailable_);
  unavailable_layout->addWidget(button_retry_, 0, Qt::AlignLeft);
  unavailable_layout->addStretch(1);
  controls_ = new QWidget(this);
  controls_->setObjectName("update_controls");
  outer->addWidget(unavailable_);
  outer->addWidget(controls_, 1);

  auto* grid = new QGridLayout(controls_);
  grid->setColumnStretch(0, 1);
  // Row 5, the device table, takes the spare height; row 4 stays empty.
  grid->setRowStretch(5, 1);

  auto* entries = new QGridLayout;
  entry_channel_ = new qfa_gui::Entry(this, "FW channel");
  entry_channel_->setObjectName("entry_channel");
  entry_channel_->set_input(std::string(ops::CHANNEL_ENTRY_DEFAULT));
  entry_version_ = new qfa_gui::Entry(this, "FW version");
  entry_version_->setObjectName("entry_version");
  entry_version_->set_input(std::string(ops::VERSION_ENTRY_DEFAULT));
  entries->addWidget(entry_channel_, 0, 0);
  entries->addWidget(entry_version_, 1, 0);
  grid->addLayout(entries, 0, 0);

  auto* buttons = new QGridLayout;
  buttons->setContentsMargins(0, 5, 0, 5);
  button_update_ = new QPushButton(QStringLiteral("Update devices"), this);
  button_update_->setObjectName("button_update");
  connect(button_update_, &QPushButton::clicked, this, [this] { update_devices_cb(); });
  button_cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  button_cancel_->setObjectName("button_cancel");
  connect(button_cancel_, &QPushButton::clicked, this, [this] { cancel_cb(); });
  button_cancel_->hide();
  buttons->addWidget(button_update_, 0, 0);
  buttons->addWidget(button_cancel_, 0, 0);
  grid->addLayout(buttons, 1, 0, Qt::AlignLeft);

  label_update_title_ = new QLabel(this);
  label_update_title_->setObjectName("label_update_title");
  label_update_title_->setWordWrap(true);
  label_update_title_->setContentsMargins(0, 0, 0, 10);
  grid->addWidget(label_update_title_, 2, 0);
  grid->addWidget(new QLabel(QStringLiteral("Update log"), this), 3, 0);
  device_table_ = new qfa_gui::DeviceTable(this);
  device_table_->setObjectName("device_table");
  grid->addWidget(device_table_, 5, 0);
  label_progressbar_title_ = new QLabel(this);
  label_progressbar_title_->setObjectName("label_progressbar_title");
  label_progressbar_title_->setContentsMargins(0, 10, 0, 10);
  label_progressbar_title_->hide();
  grid->addWidget(label_progressbar_title_, 6, 0);
  progressbar_update_ = new QProgressBar(this);
  progressbar_update_->setObjectName("progressbar_update");
  set_progress_fraction(progressbar_update_, 0.0);
  progressbar_update_->hide();
  grid->addWidget(progressbar_update_, 7, 0);

  // Blocks the constructor for one server round trip. On failure the tab is still built, with the
  // failure pane shown.
  load_channels();
}

// Returns whether the list was read. On failure `channels_` is emptied and `channels_read_`
// cleared, so `update_devices_cb` refuses to start.
bool UpdateFrame::load_channels() {
  try {
    channels_ = read_channels(dms_token_);
  } catch (const std::exception& e) {
    // The rest of the window works without the server (downloads in the
    // field): only this tab waits for it.
    const std::string kind(qfa::exception_kind(e));
    qfa::log::log_error(qfa::log::root(), spdlog::level::err, "update_module: " + kind + " " + e.what(),
                        std::current_exception(), qfa::log::is_debug());
    channels_.clear();
    channels_read_ = false;
    label_unavailable_->setText(QString::fromStdString(qfa::exception_to_oneliner(e)));
    controls_->hide();
    unavailable_->show();
    return false;
  }
  channels_read_ = true;
  label_unavailable_->clear();
  unavailable_->hide();
  controls_->show();
  return true;
}

void UpdateFrame::retry_cb() {
  // load_channels blocks the GUI thread, so the busy cursor is set on the button before the call
  // and removed after it.
  button_retry_->setCursor(Qt::BusyCursor);
  load_channels();
  button_retry_->unsetCursor();
}

// With false, Cancel replaces Update, the progress title and bar appear, and Retry and both
// entries are disabled. True reverses all of this.
void UpdateFrame::_enable_gui(bool enable) {
  button_retry_->setEnabled(enable);
  button_update_->setVisible(enable);
  button_cancel_->setVisible(!enable);
  label_progressbar_title_->setVisible(!enable);
  progressbar_update_->setVisible(!enable);
  const auto state = enable ? qfa_gui::FieldState::normal : qfa_gui::FieldState::disabled;
  entry_channel_->set_state(state);
  entry_version_->set_state(state);
}

// Only sets the shared flag; the running job reads it and decides where to stop.
void UpdateFrame::cancel_cb() { cancel_->store(true); }

QString UpdateFrame::close_question() const {
  // Gives an empty string when no run is active.
  return running_ ? QString::fromUtf8(UPDATE_CLOSE_QUESTION) : QString();
}

void UpdateFrame::stop_for_close() { cancel_->store(true); }

void UpdateFrame::append_status(const QString& line) {
  const auto current = label_update_title_->text();
  // Appends on a new line, so the status texts of one run pile up. A new run starts the label
  // again with setText.
  label_update_title_->setText(current.isEmpty() ? line : current + "\n" + line);
}

void UpdateFrame::update_devices_cb() {
  // The button is hidden without a channel list. This guard also stops a direct call from starting
  // a run.
  if (!channels_read_) return;
  const auto devices = as_nimba_devices(assets_.get_selected_devices());
  if (devices.empty()) {
    label_update_title_->setText(qs(NO_DEVICE_SELECTED_TEXT));
    return;
  }
  // A fresh flag per run: a job still draining from an earlier run keeps its own.
  cancel_ = std::make_shared<ops::CancelFlag>(false);
  assets_.stop_scanning();
  button_update_->setCursor(Qt::BusyCursor);
  assets_.enable_devicegui(false);
  device_table_->clear_content();
  label_update_title_->setText(qs(ops::UPDATE_START_TEXT));
  set_progress_fraction(progressbar_update_, 0.0);

  // The target is read from the entries once, at the start. The entries are disabled during the
  // run.
  const auto target = ops::UpdateTarget::from_entries(entry_channel_->input(), entry_version_->input());
  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  for (const auto& device : devices) addresses.push_back(device->address());
  qfa::log::root()->info("update_module: channel '{}' for {}", target.channel, address_list_text(addresses));

  // The pool is captured by raw pointer, so `assets_` must outlive the job. Everything else is
  // copied into the lambda, channels and token included, so the job never reads the tab's members.
  auto* pool = &assets_.ble_work_executor();
  const auto device_settings = assets_.device_settings;
  auto work =
      [devices, pool, device_settings, cancel = cancel_, target, token = dms_token_, channels = channels_,
       ask = gui_ask(assets_.gui_manager.handle(), window())](qfa::ProgressNotifier<>& notifier) -> ops::RunReport {
    // Each copy of `notify` keeps the notifier alive through shared_from_this for as long as the
    // job holds it.
    const ops::Notify notify = [keep = notifier.shared_from_this()](qfa::ProgressUpdate update) {
      keep->notify(std::move(update));
    };
    // The settings are built on the job thread, from the environment plus the token and channel
    // list captured at submit.
    const auto settings = ops::UpdateSettings::from_environment(token, channels);
    return ops::run_update_job(notify, devices, *pool, device_settings, cancel, ask, target, settings);
  };
  // `running_` is set only after the submit, so `close_question` asks only once a job exists.
  auto future = qfa::executor_submit_fn_with_progress_notifier(assets_.ble_executor(), std::move(work));
  running_ = true;
  // Each callback does nothing if the tab has been destroyed before the job reports back.
  QPointer<UpdateFrame> self = this;
  assets_.future_then(
      future,
      [self](const ops::RunReport& result) {
        if (self) self->complete(result, nullptr);
      },
      [self](const std::exception_ptr& error) {
        // On failure the report is empty, so mark_failed_rows gets no failed devices and only the
        // error text is shown.
        if (self) self->complete({}, error);
      },
      [self](const qfa::ProgressUpdate& update) {
        if (self) self->_progress_cb(update);
      });
}

// Runs once per run, on the result or on the exception. It clears `running_` and re-enables the
// window before showing the outcome.
void UpdateFrame::complete(const ops::RunReport& result, const std::exception_ptr& error) {
  running_ = false;
  assets_.enable_devicegui(true);
  button_update_->unsetCursor();
  mark_failed_rows(device_table_, result.failed);
  if (error) {
    const auto text = qfa::error_text(error);
    qfa::log::root()->error("update_module: {} {}", qfa::error_kind(error), text);
    // On failure the label shows PROCESS_FAILED_TEXT followed by the error text. On success the
    // report's text replaces the status lines that piled up.
    label_update_title_->setText(qs(PROCESS_FAILED_TEXT) + QString::fromStdString(text));
  } else {
    label_update_title_->setText(QString::fromStdString(result.text));
  }
  set_progress_fraction(progressbar_update_, 0.0);
  // Clears the flag of the run that just ended; the next run gets a new flag anyway.
  cancel_->store(false);
}

// Status lines are logged and appended. Each device step resets the bar and titles it, for example
// "Firmware update progress for S1 (Device 1 / 3)".
void UpdateFrame::_progress_cb(const qfa::ProgressUpdate& update) {
  show_progress_update(update, device_table_,
                       {[this](const std::string& text) {
                          qfa::log::root()->info("update_module: {}", text);
                          append_status(QString::fromStdString(text));
                        },
                        [this](double fraction) { set_progress_fraction(progressbar_update_, fraction); },
                        [this](const qfa::DeviceStep& step) {
                          show_device_step(progressbar_update_, label_progressbar_title_,
                                           QStringLiteral("Firmware update progress for %1 (Device %2 / %3)"), step);
                        }});
}

}  // namespace device_gui::ui
