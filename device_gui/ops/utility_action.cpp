#include "device_gui/ops/utility_action.hpp"

#include <exception>
#include <optional>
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
    auto client = open();
    auto scope = client->scoped();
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

RunReport run_utility_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                            BleWorkExecutor& pool, const qfa::DeviceSettings& settings,
                            const DeviceSequence& sequence, const std::string& result_text,
                            const std::string& call_name, const StopCheck& stopped) {
  const int n = static_cast<int>(devices.size());
  for (int i = 0; i < n; ++i) {
    if (notify) notify(qfa::DeviceStep{device_ref(devices[static_cast<std::size_t>(i)]), i + 1, n});
  }
  // By value: the calls hold their own copies. When one call fails, those
  // not started are cancelled and the job ends after the running ones.
  auto results = pool.map(
      call_name,
      [notify, settings, sequence, stopped](qfa::BleBlueGigaClient& dongle,
                                            const std::shared_ptr<NimbaDevice>& device) -> std::optional<bool> {
        // Left alone: neither done nor failed.
        if (stopped && stopped()) return std::nullopt;
        return run_utility_on_device(dongle, device, settings, notify, sequence);
      },
      devices);
  const auto ran = all_results_when_ended(results);
  RunTally tally;
  tally.devices = devices.size();
  for (std::size_t i = 0; i < ran.size() && i < devices.size(); ++i) {
    if (ran[i] == false) tally.failed.push_back(devices[i]->address());
    // Not started because the run was stopped (the window went): the
    // closing line must not read as if every device was done.
    if (!ran[i].has_value()) tally.cancelled = true;
  }
  return {run_result_text({result_text, result_text, STOPPED_BEFORE_EVERY_DEVICE}, tally), tally.failed};
}

}  // namespace device_gui::ops
