#include "firmware_api/device_gui/sample_tool.hpp"

#include "firmware_api/device_gui/record_module.hpp"
#include "firmware_api/device_gui/scan_module.hpp"

namespace quarnel_firmware_api::device_gui {

std::unique_ptr<DeviceGui> make_sample_tool_window(const SampleToolOptions& options,
                                                   std::optional<DeviceSettings> device_settings,
                                                   PortLister list_ports, RecordSettings record_settings) {
  (void)options;
  std::vector<GenericTabDefinition> tabs{
      {RECORD_TAB_LABEL,
       [record_settings](QWidget* notebook, DeviceGuiAssets& assets) {
         return new RecordFrame(notebook, assets, record_settings);
       }},
  };
  return std::make_unique<DeviceGui>(
      std::string(SAMPLE_TOOL_TITLE),
      [](QWidget* parent, DeviceGuiAssets& assets) { return new ScanFrame(parent, assets); }, tabs, device_settings,
      std::move(list_ports));
}

}  // namespace quarnel_firmware_api::device_gui
