// The Download tab (`DownloadFrame`): reads the recorded data of the
// selected sensors into CSV files in the chosen folder (and uploads them)
// through `ops::run_download_job`, and shows its progress.
//
// Widgets, top to bottom: "Save to folder" with a read-only folder field and
// "Browse..."; "Download" and "Download Preview" ("Cancel" in their place
// while any tab works) and "Show data", enabled once a run has saved files,
// which opens them in the data viewer; the status label; "Update log" and the device table
// with every device's lines; the progress title and bar (shown only while
// work runs). While files a download saved are waiting for their upload
// (upload_queue.hpp), the button row ends with "N file(s) not uploaded" and
// "Retry upload", which sends them again on the job thread and adds a line
// per file to the status label. The progress title names the device being read and adds the
// measured pace of the read and the time it still needs.
//
// Threads: GUI thread only; the job runs on the job thread and the BLE
// workers, and reaches the tab through the GUI manager. The cancel flag is
// the one thing the workers share with the tab (an atomic).
//
// Ownership: a child of the notebook.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/common.hpp"

namespace device_gui::ui {

inline constexpr const char* DOWNLOAD_TAB_LABEL = "Download";
inline constexpr const char* DOWNLOAD_CLOSE_QUESTION = "A download is running. Stop after the current step and close?";

class DownloadFrame : public quarnel_firmware_api::device_gui::TabFrame, public CloseGuard {
  Q_OBJECT
 public:
  DownloadFrame(QWidget* notebook, MyDeviceGuiAssets& assets, bool history_download);

  void _enable_gui(bool enable) override;

  // Starts a download of the selected devices ("Download" / "Download Preview").
  void download_cb(bool preview_only);
  // "Cancel": running reads stop after their current bucket.
  void cancel_cb();
  void browse_cb();
  // "Show data": opens the files the last run saved in the data viewer.
  void show_data_cb();
  // "Retry upload": sends the files not uploaded again.
  void retry_upload_cb();
  // Reads the list of files not uploaded again and shows its count.
  void refresh_pending_uploads();

  // The folder the files go to.
  std::filesystem::path save_folder() const;
  void set_save_folder(const std::filesystem::path& folder);

  void _progress_cb(const quarnel_firmware_api::ProgressUpdate& update);

  // While a run goes on: DOWNLOAD_CLOSE_QUESTION.
  QString close_question() const override;
  // Like "Cancel": reads stop after their current bucket.
  void stop_for_close() override;

  // For tests and the window.
  QPushButton* download_button() const { return button_download_; }
  QPushButton* preview_button() const { return button_preview_; }
  QPushButton* cancel_button() const { return button_cancel_; }
  QPushButton* browse_button() const { return button_browse_; }
  QPushButton* show_data_button() const { return button_show_data_; }
  QLabel* pending_uploads_label() const { return label_pending_uploads_; }
  QPushButton* retry_upload_button() const { return button_retry_upload_; }
  // The files the last run saved (empty before the first run and while one runs).
  const std::vector<std::filesystem::path>& saved_files() const { return saved_files_; }
  QLineEdit* folder_field() const { return entry_folder_; }
  QLabel* status_label() const { return label_update_title_; }
  QLabel* progress_title() const { return label_progressbar_title_; }
  QProgressBar* progress_bar() const { return progressbar_update_; }
  quarnel_firmware_api::device_gui::DeviceTable* device_table() const { return device_table_; }
  bool cancel_requested() const { return cancel_->load(); }

 private:
  void complete(const ops::DownloadJobResult& result, const std::exception_ptr& error);
  void append_status(const std::string& text);
  void show_fraction(double fraction);

  MyDeviceGuiAssets& assets_;
  const bool history_download_;
  std::shared_ptr<ops::CancelFlag> cancel_ = std::make_shared<ops::CancelFlag>(false);
  bool running_ = false;

  QLineEdit* entry_folder_;
  QPushButton* button_browse_;
  QPushButton* button_download_;
  QPushButton* button_preview_;
  QPushButton* button_cancel_;
  QPushButton* button_show_data_;
  std::vector<std::filesystem::path> saved_files_;
  QLabel* label_pending_uploads_;
  QPushButton* button_retry_upload_;
  bool retrying_upload_ = false;
  bool gui_enabled_ = true;
  QLabel* label_update_title_;
  quarnel_firmware_api::device_gui::DeviceTable* device_table_;
  QLabel* label_progressbar_title_;
  QProgressBar* progressbar_update_;

  // The measured pace of the read shown in the progress title.
  std::string title_base_;
  std::optional<std::chrono::steady_clock::time_point> pace_start_;
  double pace_start_fraction_ = 0.0;
  double last_fraction_ = 0.0;
};

}  // namespace device_gui::ui
