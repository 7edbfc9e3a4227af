// The sample tool's Record tab (`RecordFrame`): drives the signal storage of
// the selected devices directly. "Sensor list" remembers the scan panel's
// selection and lists the recorded signals ("sensors") those devices have;
// "Clear storage", "Start record" and "Stop record and save" then work on
// the remembered devices; "Cancel and save" ends a running read, which still
// saves what it received. The work itself is in record_job.hpp. "Clear
// storage" asks before it erases, and the erase leaves alone every device
// whose data a read of this tab could not save whole.
//
// Progress: a device's texts go into its row of the device table; plain
// texts and every job's result are printed on standard output; a read's
// fraction sets the progress bar and prints "Readout Progress %4.1f%%".
//
// Threads: widgets and handlers on the GUI thread; jobs on the job thread,
// one at a time, in the order the buttons were pressed. Each read has its
// own cancel signal, shared with its job only; "Cancel and save" sets the
// one of the first read that has not ended. Closing the window sets them
// all and the tab's stop signal, which every job of the tab shares. Ownership: a child of the
// notebook.
#pragma once

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <any>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/common.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"
#include "firmware_api/device_gui/record_job.hpp"

namespace quarnel_firmware_api::device_gui {

inline constexpr const char* RECORD_TAB_LABEL = "Record";

class RecordFrame : public TabFrame, public CloseGuard {
  Q_OBJECT
 public:
  // `settings` replaces the retry waits and time-outs (tests); its device
  // settings are always the assets'.
  RecordFrame(QWidget* notebook, DeviceGuiAssets& assets, RecordSettings settings = {});

  void update_sensor_list_cb();
  void clear_storage_cb();
  void start_record_cb();
  void read_cb();
  // "Cancel and save".
  void cancel_cb();
  // The sample window never disables its tabs; kept for the frame contract.
  void _enable_gui(bool enable) override;
  // The window closes: every read ends as "Cancel and save" ends it (saving
  // what arrived), every job starts no further device, and an erase stops
  // waiting for its device.
  void stop_for_close() override;

  const std::vector<BleDevicePtr>& remembered_devices() const { return devices_; }
  ListWithScrollbar* sensor_list() const { return sensor_list_; }
  QLineEdit* data_path_entry() const { return data_path_; }
  QLineEdit* file_name_entry() const { return file_name_; }
  QPushButton* sensor_list_button() const { return sensor_list_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* record_button() const { return record_button_; }
  QPushButton* read_button() const { return read_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QProgressBar* progress_bar() const { return progress_bar_; }
  DeviceTable* device_table() const { return device_table_; }
  // The cancel of the first read that has not ended is set.
  bool cancel_requested() const;
  const std::shared_ptr<UnsavedRecordings>& unsaved_recordings() const { return unsaved_; }

 private:
  template <typename Fn, typename Done, typename... Args>
  void submit(Fn fn, Done done, std::function<void(std::exception_ptr)> failed, Args... args);
  void on_progress(const RecordUpdate& update);
  void set_action_buttons(bool enable);
  std::string adapter_port() const;

  DeviceGuiAssets& assets_;
  RecordSettings settings_;
  std::vector<BleDevicePtr> devices_;
  // The cancels of the reads submitted and not yet completed, oldest first.
  std::deque<std::shared_ptr<CancelSignal>> reads_;
  std::shared_ptr<UnsavedRecordings> unsaved_ = std::make_shared<UnsavedRecordings>();

  QPushButton* sensor_list_button_;
  ListWithScrollbar* sensor_list_;
  QLineEdit* data_path_;
  QLineEdit* file_name_;
  QPushButton* clear_button_;
  QPushButton* record_button_;
  QPushButton* read_button_;
  QProgressBar* progress_bar_;
  QPushButton* cancel_button_;
  DeviceTable* device_table_;
};

}  // namespace quarnel_firmware_api::device_gui
