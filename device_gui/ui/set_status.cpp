/*
 * Builds the "Set state" utility action. Its input step reads the chosen state on the GUI thread
 * and confirms a factory reset. Its sequence turns that input back into a state for each run. The
 * two steps hand the state over as its upper-case name in JSON.
 */
#include "device_gui/ui/set_status.hpp"

#include <QComboBox>

#include "device_gui/ops/set_status.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

UtilityAction SetStatus::action() {
  UtilityAction action;
  action.tag = ops::SET_STATUS_TAG;
  action.start_text = ops::SET_STATUS_START_TEXT;
  action.result_text = ops::SET_STATUS_RESULT_TEXT;
  auto* host = &host_;
  // Each return carries either a value or a message. A message ends the run here.
  action.input = [host]() -> ActionInput {
    const auto text = host->_combobox_dev_status()->input();
    const auto target = ops::status_from_list_text(text);
    if (!target) return {std::nullopt, "Unknown device state: " + text};
    if (*target == ops::DeviceStatus::FACTORY_RESET) {
      // The question is shown with the host's dialog parent, and the input step waits for the
      // answer before going on.
      if (!ask_in_box(host->dialog_parent(), ops::factory_reset_question())) {
        // Left on "Factory reset", the next press of "Set state" would ask
        // again for what the user just declined.
        host->_combobox_dev_status()->combobox()->setCurrentIndex(0);
        return {std::nullopt, std::string(ops::USER_ABORTED_TEXT)};
      }
    }
    return {qfa::Json(ops::status_upper_name(*target)), std::nullopt};
  };
  // The sequence parses the name from the JSON again, so it depends only on what the input step
  // produced. The token and the asker are captured when `action()` is called.
  action.sequence = [token = host_._dms_token(), ask = host_ask(host_)](const qfa::Json& input) {
    const auto target = ops::status_from_list_text(input.get<std::string>());
    return ops::set_status_sequence(*target, token, ask);
  };
  return action;
}

void SetStatus::set_status_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui
