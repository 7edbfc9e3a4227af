// `velmora-cli settings [--standby allowed|disabled] [--moxy MODE] [--algo
// MODE] [--simulate] (--device ADDR ... | --all)`: writes the chosen device
// settings into the sensors named (or every sensor found), as "Advanced settings" and
// "Algorithm mode" do. A mode is given by its name, number or shown text
// (`--algo FixedHigh`, `--algo 3`, `--algo "Always high activity"`). Older
// firmware takes only the standby choice: asked for more, it fails with a
// line naming what was not applied. At least one setting must be
// given. Exit status 1 when any device failed.
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/device_settings.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct SettingsOptions {
  std::optional<std::string> standby;
  std::optional<std::string> moxy;
  std::optional<std::string> algo;
  cli::DeviceCommandOptions devices;
};

int run_settings(const SettingsOptions& options) {
  std::optional<bool> standby;
  std::optional<int> algo, moxy;
  if (options.standby) standby = ops::standby_from_text(*options.standby);
  if (options.algo) algo = ops::algo_mode_from_text(*options.algo);
  if (options.moxy) moxy = ops::moxy_mode_from_text(*options.moxy);
  const auto settings = ops::make_device_settings(standby, algo, moxy);
  if (settings.empty()) {
    std::cerr << "Nothing to set: give --standby, --moxy or --algo\n";
    return 2;
  }
  return cli::with_devices(options.devices, {.run = [&](const cli::FoundDevices& found) {
    return cli::run_utility_on_found(std::string(ops::DEVICE_SETTINGS_TAG), found,
                                     ops::device_settings_sequence(settings));
  }});
}

// A CLI11 check from a parser that throws ValueError.
template <typename Parse>
std::function<std::string(const std::string&)> check_with(Parse parse) {
  return [parse](const std::string& text) -> std::string {
    try {
      parse(text);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
}

}  // namespace

cli::Command cli::settings_command() {
  return {"settings", "Write standby, Moxy and algorithm settings into each sensor", [](CLI::App& sub) {
            auto options = std::make_shared<SettingsOptions>();
            sub.add_option("--standby", options->standby, "allowed or disabled")
                ->check(check_with(ops::standby_from_text));
            sub.add_option("--moxy", options->moxy,
                           "Temperatures via ANT Moxy profile: CoreTemp, SkinTemp or Disabled (name, number or text)")
                ->check(check_with(ops::moxy_mode_from_text));
            sub.add_option("--algo", options->algo,
                           "Algorithm mode: HRavail, HRthres, FixedLow or FixedHigh (name, number or text)")
                ->check(check_with(ops::algo_mode_from_text));
            add_device_command_options(sub, options->devices, Access::Writing);
            return [options] { return run_settings(*options); };
          }};
}
