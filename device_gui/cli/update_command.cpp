// `velmora-cli update [--simulate] [--channel NAME] [--version V] [--yes]
// (--device ADDR ... | --all)`: updates the firmware of the sensors named (or
// every sensor found) from the device management server, all dongles in parallel,
// with the Update tab's per-sensor sequence. The channel defaults to each
// sensor's own ("current"), the version to the newest ("latest"). The battery
// and channel questions are asked on the terminal; without a terminal they
// fail the sensor unless the command line answers them: `--yes` takes each
// question's default (no to both: a sensor low on battery is left alone and
// a sensor on the 'nimba' channel stays there), `--allow-low-battery` and
// `--switch-channel` say yes to the one question each. Exit status 1 when any sensor
// was not updated (failed, refused, or missing); an up-to-date sensor counts
// as done.
#include <iostream>
#include <memory>
#include <optional>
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
  bool allow_low_battery = false;
  bool switch_channel = false;
  bool simulate = false;
  std::string dms_token;
  cli::DeviceSelection selection;
};

// The answers the command line gives. The two questions that put a sensor at
// risk (flashing on a low battery, leaving the sensor's channel) are yes only
// when said so by name; `--yes` never says yes to them.
cli::PresetAnswer preset_answers(const UpdateOptions& options) {
  const auto battery_text = ops::battery_question(0.0, {}).text;
  const auto battery_prefix = battery_text.substr(0, battery_text.find(ops::whole_percent(0.0)));
  const auto channel_text = ops::channel_question({}).text;
  return [options, battery_prefix, channel_text](const ops::Question& question) -> std::optional<bool> {
    if (options.allow_low_battery && question.text.rfind(battery_prefix, 0) == 0) return true;
    if (options.switch_channel && question.text == channel_text) return true;
    if (options.yes) return question.default_yes;
    return std::nullopt;
  };
}

int run_update(const UpdateOptions& options) {
  const auto simulation = cli::start_simulation_if(options.simulate);
  const auto token = cli::dms_token_or_default(options.dms_token);
  const auto settings = ops::UpdateSettings::from_environment(token, ops::dms_channel_list(token));
  const auto target = ops::UpdateTarget::from_entries(options.channel, options.version);
  // A question the terminal cannot take fails the sensor with its own text,
  // not as a failure of the tool.
  // --yes alone says no to both questions: the hint names the options that say yes.
  const auto terminal = cli::terminal_ask(preset_answers(options), "--allow-low-battery or --switch-channel");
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
            [&] { return ops::update_channel(dongle, *device, device_settings, settings); }, ops::device_ref(device), notify,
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
       cli::add_yes_flag(sub, options->yes, "Take each question's default answer without asking");
       sub.add_flag("--allow-low-battery", options->allow_low_battery,
                    "Update a sensor whose battery is below the recommended level");
       sub.add_flag("--switch-channel", options->switch_channel,
                    "Move a sensor on the 'nimba' channel to the 'solvane' channel");
       cli::add_simulate_flag(sub, options->simulate);
       cli::add_target_options(sub, options->selection);
       cli::add_dms_token_option(sub, options->dms_token);
       return [options] { return run_update(*options); };
     }});

}  // namespace
