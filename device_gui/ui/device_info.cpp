#include "device_gui/ui/device_info.hpp"

#include <exception>
#include <mutex>
#include <string>

#include "device_gui/ops/dms_settings.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

// The channel names, fetched once per run until one fetch succeeded.
struct DeviceInfo::Channels {
  std::mutex mutex;
  ops::ChannelMap names;
  bool fetched = false;

  ops::ChannelMap get(const std::string& token) {
    std::lock_guard lock(mutex);
    if (!fetched) {
      try {
        names = ops::dms_channel_list(token);
        fetched = true;
      } catch (const std::exception&) {
        qfa::log::root()->warn("device_info: firmware channel names not available: {}",
                               qfa::error_text(std::current_exception()));
      }
    }
    return names;
  }
};

DeviceInfo::DeviceInfo(UtilityHost& host) : host_(host), channels_(std::make_shared<Channels>()) {}

UtilityAction DeviceInfo::action() const {
  UtilityAction action;
  action.tag = ops::DEVICE_INFO_TAG;
  action.start_text = ops::DEVICE_INFO_START_TEXT;
  action.result_text = ops::DEVICE_INFO_RESULT_TEXT;
  // The names are fetched once for the run on the job thread, before any
  // sensor is connected; the sequences only read them.
  auto names = std::make_shared<ops::ChannelMap>();
  action.before_devices = [channels = channels_, token = host_._dms_token(), names] { *names = channels->get(token); };
  action.sequence = [names](const qfa::Json&) -> ops::DeviceSequence {
    return [names](qfa::JsonRestClient& client, const qfa::DeviceRef& device, const ops::Notify& notify) {
      ops::device_info_sequence(*names)(client, device, notify);
    };
  };
  return action;
}

void DeviceInfo::get_info_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui
