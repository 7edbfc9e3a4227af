// The device windows: what every one of them is (`DeviceWindowBase`) and the
// library's generic one (`DeviceGui`).
//
// `DeviceWindowBase`: a root window holding the GUI manager, a scan panel on
// top and a notebook of tabs below, the assets every panel receives, and the
// event loop until the root window is gone. The library's generic window and
// an application's own window (Velmora's main window, with richer assets and
// a close question) are built on it; each lays out and builds its parts in
// its constructor and says how its background work stops.
//
// `DeviceGui`: the generic window the library's sample tool runs. Compared
// with the application's window: 500 x 800 pixels, only column 0 stretches,
// no icon, and the toolkit's own close (the window is destroyed when closed,
// which ends `mainloop`), without a question.
//
// Threads: GUI thread only, except the assets' settings and job thread,
// which background jobs use.
//
// Ownership: the window owns the assets and the root window; the root window
// owns the GUI manager, the scan panel, the notebook and the tabs. Closing
// the generic window (no question asked) sets the cancel flag of every tab's
// job (`CloseGuard`) and stops the scan loop; the GUI manager goes with the
// window, so what the jobs still post is dropped. The destructor of a window
// waits for the job thread (the current scan pass, and the running job until
// its next safe point) before the assets go, then destroys the root window
// if it is still there.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/device_gui/common.hpp"

class QGridLayout;
class QTabWidget;

namespace quarnel_firmware_api::device_gui {

class DeviceWindowBase {
 public:
  virtual ~DeviceWindowBase();
  DeviceWindowBase(const DeviceWindowBase&) = delete;
  DeviceWindowBase& operator=(const DeviceWindowBase&) = delete;

  // Shows the window and runs the event loop until the root window is destroyed.
  void mainloop();

  // The scan panel's selection; none once the panel is gone.
  DeviceList _selected_devices_cb() const;
  void _stop_scanning_cb();

  // Null once the root window is destroyed.
  QWidget* root() const { return root_; }
  ScanPanel* scan_frame() const { return scan_frame_; }
  QTabWidget* notebook() const { return notebook_; }
  const std::vector<TabFrame*>& tab_frames() const { return tab_frames_; }

 protected:
  DeviceWindowBase() = default;

  // Title and size of the root window, and its grid, whose column 0 stretches.
  static QGridLayout* lay_out_root(QWidget& root, const std::string& title, int width, int height);
  // Builds every tab (`label`, `make(notebook, assets)`) into a new notebook
  // on `root`, in order; a failing tab propagates.
  template <class Tab, class Assets>
  void add_tabs(QWidget& root, const std::vector<Tab>& tabs, Assets& assets);
  // The scan panel in row 0, the notebook in row 1: tab headers on top, as
  // wide as their labels and at least `tab_min_width` pixels.
  void place_panels(QGridLayout& layout, int tab_min_width);

  QPointer<QWidget> root_;
  GuiManager* gui_manager_ = nullptr;  // child of the root window
  std::unique_ptr<DeviceGuiAssets> assets_;
  QPointer<ScanPanel> scan_frame_;
  QTabWidget* notebook_ = nullptr;
  std::vector<TabFrame*> tab_frames_;

 private:
  QTabWidget* new_notebook(QWidget& root);
  void add_tab(TabFrame* frame, const std::string& label);
};

template <class Tab, class Assets>
void DeviceWindowBase::add_tabs(QWidget& root, const std::vector<Tab>& tabs, Assets& assets) {
  auto* notebook = new_notebook(root);
  for (const auto& tab : tabs) add_tab(tab.make(notebook, assets), tab.label);
}

using GenericScanPanelFactory = std::function<ScanPanel*(QWidget* parent, DeviceGuiAssets& assets)>;

// One tab: its label and how to build its frame (extra arguments bound in).
struct GenericTabDefinition {
  std::string label;
  std::function<TabFrame*(QWidget* notebook, DeviceGuiAssets& assets)> make;
};

inline constexpr int GENERIC_WINDOW_WIDTH = 500;
inline constexpr int GENERIC_WINDOW_HEIGHT = 800;

class DeviceGui : public DeviceWindowBase {
 public:
  // `list_ports` replaces the dongle listing (tests); by default the BLED112
  // dongles plugged in. A failure while building propagates.
  DeviceGui(const std::string& title, const GenericScanPanelFactory& scan_frame,
            const std::vector<GenericTabDefinition>& tab_frames,
            const std::optional<DeviceSettings>& device_settings = std::nullopt, PortLister list_ports = {});
  ~DeviceGui() override;

  DeviceGuiAssets& assets() { return *assets_; }

 private:
  void stop_background_work();
  // The tabs' `CloseGuard::stop_for_close` and the scan loop's stop.
  void stop_for_close();
};

}  // namespace quarnel_firmware_api::device_gui
