#include "device_gui/ui/device_info.hpp"

#include "device_gui/ops/dms_settings.hpp"

namespace device_gui::ui {

DeviceInfo::DeviceInfo(UtilityHost& host) : host_(host), channels_(ops::dms_channel_list(host._dms_token())) {}

UtilityAction DeviceInfo::action() const {
  UtilityAction action;
  action.tag = ops::DEVICE_INFO_TAG;
  action.start_text = ops::DEVICE_INFO_START_TEXT;
  action.result_text = ops::DEVICE_INFO_RESULT_TEXT;
  action.sequence = [channels = channels_](const quarnel_firmware_api::Json&) {
    return ops::device_info_sequence(channels);
  };
  return action;
}

void DeviceInfo::get_info_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui
