/*
 * Wraps the DMS sync as a utility action with no input step. The sequence ignores its JSON
 * argument and uses the host's token as captured when `action()` is called.
 */
#include "device_gui/ui/sync_dms.hpp"

#include "device_gui/ops/sync_dms.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

UtilityAction SyncDms::action() const {
  UtilityAction action;
  action.tag = ops::SYNC_DMS_TAG;
  action.start_text = ops::SYNC_DMS_START_TEXT;
  action.result_text = ops::SYNC_DMS_RESULT_TEXT;
  action.sequence = [token = host_._dms_token()](const qfa::Json&) { return ops::sync_dms_sequence(token); };
  return action;
}

void SyncDms::sync_dms_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui
