// "Get device info": the device information read-out of every selected
// sensor as a utility action (no input). The firmware channel names come from
// the device management server, fetched by the first sensor's worker of a run
// (not while the window is built: a researcher in the field without the
// server still opens the window and reads the sensors). A server that cannot
// be reached is logged, the channel reads "unknown", and the next run asks
// again.
//
// Threads: GUI thread; the fetch runs on a BLE worker. Ownership: owned by
// the Utilities tab, its host; the fetched names are shared with the runs.
#pragma once

#include <memory>

#include "device_gui/ops/device_info.hpp"
#include "device_gui/ui/utility_action.hpp"

namespace device_gui::ui {

class DeviceInfo {
 public:
  explicit DeviceInfo(UtilityHost& host);

  // The "Get device info" button.
  void get_info_cb();
  UtilityAction action() const;

  struct Channels;

 private:
  UtilityHost& host_;
  std::shared_ptr<Channels> channels_;
};

}  // namespace device_gui::ui
