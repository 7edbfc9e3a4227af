#include "device_gui/ops/utility_action.hpp"

#include <exception>
#include <utility>

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

std::string connecting_line(const qfa::DeviceRef& device) {
  return "Connecting to device '" + (device.name.empty() ? device.address : device.name) + "'";
}

bool run_utility_on_client(const ChannelOpener& open, const qfa::DeviceRef& device, const Notify& notify,
                           const DeviceSequence& sequence) {
  try {
    notify_message(notify, device, connecting_line(device));
    auto channel = open();
    auto* client = dynamic_cast<qfa::JsonRestClient*>(channel.get());
    if (!client) throw qfa::RuntimeError("The device channel has no JSON client");
    auto scope = channel->scoped();
    sequence(*client, device, notify);
    return true;
  } catch (const DeviceRefusal& refusal) {
    notify_message(notify, device, refusal.what());
  } catch (...) {
    notify_failure(notify, device, std::string(ERROR_MESSAGE), std::current_exception());
  }
  return false;
}

bool run_utility_on_device(qfa::BleBlueGigaClient& dongle, const std::shared_ptr<NimbaDevice>& device,
                           const qfa::DeviceSettings& settings, const Notify& notify, const DeviceSequence& sequence) {
  return run_utility_on_client([&] { return device_channel(dongle, *device, settings); }, device_ref(device), notify,
                               sequence);
}

std::string run_utility_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                            BleWorkExecutor& pool, const qfa::DeviceSettings& settings,
                            const DeviceSequence& sequence, const std::string& result_text,
                            const std::string& call_name, const StopCheck& stopped) {
  const int n = static_cast<int>(devices.size());
  for (int i = 0; i < n; ++i) {
    if (notify) notify(qfa::DeviceStep{device_ref(devices[static_cast<std::size_t>(i)]), i + 1, n});
  }
  // By value: when one call fails the job ends while calls already running
  // go on to their end.
  auto results = pool.map(
      call_name,
      [notify, settings, sequence, stopped](qfa::BleBlueGigaClient& dongle,
                                            const std::shared_ptr<NimbaDevice>& device) {
        if (stopped && stopped()) return false;
        return run_utility_on_device(dongle, device, settings, notify, sequence);
      },
      devices);
  results.all();
  return result_text;
}

}  // namespace device_gui::ops
