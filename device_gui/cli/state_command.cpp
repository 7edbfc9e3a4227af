// `velmora-cli state STATE [--yes] [--simulate] (--device ADDR ... | --all)`:
// moves the sensors named (or every sensor found) into STATE, one of the "Device
// state" list's entries (letter case, blanks and dashes do not matter):
// logging, download-ready, measuring, shipping, ready, factory-reset.
// Without --device or --all the sensors in reach are listed and nothing
// changes (exit status 2). A factory reset is confirmed once before any
// device is contacted; data
// ready for download is not erased without a yes per device. `--yes`
// answers yes to both; without a terminal and without `--yes` the questions
// fail the device. Exit status 1 when any device failed (a refused state
// change included) or the factory reset was not confirmed.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/set_status.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct StateOptions {
  std::string state;
  bool yes = false;
  cli::DeviceCommandOptions devices;
  std::string dms_token;
};

int run_state(const StateOptions& options) {
  const auto target = ops::status_from_list_text(options.state);
  if (!target) throw quarnel_firmware_api::ValueError("Unknown device state: " + options.state);
  const auto ask = cli::terminal_ask(options.yes);
  return cli::with_devices(
      options.devices,
      {.before_run = [&](const cli::FoundDevices&) -> std::optional<int> {
         if (*target == ops::DeviceStatus::FACTORY_RESET && !ask(ops::factory_reset_question())) {
           std::cerr << ops::USER_ABORTED_TEXT << "\n";
           return 1;
         }
         return std::nullopt;
       },
       .run = [&](const cli::FoundDevices& found) {
         return cli::run_utility_on_found(
             std::string(ops::SET_STATUS_TAG), found,
             ops::set_status_sequence(*target, cli::dms_token_or_default(options.dms_token), ask));
       }});
}

}  // namespace

cli::Command cli::state_command() {
  return {"state", "Set the device state of each sensor", [](CLI::App& sub) {
            auto options = std::make_shared<StateOptions>();
            sub.add_option("STATE", options->state,
                           "logging, download-ready, measuring, shipping, ready or factory-reset")
                ->required()
                ->check([](const std::string& text) {
                  return ops::status_from_list_text(text) ? std::string()
                                                          : "expected logging, download-ready, measuring, shipping, "
                                                            "ready or factory-reset";
                });
            add_yes_flag(sub, options->yes, "Confirm a factory reset and the erasing of data ready for download");
            add_device_command_options(sub, options->devices, Access::Writing);
            add_dms_token_option(sub, options->dms_token);
            return [options] { return run_state(*options); };
          }};
}
