#include "device_gui/ui/hr_scanning.hpp"

#include <QPointer>
#include <QProgressBar>

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

ops::ScanProgress HrScanning::gui_progress() const {
  auto* manager = &host_._assets().gui_manager;
  QPointer<QProgressBar> bar = host_._progressbar_update();
  // The bar may be gone by the time an item runs (the window closing).
  return {[manager, bar](double step) {
            manager->enqueue_work_item([bar, step] {
              if (bar) set_progress_fraction(bar, progress_fraction(bar) + step);
            });
          },
          [manager, bar](double value) {
            manager->enqueue_work_item([bar, value] {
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
