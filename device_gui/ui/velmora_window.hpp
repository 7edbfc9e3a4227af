// What makes the `velmora` window: its scan panel and its tabs, in tab order
// (Utilities, Download, Update, Cloud, Device groups). The program builds its
// `DeviceGui` from these, and so do the tests that look at the window whole.
#pragma once

#include <string>
#include <vector>

#include "device_gui/ui/main_window.hpp"

namespace device_gui::ui {

ScanPanelFactory velmora_scan_panel();
std::vector<TabDefinition> velmora_tab_definitions(const std::string& dms_token, bool history_download);

}  // namespace device_gui::ui
