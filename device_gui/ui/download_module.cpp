/*
 * Runs the Download tab: a job on the BLE executor reads the selected devices' data and saves it
 * into the folder shown in the read-only field. Progress updates come back through future_then
 * into the device table, the status text and a progress bar with a pace estimate. A shared cancel
 * flag is reset before each run and handed to the job, and running_ answers the close question.
 * The tab also counts the files in the upload queue and can resend them as a separate job guarded
 * by retrying_upload_. The folder, the Show data list and the retry button's state carry over
 * between runs.
 */
#include "device_gui/ui/download_module.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device_gui/ops/download.hpp"
#include "device_gui/ops/upload_queue.hpp"
#include "device_gui/ui/plot_view.hpp"
#include "device_gui/ui/tab_progress.hpp"
#include "device_gui/ui/utility_action.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Null entries are dropped; the rest are converted with ops::as_nimba.
std::vector<std::shared_ptr<ops::NimbaDevice>> as_nimba_devices(const qfa_gui::DeviceList& devices) {
  std::vector<std::shared_ptr<ops::NimbaDevice>> out;
  for (const auto& device : devices) {
    if (device) out.push_back(ops::as_nimba(device));
  }
  return out;
}

// "45 s", "3 min 20 s", "2 h 05 min".
std::string duration_text(double seconds) {
  // Negative values count as 0 and rounding comes first: 59.6 gives "1 min 00 s", 7500 gives "2 h
  // 05 min", with hours shown and seconds dropped.
  const auto s = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, (s / 60) % 60);
}

}  // namespace

DownloadFrame::DownloadFrame(QWidget* notebook, MyDeviceGuiAssets& assets, bool history_download)
    : TabFrame(notebook), assets_(assets), history_download_(history_download) {
  setObjectName("download_frame");
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);
  // Row 4, the device table, takes all spare height.
  grid->setRowStretch(4, 1);

  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(new QLabel(QStringLiteral("Save to folder"), this));
  entry_folder_ = new QLineEdit(this);
  entry_folder_->setObjectName("entry_folder");
  entry_folder_->setReadOnly(true);
  entry_folder_->setText(QString::fromStdString(ops::default_savepath().string()));
  folder_row->addWidget(entry_folder_, 1);
  button_browse_ = new QPushButton(QStringLiteral("Browse..."), this);
  connect(button_browse_, &QPushButton::clicked, this, [this] { browse_cb(); });
  folder_row->addWidget(button_browse_);
  grid->addLayout(folder_row, 0, 0);

  auto* button_row = new QHBoxLayout;
  button_download_ = new QPushButton(QStringLiteral("Download"), this);
  button_preview_ = new QPushButton(QStringLiteral("Download Preview"), this);
  button_cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  button_cancel_->hide();
  connect(button_download_, &QPushButton::clicked, this, [this] { download_cb(false); });
  connect(button_preview_, &QPushButton::clicked, this, [this] { download_cb(true); });
  connect(button_cancel_, &QPushButton::clicked, this, [this] { cancel_cb(); });
  button_show_data_ = new QPushButton(QStringLiteral("Show data"), this);
  button_show_data_->setEnabled(false);
  connect(button_show_data_, &QPushButton::clicked, this, [this] { show_data_cb(); });
  button_row->addWidget(button_download_);
  button_row->addWidget(button_cancel_);
  button_row->addWidget(button_preview_);
  button_row->addWidget(button_show_data_);
  button_row->addStretch(1);
  label_pending_uploads_ = new QLabel(this);
  label_pending_uploads_->setObjectName("label_pending_uploads");
  button_retry_upload_ = new QPushButton(QStringLiteral("Retry upload"), this);
  connect(button_retry_upload_, &QPushButton::clicked, this, [this] { retry_upload_cb(); });
  button_row->addWidget(label_pending_uploads_);
  button_row->addWidget(button_retry_upload_);
  grid->addLayout(button_row, 1, 0);

  label_update_title_ = new QLabel(this);
  label_update_title_->setObjectName("label_update_title");
  label_update_title_->setWordWrap(true);
  label_update_title_->setContentsMargins(0, 0, 0, 10);
  grid->addWidget(label_update_title_, 2, 0);
  grid->addWidget(new QLabel(QStringLiteral("Update log"), this), 3, 0);
  device_table_ = new qfa_gui::DeviceTable(this);
  grid->addWidget(device_table_, 4, 0);
  label_progressbar_title_ = new QLabel(this);
  label_progressbar_title_->setObjectName("label_progressbar_title");
  label_progressbar_title_->setContentsMargins(0, 10, 0, 10);
  label_progressbar_title_->hide();
  grid->addWidget(label_progressbar_title_, 5, 0);
  progressbar_update_ = new QProgressBar(this);
  progressbar_update_->setObjectName("progressbar_update");
  set_progress_fraction(progressbar_update_, 0.0);
  progressbar_update_->hide();
  grid->addWidget(progressbar_update_, 6, 0);
  // Shows the upload queue at start, before any download.
  refresh_pending_uploads();
}

void DownloadFrame::refresh_pending_uploads() {
  std::size_t n = 0;
  try {
    // A queue that cannot be read counts as zero files, which hides the label and the retry
    // button.
    n = ops::UploadQueue(ops::UploadQueue::default_list_file()).pending().size();
  } catch (const std::exception& e) {
    qfa::log::root()->warn("download_module: the list of files not uploaded cannot be read: {}", e.what());
  }
  label_pending_uploads_->setText(QString::fromStdString(fmt::format("{} file(s) not uploaded", n)));
  label_pending_uploads_->setVisible(n > 0);
  button_retry_upload_->setVisible(n > 0);
  // The retry button is usable only while the tab is enabled and no retry is running.
  button_retry_upload_->setEnabled(gui_enabled_ && !retrying_upload_);
}

void DownloadFrame::retry_upload_cb() {
  // A second press while a retry runs is ignored, and the button is disabled for the same reason.
  if (retrying_upload_) return;
  retrying_upload_ = true;
  button_retry_upload_->setEnabled(false);
  label_update_title_->setText(QStringLiteral("Uploading the files not uploaded..."));
  // The address and time-outs as a download uses them.
  const auto settings = ops::DownloadSettings::from_environment(save_folder(), history_download_);
  // The settings are copied into the job, and each upload report's text becomes a progress update.
  // The result counts sent files: 3 reports with 2 sent give "Upload finished: 2 of 3 file(s)
  // sent".
  auto work = [settings](qfa::ProgressNotifier<>& notifier) {
    ops::UploadQueue queue(*settings.pending_uploads);
    const auto reports = ops::upload_files(queue, {}, settings.upload_url, settings.upload,
                                           [&notifier](const ops::UploadReport& report) {
                                             notifier.notify(qfa::ProgressUpdate(report.text));
                                           });
    std::size_t sent = 0;
    for (const auto& report : reports) sent += report.sent ? 1 : 0;
    return fmt::format("Upload finished: {} of {} file(s) sent", sent, reports.size());
  };
  auto future = qfa::executor_submit_fn_with_progress_notifier(assets_.ble_executor(), std::move(work));
  auto done = [this](const std::string& text) {
    retrying_upload_ = false;
    append_status(text);
    refresh_pending_uploads();
  };
  // Success and failure share done, so the flag is cleared and the queue recounted either way; a
  // failure shows PROCESS_FAILED_TEXT followed by the error text. Unlike a download, the retry
  // leaves the rest of the GUI enabled.
  assets_.future_then(
      future, done,
      [this, done](const std::exception_ptr& error) {
        done(std::string(PROCESS_FAILED_TEXT) + qfa::error_text(error));
      },
      [this](const qfa::ProgressUpdate& update) { _progress_cb(update); });
}

// The folder is whatever the field shows; only Browse or set_save_folder change it.
std::filesystem::path DownloadFrame::save_folder() const { return entry_folder_->text().toStdString(); }

void DownloadFrame::set_save_folder(const std::filesystem::path& folder) {
  entry_folder_->setText(QString::fromStdString(folder.string()));
}

void DownloadFrame::browse_cb() {
  const auto chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Save to folder"), entry_folder_->text());
  // A cancelled folder dialog returns an empty string and keeps the old folder.
  if (!chosen.isEmpty()) entry_folder_->setText(chosen);
}

// Only sets the flag given to the running job; the GUI changes when the job's result arrives.
void DownloadFrame::cancel_cb() { cancel_->store(true); }

// Non-empty only between the start of a download and its completion.
QString DownloadFrame::close_question() const {
  return running_ ? QString::fromUtf8(DOWNLOAD_CLOSE_QUESTION) : QString();
}

void DownloadFrame::stop_for_close() { cancel_->store(true); }

void DownloadFrame::show_data_cb() {
  QStringList paths;
  for (const auto& file : saved_files_) paths << QString::fromStdString(file.string());
  // Opens viewers for the files of the last completed download; does nothing when it saved none.
  if (!paths.isEmpty()) open_viewer_windows(paths, this);
}

void DownloadFrame::download_cb(bool preview_only) {
  const auto devices = as_nimba_devices(assets_.get_selected_devices());
  // With no device selected only the message changes; nothing is disabled or started.
  if (devices.empty()) {
    label_update_title_->setText(qs(NO_DEVICE_SELECTED_TEXT));
    return;
  }
  // The flag is reset, the previous file list dropped and scanning stopped before the GUI is
  // disabled, so the job starts from a clean state.
  cancel_->store(false);
  saved_files_.clear();
  assets_.stop_scanning();
  assets_.enable_devicegui(false);
  device_table_->clear_content();
  label_update_title_->setText(preview_only ? QStringLiteral("Starting preview data download...")
                                            : QStringLiteral("Starting data download..."));
  show_fraction(0.0);

  const auto folder = save_folder();
  std::error_code ec;
  // The error-code form reports failure instead of throwing, and an existing folder is not an
  // error. A failure goes through complete, which re-enables the GUI.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    complete({}, std::make_exception_ptr(qfa::IOError("Cannot create the folder " + folder.string() + ": " +
                                                      ec.message())));
    return;
  }
  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  for (const auto& device : devices) addresses.push_back(device->address());
  qfa::log::root()->info("download_module: for {}. Only history?: {}", address_list_text(addresses),
                         preview_only ? "Yes" : "No");

  auto settings = ops::DownloadSettings::from_environment(folder, history_download_);
  // The device settings are copied from the assets at start; later changes do not affect this run.
  settings.device = assets_.device_settings;
  auto* pool = &assets_.ble_work_executor();
  auto work = [devices, pool, settings, preview_only, cancel = cancel_](qfa::ProgressNotifier<>& notifier) {
    // The callback holds a shared reference to the notifier, so the notifier stays alive for as
    // long as the callback is held.
    const ops::Notify notify = [keep = notifier.shared_from_this()](qfa::ProgressUpdate update) {
      keep->notify(std::move(update));
    };
    return ops::run_download_job(notify, devices, *pool, settings, preview_only, cancel);
  };
  auto future = qfa::executor_submit_fn_with_progress_notifier(assets_.ble_executor(), std::move(work));
  // Set only once the job is submitted; complete clears it.
  running_ = true;
  assets_.future_then(
      future, [this](const ops::DownloadJobResult& result) { complete(result, nullptr); },
      [this](const std::exception_ptr& error) { complete({}, error); },
      [this](const qfa::ProgressUpdate& update) { _progress_cb(update); });
}

void DownloadFrame::complete(const ops::DownloadJobResult& result, const std::exception_ptr& error) {
  running_ = false;
  // On error the result is empty, so the file list is cleared and no files are offered.
  saved_files_ = result.files;
  assets_.enable_devicegui(true);
  if (error) {
    const auto text = qfa::error_text(error);
    qfa::log::root()->error("download_module: {} {}", qfa::error_kind(error), text);
    label_update_title_->setText(qs(PROCESS_FAILED_TEXT) + QString::fromStdString(text));
  } else {
    label_update_title_->setText(QString::fromStdString(result.text));
  }
  // Failed rows come from the result, so after an error, whose result is empty, none are marked.
  mark_failed_rows(device_table_, result.failed);
  show_fraction(0.0);
  // The flag is reset so that a cancel pressed just as the job ended does not carry over into the
  // next run; the queue is recounted after every run.
  cancel_->store(false);
  refresh_pending_uploads();
}

void DownloadFrame::append_status(const std::string& text) {
  qfa::log::root()->info("download_module: {}", text);
  // Appends a line instead of replacing, so the start text and each message stay visible until the
  // next run sets a new title.
  label_update_title_->setText(label_update_title_->text() + "\n" + QString::fromStdString(text));
}

void DownloadFrame::show_fraction(double fraction) {
  set_progress_fraction(progressbar_update_, fraction);
  // The pace restarts when there is no start yet, when the fraction drops or when it is zero; the
  // label then shows only the title.
  const auto now = std::chrono::steady_clock::now();
  // A fraction below the last one: another read has begun.
  if (!pace_start_ || fraction < last_fraction_ || fraction <= 0.0) {
    pace_start_ = now;
    pace_start_fraction_ = fraction;
    last_fraction_ = fraction;
    label_progressbar_title_->setText(QString::fromStdString(title_base_));
    return;
  }
  last_fraction_ = fraction;
  const double elapsed = std::chrono::duration<double>(now - *pace_start_).count();
  const double done = fraction - pace_start_fraction_;
  // The label keeps its last text during the first second of a read or while nothing has
  // progressed.
  if (elapsed < 1.0 || done <= 0.0) return;
  // Fraction per second; multiplying by 6000 gives percent per minute. From 0.10 to 0.40 in 30 s
  // the rate is 0.01 per second, shown as "60.0 %/min", and 0.6 / 0.01 = 60 s is left, shown as "1
  // min 00 s".
  const double per_second = done / elapsed;
  label_progressbar_title_->setText(QString::fromStdString(
      fmt::format("{} - {:.1f} %/min, {} left", title_base_, per_second * 6000.0,
                  duration_text((1.0 - fraction) / per_second))));
}

void DownloadFrame::_progress_cb(const qfa::ProgressUpdate& update) {
  // Three handlers: status text, the progress fraction and the start of each device's read.
  show_progress_update(update, device_table_,
                       {[this](const std::string& text) { append_status(text); },
                        [this](double fraction) { show_fraction(fraction); },
                        [this](const qfa::DeviceStep& step) {
                          // The pace shown is that of this device's read.
                          title_base_ = fmt::format("Download progress for {} (Device {} / {})", step.device.name,
                                                    step.i, step.n);
                          // Dropping the start makes the next show_fraction begin a new pace for
                          // this device.
                          pace_start_.reset();
                          show_fraction(0.0);
                        }});
}

void DownloadFrame::_enable_gui(bool enable) {
  entry_folder_->setEnabled(enable);
  button_browse_->setEnabled(enable);
  button_download_->setVisible(enable);
  button_preview_->setVisible(enable);
  // While disabled, Cancel takes the place of Download and Preview and the progress title and bar
  // show; enabling reverses this.
  button_cancel_->setVisible(!enable);
  // Show data needs both an enabled tab and saved files.
  button_show_data_->setEnabled(enable && !saved_files_.empty());
  gui_enabled_ = enable;
  button_retry_upload_->setEnabled(enable && !retrying_upload_);
  label_progressbar_title_->setVisible(!enable);
  progressbar_update_->setVisible(!enable);
}

}  // namespace device_gui::ui
