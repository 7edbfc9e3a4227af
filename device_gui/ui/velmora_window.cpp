/*
 * Supplies the window's scan panel and its tab list as factory lambdas, each creating its frame
 * with the given parent or notebook and the shared assets. The tabs are listed in this order:
 * Utilities, Download, Update, Cloud, Device groups and Live. `dms_token` is copied into the
 * Utilities and Update factories, and `history_download` into the Download factory.
 */
#include "device_gui/ui/velmora_window.hpp"

#include "device_gui/ui/cloud_module.hpp"
#include "device_gui/ui/device_groups_module.hpp"
#include "device_gui/ui/download_module.hpp"
#include "device_gui/ui/live_module.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "device_gui/ui/update_module.hpp"
#include "device_gui/ui/utilities_module.hpp"

namespace device_gui::ui {

ScanPanelFactory velmora_scan_panel() {
  return [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); };
}

// Captures are by value, so the factories still work after the caller's arguments are gone.
std::vector<TabDefinition> velmora_tab_definitions(const std::string& dms_token, bool history_download) {
  return {
      {UTILITIES_TAB_LABEL,
       [dms_token](QWidget* notebook, MyDeviceGuiAssets& assets) {
         return new UtilitiesFrame(notebook, assets, dms_token);
       }},
      {DOWNLOAD_TAB_LABEL,
       [history_download](QWidget* notebook, MyDeviceGuiAssets& assets) {
         return new DownloadFrame(notebook, assets, history_download);
       }},
      {UPDATE_TAB_LABEL,
       [dms_token](QWidget* notebook, MyDeviceGuiAssets& assets) {
         return new UpdateFrame(notebook, assets, dms_token);
       }},
      {CLOUD_TAB_LABEL,
       [](QWidget* notebook, MyDeviceGuiAssets& assets) { return new CloudFrame(notebook, assets); }},
      {DEVICE_GROUPS_TAB_LABEL,
       [](QWidget* notebook, MyDeviceGuiAssets& assets) { return new DeviceGroupsFrame(notebook, assets); }},
      {LIVE_TAB_LABEL, [](QWidget* notebook, MyDeviceGuiAssets& assets) { return new LiveFrame(notebook, assets); }},
  };
}

}  // namespace device_gui::ui
