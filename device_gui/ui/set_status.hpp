// "Set state" as a utility action. It takes its
// target from the tab's "Device state" list and asks before a factory reset
// (answering No ends the run with "User aborted change of device state."
// before any device is contacted); its sequence asks again, per device,
// before data ready for download would be erased.
//
// Threads: GUI thread; the per-device questions come from the BLE workers
// and are shown on the GUI thread. Ownership: owned by the Utilities tab.
#pragma once

#include "device_gui/ui/utility_action.hpp"

namespace device_gui::ui {

class SetStatus {
 public:
  explicit SetStatus(UtilityHost& host) : host_(host) {}
  // The "Set state" button.
  void set_status_cb();
  UtilityAction action();

 private:
  UtilityHost& host_;
};

}  // namespace device_gui::ui
