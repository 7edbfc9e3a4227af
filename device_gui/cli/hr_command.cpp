// `velmora-cli hr scan [--simulate] [--device ADDR ...]`: every sensor found
// (or the ones named) scans for heart-rate monitors around it, over ANT and,
// on firmware that has it, BLE, and lists what it found ("Discover HRM").
//
// `velmora-cli hr pair IDS... | --clear [--simulate] (--device ADDR ... |
// --all)`: replaces the paired monitors of the sensors named (or of every
// sensor found) with IDS ("Pair HRM"): ANT ids
// (1 to 1048576) and BLE addresses with an optional name, separated by ","
// (several arguments are joined with ","), e.g.
//   velmora-cli hr pair 123 '12:34:56:78:AB:CD(Polar HRM)'
// `--clear` (or an empty IDS) empties the lists. Invalid input is refused
// with "Some IDs are invalid." (exit status 2) before any device is
// contacted.
//
// Exit status 1 when any device failed.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/hr_monitors.hpp"
#include "device_gui/ops/hr_pairing.hpp"
#include "device_gui/ops/hr_scanning.hpp"
#include "firmware_api/core/error_text.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct HrOptions {
  CLI::App* scan = nullptr;
  CLI::App* pair = nullptr;
  std::vector<std::string> ids;
  bool clear = false;
  cli::DeviceCommandOptions scan_devices;
  cli::DeviceCommandOptions pair_devices;  // pairing writes: --device or --all
};

int run_scan(const HrOptions& options) {
  return cli::with_devices(options.scan_devices, {.run = [](const cli::FoundDevices& found) {
    return cli::run_utility_on_found(std::string(ops::HR_SCANNING_TAG), found, ops::hr_scanning_sequence_own_bar());
  }});
}

int run_pair(const HrOptions& options) {
  if (options.ids.empty() && !options.clear) {
    std::cerr << "Give the IDs to pair, or --clear to empty the pairing lists\n";
    return 2;
  }
  if (!options.ids.empty() && options.clear) {
    std::cerr << "Give either IDs or --clear, not both\n";
    return 2;
  }
  std::string text;
  for (const auto& piece : options.ids) text += (text.empty() ? "" : ",") + piece;
  ops::PairingInput input;
  try {
    input = ops::parse_pairing_input(text);
  } catch (const quarnel_firmware_api::ValueError& e) {
    std::cerr << ops::INVALID_IDS_TEXT << " " << e.what() << "\n";
    return 2;
  }
  return cli::with_devices(options.pair_devices, {.run = [&](const cli::FoundDevices& found) {
    return cli::run_utility_on_found(std::string(ops::HR_PAIRING_TAG), found, ops::hr_pairing_sequence(input));
  }});
}

}  // namespace

cli::Command cli::hr_command() {
  return {"hr", "Discover and pair heart-rate monitors", [](CLI::App& sub) {
            auto options = std::make_shared<HrOptions>();
            sub.require_subcommand(1);
            options->scan = sub.add_subcommand("scan", "Let each sensor scan for heart-rate monitors and list them");
            options->pair = sub.add_subcommand("pair", "Replace each sensor's paired heart-rate monitors");
            options->pair->add_option("IDS", options->ids,
                                      "ANT ids (1 to 1048576) and BLE addresses with an optional (name), "
                                      "separated by ','");
            options->pair->add_flag("--clear", options->clear, "Empty the pairing lists");
            add_device_command_options(*options->scan, options->scan_devices, Access::Reading);
            add_device_command_options(*options->pair, options->pair_devices, Access::Writing);
            return [options] { return options->scan->parsed() ? run_scan(*options) : run_pair(*options); };
          }};
}
