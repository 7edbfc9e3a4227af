/*
 * Assembles the sample tool's window from the generic scan panel plus the "Update" and "Record"
 * tabs. Each panel or tab is built by a factory lambda that the window calls with its notebook and
 * the shared assets.
 */
#include "firmware_api/device_gui/sample_tool.hpp"

#include <cstdlib>

#include "firmware_api/device_gui/record_module.hpp"
#include "firmware_api/device_gui/scan_module.hpp"

namespace quarnel_firmware_api::device_gui {

std::string sample_dms_api_root(std::string_view builtin) {
  // A set variable wins even when it is empty; only an unset one falls back to `builtin`.
  if (const char* root = std::getenv("VELMORA_DMS_API_URL")) return root;
  return std::string(builtin);
}

std::unique_ptr<DeviceGui> make_sample_tool_window(const SampleToolOptions& options,
                                                   const std::optional<DeviceSettings>& device_settings,
                                                   PortLister list_ports, const RecordSettings& record_settings,
                                                   SampleUpdateSettings update_settings) {
  // The API root always comes from `options` and overrides any root `update_settings` held.
  update_settings.dms_options.api_root = options.dms_api_root;
  std::vector<GenericTabDefinition> tabs{
      {UPDATE_TAB_LABEL,
       [options, update_settings](QWidget* notebook, DeviceGuiAssets& assets) {
         return new UpdateFrame(notebook, assets, options.dms_token, options.channel, update_settings);
       }},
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
