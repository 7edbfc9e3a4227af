// What every scan panel shares (`ScanFrameBase`), and the library's generic
// scan panel (`ScanFrame`), used by the sample tool:
// scans on exactly one BLED112 dongle, pass after pass of `scan_timeout`
// seconds (the dongle opened, reset, scanned for the byte-stream service and
// closed again each time), from "Scan for devices" until "Stop scanning";
// lists every device found once as "name (address)"; holds the selection,
// which stands for every listed device when no row is selected.
//
// Dongles: the assets' `bled112_adapter_port`, listed afresh before every
// scan. None shows "No BLE adapter found. Plug in a BLE adapter.", more than
// one "Multiple BLE adapter found. Please unplug all but one.", and no scan
// starts.
//
// `ScanFrameBase`: the "Scan for devices" / "Stop scanning" pair in one
// place (one of them shows), the result line below it, the stop request
// shared with the loop, and a loop's run from its start to its end. The
// application's panel builds on it, too.
//
// Threads: widgets and handlers on the GUI thread; the scan loop on the job
// thread. The stop request (an atomic flag shared with the loop) is the only
// state both touch; destroying the panel sets it, so a loop never outlives
// its panel by more than one pass.
#pragma once

#include <QObject>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/device_gui/common.hpp"

class QGridLayout;
class QLabel;
class QPushButton;

namespace quarnel_firmware_api::device_gui {

inline constexpr const char* NO_ADAPTER_TEXT = "No BLE adapter found. Plug in a BLE adapter.";
inline constexpr const char* MULTIPLE_ADAPTERS_TEXT = "Multiple BLE adapter found. Please unplug all but one.";
inline constexpr const char* GENERIC_SCAN_STOPPED_TEXT = "Scan stopped";

// The devices one pass found.
struct ScannedDevices {
  BleDeviceSet devices;
};

// The scan loop (job thread): passes on `adapter_port` until `stop_request`
// is set, each notifying a `ScannedDevices`; "Scan stopped" at the end. A
// failed pass ends the loop with its failure.
std::string generic_scan_loop(ProgressNotifier<ScannedDevices>& notifier,
                              const std::shared_ptr<std::atomic<bool>>& stop_request, const std::string& adapter_port,
                              double scan_timeout_s);

class ScanFrameBase : public ScanPanel {
 public:
  // The list and "Scan for devices".
  void _enable_gui(bool enable) override;

  bool scanning() const { return scanning_; }
  QPushButton* scan_button() const { return scan_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QLabel* result_label() const { return result_label_; }

 protected:
  // The grid (no margins, column 0 stretching, rows 10 pixels apart) with the
  // button pair in row 0 and the hidden result line in row 1, each across
  // `columns` columns; "Stop scanning" hidden.
  ScanFrameBase(QWidget* parent, int columns);

  // A loop starts: "Stop scanning" in place of "Scan for devices", the
  // result line cleared and hidden.
  void begin_loop();
  // The loop's updates go to `on_progress` (each panel's own update type),
  // its end to `on_done` and `on_failed`, on the GUI thread (through the
  // assets' GUI manager, which the window owns together with the panel).
  template <class Update>
  void run_loop(DeviceGuiAssets& assets, ProgressFuture<std::string, Update> future,
                std::type_identity_t<ProgressCallback<Update>> on_progress);
  // Asks the running loop to stop after its pass (a wait cursor meanwhile).
  void request_stop();
  // The loop has ended: the buttons swap back (with the focus, so that it
  // does not fall to the next widget), then the result line shows `text` and
  // `_scan_stopped_ext_cb` runs.
  void end_of_loop(const QString& text);

  virtual void on_done(const std::string& result) = 0;
  virtual void on_failed(const std::exception_ptr& error) = 0;

  QGridLayout* grid_;
  std::shared_ptr<std::atomic<bool>> stop_request_ = std::make_shared<std::atomic<bool>>(false);
  bool scanning_ = false;
  QPushButton* scan_button_;
  QPushButton* stop_button_;
  QLabel* result_label_;
  ListWithScrollbar* list_devices_ = nullptr;  // the panel's own list
};

template <class Update>
void ScanFrameBase::run_loop(DeviceGuiAssets& assets, ProgressFuture<std::string, Update> future,
                             std::type_identity_t<ProgressCallback<Update>> on_progress) {
  assets.future_then(
      future, [this](const std::string& result) { on_done(result); },
      [this](const std::exception_ptr& error) { on_failed(error); }, std::move(on_progress));
}

class ScanFrame : public ScanFrameBase {
  Q_OBJECT
 public:
  // Builds the widgets and checks the dongles; does not scan yet.
  ScanFrame(QWidget* parent, DeviceGuiAssets& assets);
  ~ScanFrame() override;

  // "Scan for devices".
  void scan_cb();
  // "Stop scanning": stops after the current pass; nothing without a scan.
  void scan_stop_cb() override;
  // The selected rows' devices, or every listed device when none is selected.
  DeviceList selected_devices_cb() const override;
  QLabel* label_num_selected() const override { return count_label_; }
  ListWithScrollbar* _list_devices() const override { return list_devices_; }

  QLabel* count_label() const { return count_label_; }

 private:
  // The dongle check: false (and the text shown) unless exactly one.
  bool check_adapters();
  void on_progress(const ScannedDevices& found);
  void on_done(const std::string& result) override;
  void on_failed(const std::exception_ptr& error) override;

  DeviceGuiAssets& assets_;
  QLabel* count_label_;
};

}  // namespace quarnel_firmware_api::device_gui
