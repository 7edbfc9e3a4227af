// `velmora-cli info [--simulate] [--device ADDR ...] [--json]`: the device
// information read-out of every sensor found (or of the ones named), all
// dongles in parallel. Each line goes to standard output prefixed with the
// device name; with `--json`, standard output holds one JSON object per
// device instead (the values as numbers; "error" for a device that failed)
// and the lines go to standard error. Exit status 1 when any device failed.
//
// The firmware channel names come from the device management server; when
// it cannot be reached the read-out goes on and names every channel
// "unknown" (the failure is said on standard error).
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/device_info.hpp"
#include "device_gui/ops/dms_settings.hpp"
#include "firmware_api/core/error_text.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

struct InfoOptions {
  cli::DeviceCommandOptions devices;
  bool json = false;
  std::string dms_token;
};

// The device reports of the sensors found, as lines or JSON objects.
int report_devices(const InfoOptions& options, const ops::ChannelMap& channels, const cli::FoundDevices& found) {
  std::mutex mutex;
  std::map<std::string, qfa::Json> results;  // by address
  auto sequence = ops::device_info_sequence(channels, [&](const qfa::DeviceRef& device, qfa::Json report) {
    std::lock_guard lock(mutex);
    results[device.address] = std::move(report);
  });
  cli::RunOptions run_options;
  run_options.messages_to_stdout = !options.json;
  const int status = cli::run_utility_on_found(
      std::string(ops::DEVICE_INFO_TAG), found, sequence, run_options,
      [&](const qfa::DeviceRef& device, const std::string& text) {
        std::lock_guard lock(mutex);
        results[device.address] = qfa::Json{{"name", device.name}, {"address", device.address}, {"error", text}};
      });
  if (options.json) {
    for (const auto& device : found.devices) {
      const auto it = results.find(device->address());
      if (it != results.end()) std::cout << it->second.dump() << "\n";
    }
    std::cout.flush();
  }
  return status;
}

int run_info(const InfoOptions& options) {
  ops::ChannelMap channels;
  return cli::with_devices(
      options.devices,
      {.before_scan = [&]() -> std::optional<int> {
         const auto token = cli::dms_token_or_default(options.dms_token);
         try {
           channels = ops::dms_channel_list(token);
         } catch (const std::exception& e) {
           std::cerr << "Firmware channel names unavailable: " << qfa::exception_to_oneliner(e) << "\n";
         }
         return std::nullopt;
       },
       .run = [&](const cli::FoundDevices& found) { return report_devices(options, channels, found); }});
}

}  // namespace

cli::Command cli::info_command() {
  return {"info", "Read the full device report of each sensor", [](CLI::App& sub) {
            auto options = std::make_shared<InfoOptions>();
            add_device_command_options(sub, options->devices, Access::Reading);
            add_dms_token_option(sub, options->dms_token);
            sub.add_flag("--json", options->json, "One JSON object per device on standard output");
            return [options] { return run_info(*options); };
          }};
}
