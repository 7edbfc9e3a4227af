// The Update tab (`UpdateFrame`): updates the firmware of the selected
// sensors from the device management server. Entries "FW channel" (a channel
// name, or "current" for each sensor's own) and "FW version" (a version, or
// "latest"); the button "Update devices" ("Cancel" takes its place while work
// runs); a status line; the device table with every sensor's messages; a
// progress title and bar, shown only while work runs.
//
// A run: the job thread announces the sensors and runs `ops::run_update_job`
// on the BLE work pool (one sensor per dongle at a time). The battery and
// channel questions come from the workers: each is its own box on the GUI
// thread and only the worker that asked waits for its answer, so two sensors
// asking at once are answered independently. "Cancel" keeps sensors that
// have not started from starting; an upload in progress runs to its end.
// Closing the window during a run asks first; "Yes" cancels as above and
// also stops a sensor that has not reached its upload yet.
//
// Threads: GUI thread only; the job reaches the tab through the GUI manager.
// Ownership: a child of the notebook. Building it reads the firmware channel
// list from the device management server (blocking, bounded by the server's
// time-out). When that fails (no address, server unreachable, token
// refused) the failure is logged and the tab shows it in place of its
// controls with a "Retry" button, which reads the list again; the rest of
// the window works without the server.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "device_gui/ops/device_job.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/common.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"

namespace device_gui::ui {

inline constexpr const char* UPDATE_TAB_LABEL = "Update";
inline constexpr const char* UPDATE_CLOSE_QUESTION =
    "A firmware update is running. Stop after the current step and close?";

class UpdateFrame : public quarnel_firmware_api::device_gui::TabFrame, public CloseGuard {
  Q_OBJECT
 public:
  UpdateFrame(QWidget* notebook, MyDeviceGuiAssets& assets, std::string dms_token);

  void _enable_gui(bool enable) override;

  // "Update devices".
  void update_devices_cb();
  // "Cancel": sensors not started yet are left alone.
  void cancel_cb();
  // "Retry": reads the channel list again (blocks the GUI thread for at most
  // the server's time-out).
  void retry_cb();
  // Every progress update of a run (GUI thread).
  void _progress_cb(const quarnel_firmware_api::ProgressUpdate& update);

  // While a run goes on: UPDATE_CLOSE_QUESTION.
  QString close_question() const override;
  // Like "Cancel", and a sensor not yet at its firmware upload stops before
  // it; an upload under way runs to its end (the flash included), so the
  // sensor is left with one working firmware.
  void stop_for_close() override;

  const std::map<int, std::string>& channels() const { return channels_; }
  // False while the channel list could not be read: the controls are hidden.
  bool channels_read() const { return channels_read_; }
  QLabel* label_unavailable() const { return label_unavailable_; }
  QPushButton* button_retry() const { return button_retry_; }
  quarnel_firmware_api::device_gui::Entry* entry_channel() const { return entry_channel_; }
  quarnel_firmware_api::device_gui::Entry* entry_version() const { return entry_version_; }
  QPushButton* button_update() const { return button_update_; }
  QPushButton* button_cancel() const { return button_cancel_; }
  QLabel* label_update_title() const { return label_update_title_; }
  QLabel* label_progressbar_title() const { return label_progressbar_title_; }
  QProgressBar* progressbar_update() const { return progressbar_update_; }
  quarnel_firmware_api::device_gui::DeviceTable* device_table() const { return device_table_; }

 private:
  // Reads the channel list and shows the controls, or the failure and "Retry".
  bool load_channels();
  void complete(const ops::RunReport& result, const std::exception_ptr& error);
  void append_status(const QString& line);

  MyDeviceGuiAssets& assets_;
  std::string dms_token_;
  std::map<int, std::string> channels_;
  std::shared_ptr<ops::CancelFlag> cancel_ = std::make_shared<ops::CancelFlag>(false);
  bool running_ = false;
  bool channels_read_ = false;

  QWidget* unavailable_;
  QLabel* label_unavailable_;
  QPushButton* button_retry_;
  QWidget* controls_;
  quarnel_firmware_api::device_gui::Entry* entry_channel_;
  quarnel_firmware_api::device_gui::Entry* entry_version_;
  QPushButton* button_update_;
  QPushButton* button_cancel_;
  QLabel* label_update_title_;
  quarnel_firmware_api::device_gui::DeviceTable* device_table_;
  QLabel* label_progressbar_title_;
  QProgressBar* progressbar_update_;
};

// An `ops::Ask` whose questions are shown as yes/no boxes (No the default)
// on the GUI thread, each independent of the others, while the asking
// worker waits. A box that goes without an answer (window closed) counts as
// No; a GUI that can no longer show one (the window gone) raises
// GuiManagerError, a RuntimeError. It keeps the GUI manager's handle, which
// outlives the window.
ops::Ask gui_ask(const std::shared_ptr<quarnel_firmware_api::device_gui::GuiHandle>& gui, QWidget* parent);

}  // namespace device_gui::ui
