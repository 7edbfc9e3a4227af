// "Get device info": the device information read-out of every selected
// sensor as a utility action (no input). Building it fetches the firmware
// channel names from the device management server once; a server that
// cannot be reached fails the construction (and so the start of the program,
// which then names the server in its error box).
//
// Threads: GUI thread. Ownership: owned by the Utilities tab, its host.
#pragma once

#include "device_gui/ops/device_info.hpp"
#include "device_gui/ui/utility_action.hpp"

namespace device_gui::ui {

class DeviceInfo {
 public:
  // Fetches the channel map with the host's token; throws what the fetch throws.
  explicit DeviceInfo(UtilityHost& host);

  // The "Get device info" button.
  void get_info_cb();
  UtilityAction action() const;
  const ops::ChannelMap& channels() const { return channels_; }

 private:
  UtilityHost& host_;
  ops::ChannelMap channels_;
};

}  // namespace device_gui::ui
