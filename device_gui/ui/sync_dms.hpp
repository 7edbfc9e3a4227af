// "Sync from DMS" as a utility action: no input; every selected sensor gets
// the calibration and permission key from the device management server
// (`ops::sync_dms_sequence`).
//
// Threads: GUI thread; the sequence runs on the BLE workers. Ownership:
// owned by the Utilities tab.
#pragma once

#include "device_gui/ui/utility_action.hpp"

namespace device_gui::ui {

class SyncDms {
 public:
  explicit SyncDms(UtilityHost& host) : host_(host) {}
  // The "Sync from DMS" button.
  void sync_dms_cb();
  UtilityAction action() const;

 private:
  UtilityHost& host_;
};

}  // namespace device_gui::ui
