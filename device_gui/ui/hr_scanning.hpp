// "Discover HRM": heart-rate monitor discovery on every selected sensor as
// a utility action without input (ops/hr_scanning.hpp). The scan moves the
// tab's progress bar: each advance (and the jump to 0.5 when the BLE scan
// starts) is handed to the GUI thread as a work item through the GUI
// manager's handle, never done on the BLE worker; with several devices their
// advances add up on the one bar. Steps after the window has gone are
// dropped.
//
// Threads: GUI thread; the progress work items are posted from the BLE
// workers. Ownership: owned by the Utilities tab, its host.
#pragma once

#include "device_gui/ops/hr_scanning.hpp"
#include "device_gui/ui/utility_action.hpp"

namespace device_gui::ui {

class HrScanning {
 public:
  explicit HrScanning(UtilityHost& host) : host_(host) {}
  // The "Discover HRM" button.
  void hr_scanning_cb();
  UtilityAction action() const;
  // The tab's progress bar as the scan's: work items on the GUI thread.
  ops::ScanProgress gui_progress() const;

 private:
  UtilityHost& host_;
};

}  // namespace device_gui::ui
