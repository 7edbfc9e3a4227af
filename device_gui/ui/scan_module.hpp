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
#include "firmware_api/device_gui/scan_module.hpp"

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

// The library's scan panel base (the button pair, the result line, a loop's
// run) with the filter, the dongle count and the selection count.
class ScanFrame : public quarnel_firmware_api::device_gui::ScanFrameBase {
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
  // `_enable_gui`: the list and "Scan for devices"; "Stop scanning" and the
  // filter stay usable.
  QLabel* label_num_selected() const override { return label_num_selected_; }
  quarnel_firmware_api::device_gui::ListWithScrollbar* _list_devices() const override { return list_devices_; }

  QLabel* dongles_label() const { return dongles_label_; }
  QLabel* found_label() const { return found_label_; }
  QLineEdit* filter_entry() const { return filter_entry_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_progress(const ops::DiscoveredDevices& found);
  void on_done(const std::string& result) override;
  void on_failed(const std::exception_ptr& error) override;
  void apply_filter();
  void show_selected_count();
  std::vector<std::string> row_addresses() const;

  MyDeviceGuiAssets& assets_;
  QLabel* dongles_label_;
  QLineEdit* filter_entry_;
  QLabel* label_num_selected_;
  QLabel* found_label_;
};

}  // namespace device_gui::ui
