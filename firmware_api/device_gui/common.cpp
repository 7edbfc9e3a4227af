/*
 * Builds the shared assets of a device window. The constructor lists the dongles once into
 * `bled112_adapter_port` and fills in default settings. It also creates the single job executor
 * that the destructor shuts down. `enumerate_adapters` repeats the same listing, using the
 * injected lister if there is one.
 */
#include "firmware_api/device_gui/common.hpp"

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/dongle_ports.hpp"

namespace quarnel_firmware_api::device_gui {

DeviceGuiAssets::DeviceGuiAssets(GuiManager& gui_manager_, SelectedDevicesCb selected_devices_cb,
                                 StopScanningCb stop_scanning_cb, const std::optional<DeviceSettings>& device_settings_,
                                 PortLister list_ports)
    : gui_manager(gui_manager_),
      bled112_adapter_port(list_ports ? list_ports() : enumerate_bled112_adapters()),
      device_settings(device_settings_.value_or(DeviceSettings{})),
      selected_devices_cb_(std::move(selected_devices_cb)),
      stop_scanning_cb_(std::move(stop_scanning_cb)),
      list_ports_(std::move(list_ports)),
      ble_executor_(std::make_unique<Executor>(1)) {}

std::vector<std::string> DeviceGuiAssets::enumerate_adapters() const {
  return list_ports_ ? list_ports_() : enumerate_bled112_adapters();
}

// Shutting down in the destructor means no job can outlive the callbacks and settings it uses.
DeviceGuiAssets::~DeviceGuiAssets() { stop_job_thread(); }

void DeviceGuiAssets::stop_job_thread() { ble_executor_->shutdown(true, true); }

}  // namespace quarnel_firmware_api::device_gui
