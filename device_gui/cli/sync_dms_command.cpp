// `velmora-cli sync-dms [--simulate] (--device ADDR ... | --all)`: copies the
// calibration and permission key from the device management server into
// the sensors named (or every sensor found), without changing their state. A
// sensor that holds logged data is refused. Exit status 1 when any device
// failed.
#include <memory>
#include <string>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/sync_dms.hpp"
#include "simulator/in_process.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct SyncDmsOptions {
  bool simulate = false;
  std::string dms_token;
  cli::DeviceSelection selection;
};

int run_sync_dms(const SyncDmsOptions& options) {
  const auto simulation = cli::start_simulation_if(options.simulate);
  const auto found = cli::find_devices(options.selection);
  return cli::run_utility_on_found(std::string(ops::SYNC_DMS_TAG), found,
                                   ops::sync_dms_sequence(cli::dms_token_or_default(options.dms_token)));
}

const bool registered = cli::register_command(
    {"sync-dms", "Copy calibration and permission key from the device management server into each sensor", 50,
     [](CLI::App& sub) {
       auto options = std::make_shared<SyncDmsOptions>();
       cli::add_simulate_flag(sub, options->simulate);
       cli::add_target_options(sub, options->selection);
       cli::add_dms_token_option(sub, options->dms_token);
       return [options] { return run_sync_dms(*options); };
     }});

}  // namespace
