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
//
// A channel the server does not list, or a version it does not offer to
// every sensor chosen, refuses the whole run (exit status 2) before any
// question is asked or any firmware is written: a flash is never started on
// a command line that is wrong for some of its sensors.
//
// `velmora-cli update --list [--device ADDR ...]`: for every sensor found (or
// the ones named), its installed firmware and, per channel the server
// lists, the version it would be given there. Changes nothing.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/update.hpp"
#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/core/value_text.hpp"
#include "firmware_api/sensor/firmware_update.hpp"
#include "firmware_api/core/errors.hpp"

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
  bool list = false;
  std::string dms_token;
  cli::DeviceCommandOptions devices;
  cli::DeviceCommandOptions list_devices;  // --list reads: every sensor found by default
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

// What the sensor's firmware area says about itself (model, bootloader,
// device id, channel, version), over a channel of its own.
qfa::FirmwareDeviceInfo read_firmware_info(qfa::BleBlueGigaClient& dongle, const ops::NimbaDevice& device,
                                           const ops::UpdateSettings& settings) {
  const qfa::DeviceSettings device_settings;
  auto client = ops::update_channel(dongle, device, device_settings, settings);
  auto scope = client->scoped();
  qfa::DeviceManagementServerApi dms(settings.token, settings.dms);
  qfa::FirmwareUpdate fw_client(*client, dms, "/fw", settings.upload);
  return fw_client.query_device_info();
}

// The name of the channel the sensor is on (its id or name as it reports it).
std::string channel_name(const qfa::Json& reported, const std::map<int, std::string>& channels) {
  for (const auto& [id, name] : channels) {
    if ((reported.is_number_integer() && reported.get<int>() == id) ||
        (reported.is_string() && reported.get<std::string>() == name))
      return name;
  }
  return qfa::value_text(reported);
}

qfa::FirmwareImageRequest offer_request(const qfa::FirmwareDeviceInfo& info, const std::string& channel) {
  qfa::FirmwareImageRequest request;
  request.model = info.model;
  request.delivery_method = info.delivery_method;
  request.device_id = info.device_id;
  request.channel_tid = channel;
  return request;
}

// The server's answer for a channel or version it does not have.
bool not_offered(const qfa::DeviceManagementError& e) {
  return dynamic_cast<const qfa::ApiNotFound*>(&e) || dynamic_cast<const qfa::ApiValidationError*>(&e);
}

int run_list(const cli::FoundDevices& found, const ops::UpdateSettings& settings) {
  return cli::run_on_devices(
      "list_firmware", found,
      [&](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device, const ops::Notify& notify) {
        const auto ref = ops::device_ref(device);
        const auto info = read_firmware_info(dongle, *device, settings);
        const auto own = channel_name(info.current_channel, settings.channels);
        ops::notify_message(notify, ref,
                            "installed " + qfa::value_text(info.current_firmware_version) + " on channel " + own);
        qfa::DeviceManagementServerApi dms(settings.token, settings.dms);
        for (const auto& [id, name] : settings.channels) {
          std::string offer;
          try {
            offer = qfa::value_text(dms.offered_firmware(offer_request(info, name)).value("version", nlohmann::json()));
          } catch (const qfa::DeviceManagementError& e) {
            if (!not_offered(e)) throw;
            offer = "none";
          }
          ops::notify_message(notify, ref, "channel " + name + ": " + offer + (name == own ? " (its channel)" : ""));
        }
        return std::string();
      },
      cli::RunOptions{.messages_to_stdout = true});
}

// Every sensor chosen can be given `target.version` on its target channel;
// otherwise the reasons are printed and nothing goes on.
int check_version_offered(const cli::FoundDevices& found, const ops::UpdateTarget& target,
                          const ops::UpdateSettings& settings) {
  std::mutex mutex;
  std::vector<std::string> refusals;
  std::size_t checked = 0;
  cli::run_on_devices(
      "check_firmware_offered", found,
      [&](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device, const ops::Notify&) {
        const auto info = read_firmware_info(dongle, *device, settings);
        const bool own = target.channel.empty() || target.channel == ops::CHANNEL_ENTRY_DEFAULT;
        auto request =
            offer_request(info, own ? channel_name(info.current_channel, settings.channels) : target.channel);
        request.target_version = target.version;
        request.allow_draft_firmware = true;  // as the update itself asks for a named version
        try {
          qfa::DeviceManagementServerApi(settings.token, settings.dms).offered_firmware(request);
        } catch (const qfa::DeviceManagementError& e) {
          if (!not_offered(e)) throw;
          std::lock_guard lock(mutex);
          refusals.push_back(device->name().value_or(device->address()) + ": version " + target.version +
                             " is not offered on channel " + request.channel_tid);
          throw cli::DeviceFailureShown("not offered");
        }
        std::lock_guard lock(mutex);
        ++checked;
        return std::string();
      },
      cli::RunOptions{.messages_to_stdout = false});
  if (!refusals.empty()) {
    for (const auto& line : refusals) std::cerr << "Error: " << line << "\n";
    std::cerr << "Nothing was updated (see: velmora-cli update --list)\n";
    return cli::USAGE_STATUS;
  }
  // A sensor asked for and not found is no reason to hold back the others.
  if (checked < found.devices.size()) {
    std::cerr << "Nothing was updated: not every sensor could be checked\n";
    return 1;
  }
  return 0;
}

// The target of the update, refused with UsageError when the server does
// not list its channel.
ops::UpdateTarget checked_target(const UpdateOptions& options, const ops::UpdateSettings& settings) {
  auto target = ops::UpdateTarget::from_entries(options.channel, options.version);
  if (!target.channel.empty() && target.channel != ops::CHANNEL_ENTRY_DEFAULT) {
    std::string offered;
    bool known = false;
    for (const auto& [id, name] : settings.channels) {
      known = known || name == target.channel;
      offered += (offered.empty() ? "" : ", ") + name;
    }
    if (!known) throw cli::UsageError("Unknown channel '" + target.channel + "'; the server offers: " + offered);
  }
  return target;
}

// Every sensor chosen updated to `target`, once the server offers its
// version to each of them.
int update_devices(const cli::FoundDevices& found, const ops::UpdateTarget& target,
                   const ops::UpdateSettings& settings, const ops::Ask& ask) {
  if (!target.version.empty() && !found.devices.empty()) {
    if (const int status = check_version_offered(found, target, settings); status != 0) return status;
    if (cli::cancel_flag().load()) return 1;
  }
  const qfa::DeviceSettings device_settings;
  const ops::CancelFlag& cancel = cli::cancel_flag();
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

int run_update(const UpdateOptions& options) {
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
  std::optional<ops::UpdateSettings> settings;
  std::optional<ops::UpdateTarget> target;
  return cli::with_devices(
      options.list ? options.list_devices : options.devices,
      {.before_scan = [&]() -> std::optional<int> {
         const auto token = cli::dms_token_or_default(options.dms_token);
         settings = ops::UpdateSettings::from_environment(token, ops::dms_channel_list(token));
         if (!options.list) target = checked_target(options, *settings);
         return std::nullopt;
       },
       .run = [&](const cli::FoundDevices& found) {
         return options.list ? run_list(found, *settings) : update_devices(found, *target, *settings, ask);
       }});
}

}  // namespace

cli::Command cli::update_command() {
  return {"update", "Update the firmware of each sensor from the device management server", [](CLI::App& sub) {
            auto options = std::make_shared<UpdateOptions>();
            sub.add_option("--channel", options->channel,
                           "Firmware channel to update to (default: current, each sensor's own)");
            sub.add_option("--version", options->version, "Firmware version to update to (default: latest)");
            add_yes_flag(sub, options->yes, "Take each question's default answer without asking");
            sub.add_flag("--allow-low-battery", options->allow_low_battery,
                         "Update a sensor whose battery is below the recommended level");
            sub.add_flag("--switch-channel", options->switch_channel,
                         "Move a sensor on the 'nimba' channel to the 'solvane' channel");
            add_device_command_options(sub, options->devices, Access::Writing);
            add_dms_token_option(sub, options->dms_token);
            sub.add_flag("--list", options->list,
                         "List the channels and versions the server offers each sensor found (changes nothing)");
            return [options] {
              // --list reads only: the sensors named, else every one found.
              if (options->list) {
                options->list_devices.simulate = options->devices.simulate;
                options->list_devices.selection.addresses = options->devices.selection.addresses;
                options->list_devices.selection.scan_seconds = options->devices.selection.scan_seconds;
              }
              return run_update(*options);
            };
          }};
}
