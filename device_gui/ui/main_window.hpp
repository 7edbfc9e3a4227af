// The application's main window (`DeviceGui`) and its assets
// (`MyDeviceGuiAssets`): the scan panel on top, a notebook of tabs below, and
// the shared services every panel receives, among them the BLE work pool.
//
// Threads: everything here on the GUI thread, except the assets' settings
// and executors, which background jobs read. Construction blocks while the
// dongles are tried (part of making the BLE work pool) and fails when none
// works; the error reaches the caller.
//
// The window is the library's device window (`DeviceWindowBase`, window.hpp)
// with the application's assets, icon, menu and close question.
//
// Ownership: `DeviceGui` owns the assets and the root window; the root window
// owns the GUI manager, the scan panel, the notebook and the tabs. Closing
// the window (close request) asks first while an update or a download runs,
// stops the running jobs at a safe point, waits for the scan loop and then
// destroys the root window, which ends `mainloop`. Work still running on the
// job thread or the BLE workers reaches the GUI only through the GUI
// manager's handle, which is closed with the window: what they post is
// dropped and a question they would ask fails. The assets outlive the root window; the
// destructor of `DeviceGui`, and a construction that fails once the scan
// panel has started scanning, stop the scan loop and wait for the job thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "firmware_api/device_gui/common.hpp"
#include "firmware_api/device_gui/window.hpp"

class QFileDialog;

namespace device_gui::ops {
struct DiscoveredDevices;
}

namespace device_gui::ui {

namespace qfa_gui = quarnel_firmware_api::device_gui;

class MyDeviceGuiAssets : public qfa_gui::DeviceGuiAssets {
 public:
  using EnableCb = std::function<void(bool)>;
  using SetSelectionCb = std::function<void(const std::vector<int>&)>;
  using ScannedDevicesCb = std::function<qfa_gui::DeviceList()>;

  // Makes the BLE work pool; fails like `ops::BleWorkExecutor`.
  MyDeviceGuiAssets(qfa_gui::GuiManager& gui_manager, SelectedDevicesCb selected_devices_cb,
                    StopScanningCb stop_scanning_cb, EnableCb enable_devicegui, SetSelectionCb set_device_selection,
                    ScannedDevicesCb scanned_devices,
                    const std::optional<quarnel_firmware_api::DeviceSettings>& device_settings = std::nullopt,
                    const quarnel_firmware_api::PortLister& list_ports = {});
  ~MyDeviceGuiAssets() override;

  // GUI thread.
  void enable_devicegui(bool enable) const { enable_devicegui_(enable); }
  void set_device_selection(const std::vector<int>& indexes) const { set_device_selection_(indexes); }
  qfa_gui::DeviceList scanned_devices() const { return scanned_devices_(); }

  ops::BleWorkExecutor& ble_work_executor() { return *ble_work_executor_; }

  // Told the sensors of every scan pass, on the GUI thread (the Live tab).
  std::vector<std::function<void(const ops::DiscoveredDevices&)>> scan_pass_listeners;

 private:
  EnableCb enable_devicegui_;
  SetSelectionCb set_device_selection_;
  ScannedDevicesCb scanned_devices_;
  std::unique_ptr<ops::BleWorkExecutor> ble_work_executor_;
};

// A tab whose job must be stopped before the window goes; the library's
// windows share it.
using CloseGuard = qfa_gui::CloseGuard;

inline constexpr const char* CLOSE_QUESTION_TITLE = "Warning";

using ScanPanelFactory = std::function<qfa_gui::ScanPanel*(QWidget* parent, MyDeviceGuiAssets& assets)>;

// One row of the tab table: the label and how to build the frame (the extra
// arguments of the row are bound into `make`).
struct TabDefinition {
  std::string label;
  std::function<qfa_gui::TabFrame*(QWidget* notebook, MyDeviceGuiAssets& assets)> make;
};

inline constexpr int WINDOW_WIDTH = 600;
inline constexpr int WINDOW_HEIGHT = 850;
inline constexpr const char* ICON_FILE = "NIMBA.ico";

class DeviceGui : public qfa_gui::DeviceWindowBase {
 public:
  // `list_ports` replaces the dongle listing (tests); by default the BLED112
  // dongles plugged in.
  DeviceGui(const std::string& title, const ScanPanelFactory& scan_frame, const std::vector<TabDefinition>& tab_frames,
            const std::optional<quarnel_firmware_api::DeviceSettings>& device_settings = std::nullopt,
            const quarnel_firmware_api::PortLister& list_ports = {});
  ~DeviceGui() override;

  // "Devices selected: N", then exactly these rows selected.
  void set_device_selection(const std::vector<int>& indexes);
  // The device objects of all rows of the scan list, in row order.
  qfa_gui::DeviceList scanned_devices() const;
  // The scan panel first, then every tab in tab order.
  void _enable_devicegui(bool enable);
  // The close request: while a tab's job runs (an update, a download), asks
  // first and stays open on "No"; on "Yes" sets the jobs' cancel flags. Then
  // waits for the scan loop and destroys the root window.
  void _on_closing();

  MyDeviceGuiAssets& assets() { return static_cast<MyDeviceGuiAssets&>(*assets_); }

 private:
  // Asks the scan loop to stop and waits for the job thread (and so the end
  // of the current scan pass and of any job), then lets the assets go.
  void stop_background_work();
};

// The dialog of "View file...": recording files to open in the data viewer
// (several at once), starting in the download folder when it exists. The
// caller owns it.
QFileDialog* new_view_file_dialog(QWidget* parent);

// The packaged resource directory, or empty when the program has none.
std::string packaged_resource_dir();

}  // namespace device_gui::ui
