// What every panel of a device window receives: the connection settings
// (`DeviceSettings`, defined with the channels that use them), the shared assets (`DeviceGuiAssets`: the GUI work
// queue, the job thread, the dongles found, the window's selection and
// stop-scanning callbacks), and the contracts a tab frame and a scan panel
// fulfil.
//
// Threads: the assets are built on the GUI thread and not changed afterwards
// (except `bled112_adapter_port`, which only a generic scan panel replaces on
// the GUI thread); the settings and executors may be read from any thread.
// `get_selected_devices` and `stop_scanning` touch widgets: GUI thread only.
// The assets own the job thread; its destructor waits for the job running.
#pragma once

#include <QFrame>
#include <QString>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"
#include "firmware_api/device_gui/gui_manager.hpp"
#include "firmware_api/concurrency/executor.hpp"

class QLabel;

namespace quarnel_firmware_api::device_gui {

using DeviceList = std::vector<BleDevicePtr>;

class DeviceGuiAssets {
 public:
  using SelectedDevicesCb = std::function<DeviceList()>;
  using StopScanningCb = std::function<void()>;

  // Starts the job thread and lists the dongles (`list_ports`, by default
  // the BLED112 dongles plugged in).
  DeviceGuiAssets(GuiManager& gui_manager, SelectedDevicesCb selected_devices_cb, StopScanningCb stop_scanning_cb,
                  const std::optional<DeviceSettings>& device_settings = std::nullopt, PortLister list_ports = {});
  virtual ~DeviceGuiAssets();
  DeviceGuiAssets(const DeviceGuiAssets&) = delete;
  DeviceGuiAssets& operator=(const DeviceGuiAssets&) = delete;

  GuiManager& gui_manager;
  // The job thread: scan loops and tab jobs, one at a time, in submission order.
  Executor& ble_executor() { return *ble_executor_; }
  std::vector<std::string> bled112_adapter_port;
  // Lists the dongles afresh, the same way as at construction (the generic
  // scan panel does before every scan).
  std::vector<std::string> enumerate_adapters() const;
  const DeviceSettings device_settings;

  // GUI thread.
  DeviceList get_selected_devices() const { return selected_devices_cb_(); }
  void stop_scanning() const { stop_scanning_cb_(); }

  template <typename Future, typename DoneCb>
  requires(!is_progress_future_v<Future>) void future_then(const Future& future, DoneCb done_cb,
                                                           std::function<void(std::exception_ptr)> catch_cb = {}) {
    gui_manager.future_then(future, std::move(done_cb), std::move(catch_cb));
  }
  template <typename R, typename Update, typename DoneCb>
  void future_then(const ProgressFuture<R, Update>& future, DoneCb done_cb,
                   std::function<void(std::exception_ptr)> catch_cb = {},
                   std::type_identity_t<ProgressCallback<Update>> progress_cb = {}) {
    gui_manager.future_then(future, std::move(done_cb), std::move(catch_cb), std::move(progress_cb));
  }
  template <typename Fn, typename... Args>
  void enqueue_work_item(Fn fn, Args... args) {
    gui_manager.enqueue_work_item(std::move(fn), std::move(args)...);
  }

 protected:
  // Refuses new jobs and waits for the running one (teardown of the window).
  void stop_job_thread();

 private:
  SelectedDevicesCb selected_devices_cb_;
  StopScanningCb stop_scanning_cb_;
  PortLister list_ports_;
  std::unique_ptr<Executor> ble_executor_;
};

// A tab of the window's notebook. Constructed with (notebook, assets, the
// extra arguments of its row in the window's tab table).
class TabFrame : public QFrame {
  Q_OBJECT
 public:
  using QFrame::QFrame;
  // Enables or disables the tab's own controls.
  virtual void _enable_gui(bool enable) = 0;
};

// A tab whose job must be stopped when its window closes (the window asks
// its tabs with `dynamic_cast`). GUI thread.
class CloseGuard {
 public:
  virtual ~CloseGuard() = default;
  // The question to ask before closing while the tab's job runs; empty when
  // there is nothing to ask (a window that never asks ignores it).
  virtual QString close_question() const { return {}; }
  // Sets the running job's cancel flag: sensors not started are left alone,
  // the one at work stops at its next safe point.
  virtual void stop_for_close() = 0;
};

// The scan panel at the top of a window. Constructed with (parent, assets).
class ScanPanel : public QFrame {
  Q_OBJECT
 public:
  using QFrame::QFrame;

  // The device objects of the selected rows, in row order.
  virtual DeviceList selected_devices_cb() const = 0;
  // Asks the running scan loop to stop (see the panel's own rules when none runs).
  virtual void scan_stop_cb() = 0;
  virtual void _enable_gui(bool enable) = 0;
  virtual QLabel* label_num_selected() const = 0;
  virtual ListWithScrollbar* _list_devices() const = 0;

  // Called each time a scan loop has ended; does nothing unless replaced.
  std::function<void()> _scan_stopped_ext_cb = [] {};
};

}  // namespace quarnel_firmware_api::device_gui
