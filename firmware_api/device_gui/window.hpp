// The library's generic device window (`DeviceGui`): a scan panel on top and
// a notebook of tabs below, with the generic assets (`DeviceGuiAssets`) every
// panel receives. The library's sample tool runs it; an application builds
// its own window with richer assets (as Velmora's main window does).
//
// Compared with the application's window: 500 x 800 pixels, only column 0
// stretches, no icon, and the toolkit's own close (the window is destroyed
// when closed, which ends `mainloop`), without a question.
//
// Threads: GUI thread only, except the assets' settings and job thread,
// which background jobs use.
//
// Ownership: `DeviceGui` owns the assets and the root window; the root window
// owns the GUI manager, the scan panel, the notebook and the tabs. Closing
// the window (no question asked) sets the cancel flag of every tab's job
// (`CloseGuard`) and stops the scan loop; the GUI manager goes with the
// window, so what the jobs still post is dropped. The destructor waits for
// the job thread (the current scan pass, and the running job until its next
// safe point) before the assets go.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/device_gui/common.hpp"

class QTabWidget;

namespace quarnel_firmware_api::device_gui {

using GenericScanPanelFactory = std::function<ScanPanel*(QWidget* parent, DeviceGuiAssets& assets)>;

// One tab: its label and how to build its frame (extra arguments bound in).
struct GenericTabDefinition {
  std::string label;
  std::function<TabFrame*(QWidget* notebook, DeviceGuiAssets& assets)> make;
};

inline constexpr int GENERIC_WINDOW_WIDTH = 500;
inline constexpr int GENERIC_WINDOW_HEIGHT = 800;

class DeviceGui {
 public:
  // `list_ports` replaces the dongle listing (tests); by default the BLED112
  // dongles plugged in. A failure while building propagates.
  DeviceGui(const std::string& title, const GenericScanPanelFactory& scan_frame,
            const std::vector<GenericTabDefinition>& tab_frames,
            const std::optional<DeviceSettings>& device_settings = std::nullopt, PortLister list_ports = {});
  ~DeviceGui();
  DeviceGui(const DeviceGui&) = delete;
  DeviceGui& operator=(const DeviceGui&) = delete;

  // Shows the window and runs the event loop until the window is closed.
  void mainloop();

  DeviceList _selected_devices_cb() const;
  void _stop_scanning_cb();

  // Null once the window is closed.
  QWidget* root() const { return root_; }
  DeviceGuiAssets& assets() { return *assets_; }
  ScanPanel* scan_frame() const { return scan_frame_; }
  QTabWidget* notebook() const { return notebook_; }
  const std::vector<TabFrame*>& tab_frames() const { return tab_frames_; }

 private:
  void stop_background_work();
  // The tabs' `CloseGuard::stop_for_close` and the scan loop's stop.
  void stop_for_close();

  QPointer<QWidget> root_;
  GuiManager* gui_manager_ = nullptr;  // child of the root window
  std::unique_ptr<DeviceGuiAssets> assets_;
  QPointer<ScanPanel> scan_frame_;
  QTabWidget* notebook_ = nullptr;
  std::vector<TabFrame*> tab_frames_;
};

}  // namespace quarnel_firmware_api::device_gui
