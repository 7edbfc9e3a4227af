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
#include <string>
#include <vector>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/device_info.hpp"
#include "device_gui/ops/dms_settings.hpp"
#include "firmware_api/core/error_text.hpp"
#include "simulator/in_process.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

struct InfoOptions {
  bool simulate = false;
  bool json = false;
  std::string dms_token;
  cli::DeviceSelection selection;
};

int run_info(const InfoOptions& options) {
  const auto simulation = cli::start_simulation_if(options.simulate);
  const auto token = cli::dms_token_or_default(options.dms_token);
  ops::ChannelMap channels;
  try {
    channels = ops::dms_channel_list(token);
  } catch (const std::exception& e) {
    std::cerr << "Firmware channel names unavailable: " << qfa::exception_to_oneliner(e) << "\n";
  }
  const auto found = cli::find_devices(options.selection);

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

const bool registered = cli::register_command(
    {"info", "Read the full device report of each sensor", 30, [](CLI::App& sub) {
       auto options = std::make_shared<InfoOptions>();
       cli::add_simulate_flag(sub, options->simulate);
       cli::add_device_options(sub, options->selection);
       cli::add_dms_token_option(sub, options->dms_token);
       sub.add_flag("--json", options->json, "One JSON object per device on standard output");
       return [options] { return run_info(*options); };
     }});

}  // namespace
