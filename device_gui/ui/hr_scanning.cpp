#include "device_gui/ui/hr_scanning.hpp"

#include <QPointer>
#include <QProgressBar>

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

ops::ScanProgress HrScanning::gui_progress() const {
  // The scan goes on on a BLE worker after the window (and its GUI manager)
  // may be gone: it keeps the manager's handle, whose steps are then dropped,
  // and the bar is looked at only when an item runs.
  auto gui = host_._assets().gui_manager.handle();
  QPointer<QProgressBar> bar = host_._progressbar_update();
  return {[gui, bar](double step) {
            gui->try_enqueue([bar, step] {
              if (bar) set_progress_fraction(bar, progress_fraction(bar) + step);
            });
          },
          [gui, bar](double value) {
            gui->try_enqueue([bar, value] {
              if (bar) set_progress_fraction(bar, value);
            });
          }};
}

UtilityAction HrScanning::action() const {
  UtilityAction action;
  action.tag = ops::HR_SCANNING_TAG;
  action.start_text = ops::HR_SCANNING_START_TEXT;
  action.result_text = ops::HR_SCANNING_RESULT_TEXT;
  action.sequence = [progress = gui_progress()](const qfa::Json&) { return ops::hr_scanning_sequence(progress); };
  return action;
}

void HrScanning::hr_scanning_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui
