// `velmora-cli update [--simulate] [--channel NAME] [--version V] [--yes]
// [--device ADDR ...]`: updates the firmware of every sensor found (or the
// ones named) from the device management server, all dongles in parallel,
// with the Update tab's per-sensor sequence. The channel defaults to each
// sensor's own ("current"), the version to the newest ("latest"). The battery
// and channel questions are asked on the terminal; without a terminal they
// fail the sensor unless `--yes` answers them. Exit status 1 when any sensor
// was not updated (failed, refused, or missing); an up-to-date sensor counts
// as done.
#include <iostream>
#include <memory>
#include <string>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/update.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/in_process.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

struct UpdateOptions {
  std::string channel{ops::CHANNEL_ENTRY_DEFAULT};
  std::string version{ops::VERSION_ENTRY_DEFAULT};
  bool yes = false;
  bool simulate = false;
  std::string dms_token;
  cli::DeviceSelection selection;
};

int run_update(const UpdateOptions& options) {
  const auto simulation = cli::start_simulation_if(options.simulate);
  const auto token = cli::dms_token_or_default(options.dms_token);
  const auto settings = ops::UpdateSettings::from_environment(token, ops::dms_channel_list(token));
  const auto target = ops::UpdateTarget::from_entries(options.channel, options.version);
  // A question the terminal cannot take fails the sensor with its own text,
  // not as a failure of the tool.
  const auto terminal = cli::terminal_ask(options.yes);
  const ops::Ask ask = [terminal](const ops::Question& question) {
    try {
      return terminal(question);
    } catch (const qfa::RuntimeError& e) {
      throw qfa::ValueError(e.what());
    }
  };
  const auto found = cli::find_devices(options.selection);
  const qfa::DeviceSettings device_settings;
  const ops::CancelFlag& cancel = cli::cancel_flag();
  cli::install_cancel_on_interrupt();
  return cli::run_on_devices(
      "update_device", found,
      [&](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device, const ops::Notify& notify) {
        const auto outcome = ops::run_update_on_client(
            [&] { return ops::device_channel(dongle, *device, device_settings); }, ops::device_ref(device), notify,
            cancel, ask, target, settings);
        switch (outcome) {
          case ops::UpdateOutcome::UPDATED:
          case ops::UpdateOutcome::UP_TO_DATE: return std::string();
          case ops::UpdateOutcome::NOT_STARTED: throw qfa::CancelledError("cancelled");
          default: throw cli::DeviceFailureShown("device not updated");
        }
      },
      cli::RunOptions{.messages_to_stdout = true});
}

const bool registered = cli::register_command(
    {"update", "Update the firmware of each sensor from the device management server", 60, [](CLI::App& sub) {
       auto options = std::make_shared<UpdateOptions>();
       sub.add_option("--channel", options->channel,
                      "Firmware channel to update to (default: current, each sensor's own)");
       sub.add_option("--version", options->version, "Firmware version to update to (default: latest)");
       cli::add_yes_flag(sub, options->yes);
       cli::add_simulate_flag(sub, options->simulate);
       cli::add_device_options(sub, options->selection);
       cli::add_dms_token_option(sub, options->dms_token);
       return [options] { return run_update(*options); };
     }});

}  // namespace
