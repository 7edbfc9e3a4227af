// `velmora-cli sync-dms [--simulate] (--device ADDR ... | --all)`: copies the
// calibration and permission key from the device management server into
// the sensors named (or every sensor found), without changing their state. A
// sensor that holds logged data is refused. Exit status 1 when any device
// failed.
#include <memory>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/sync_dms.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct SyncDmsOptions {
  cli::DeviceCommandOptions devices;
  std::string dms_token;
};

int run_sync_dms(const SyncDmsOptions& options) {
  return cli::with_devices(options.devices, {.run = [&](const cli::FoundDevices& found) {
    return cli::run_utility_on_found(std::string(ops::SYNC_DMS_TAG), found,
                                     ops::sync_dms_sequence(cli::dms_token_or_default(options.dms_token)));
  }});
}

}  // namespace

cli::Command cli::sync_dms_command() {
  return {"sync-dms", "Copy calibration and permission key from the device management server into each sensor",
          [](CLI::App& sub) {
            auto options = std::make_shared<SyncDmsOptions>();
            add_device_command_options(sub, options->devices, Access::Writing);
            add_dms_token_option(sub, options->dms_token);
            return [options] { return run_sync_dms(*options); };
          }};
}
