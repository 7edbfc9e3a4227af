// The library's sample tool "Update and Recording Tool": the generic window
// (window.hpp) with the generic scan panel and the tabs "Update" (the
// sample update tab, given the token and default channel of the command
// line) and "Record" (record_module.hpp). `quarnel-sample-tool` runs it;
// tests build it the same way.
//
// Threads: GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_api/device_gui/record_job.hpp"
#include "firmware_api/device_gui/update_module.hpp"
#include "firmware_api/device_gui/window.hpp"

namespace quarnel_firmware_api::device_gui {

inline constexpr std::string_view SAMPLE_TOOL_TITLE = "Update and Recording Tool";

struct SampleToolOptions {
  std::string dms_token;  // --dms-token
  std::string channel;    // -c / --channel
  // The device management server's API root (the program's is
  // `sample_dms_api_root`).
  std::string dms_api_root;
};

// The device management server's API root as the application reads it: the
// environment variable VELMORA_DMS_API_URL when it is set (also when empty),
// else the address built in.
std::string sample_dms_api_root(std::string_view builtin);

// Builds the window. `record_settings` and `update_settings` replace the
// tabs' waits and time-outs (the server's API root comes from `options`),
// `list_ports` the dongle listing (tests).
std::unique_ptr<DeviceGui> make_sample_tool_window(const SampleToolOptions& options,
                                                   const std::optional<DeviceSettings>& device_settings = std::nullopt,
                                                   PortLister list_ports = {},
                                                   const RecordSettings& record_settings = {},
                                                   SampleUpdateSettings update_settings = {});

}  // namespace quarnel_firmware_api::device_gui
