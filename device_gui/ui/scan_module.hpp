// The application's scan panel (`ScanFrame`): scans for sensors continuously,
// one pass of `scan_timeout` seconds at a time on a borrowed dongle, from the
// moment the window opens until stopped; lists each sensor (a device
// advertising the byte-stream or the Nimba service) once; and holds the
// selection that tabs read when they start a job.
//
// Threads: the widgets and every handler on the GUI thread; the scan loop
// (`ops::scan_loop`) on the job thread, its passes on the BLE workers. The stop request (an atomic
// flag shared with the loop) is the only state both sides touch. The frame is
// a child widget of the window; the loop holds the flag, not the frame.
#pragma once

#include <QObject>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/nimba.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace device_gui::ui {

inline constexpr const char* FILTER_HELP_TEXT =
    "Enter fractional device IDs to filter, separated with a comma. Colon ':' can be omitted! Example: AB:76, DE, bd12";

// What the "*" after a state means, on hover over the row.
inline constexpr const char* OCCUPIED_STAR_TEXT =
    "*: another program or computer is connected to this sensor and holds its data channel. "
    "The sensor cannot be read or changed from here until that connection ends.";

class ScanFrame : public quarnel_firmware_api::device_gui::ScanPanel {
  Q_OBJECT
 public:
  // Builds the widgets and starts the first scan.
  ScanFrame(QWidget* parent, MyDeviceGuiAssets& assets);

  // The "Scan for devices" button.
  void scan_cb();
  // The "Stop scanning" button: stops after the current pass; without a scan
  // running, calls `_scan_stopped_ext_cb` at once.
  void scan_stop_cb() override;
  quarnel_firmware_api::device_gui::DeviceList selected_devices_cb() const override;
  // The list and "Scan for devices"; "Stop scanning" and the filter stay usable.
  void _enable_gui(bool enable) override;
  QLabel* label_num_selected() const override { return label_num_selected_; }
  quarnel_firmware_api::device_gui::ListWithScrollbar* _list_devices() const override { return list_devices_; }

  bool scanning() const { return scanning_; }
  QPushButton* scan_button() const { return scan_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QLabel* result_label() const { return result_label_; }
  QLabel* dongles_label() const { return dongles_label_; }
  QLabel* found_label() const { return found_label_; }
  QLineEdit* filter_entry() const { return filter_entry_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_progress(const std::any& update);
  void on_done(const std::string& result);
  void on_failed(const std::exception_ptr& error);
  void end_of_loop();
  void apply_filter();
  void show_selected_count();
  std::vector<std::string> row_addresses() const;

  MyDeviceGuiAssets& assets_;
  std::shared_ptr<std::atomic<bool>> stop_request_ = std::make_shared<std::atomic<bool>>(false);
  bool scanning_ = false;

  QPushButton* scan_button_;
  QPushButton* stop_button_;
  QLabel* result_label_;
  QLabel* dongles_label_;
  QLineEdit* filter_entry_;
  QLabel* label_num_selected_;
  QLabel* found_label_;
  quarnel_firmware_api::device_gui::ListWithScrollbar* list_devices_;
};

}  // namespace device_gui::ui
