// `velmora-cli subject --id TEXT --age N --weight N --height N --sex
// male|female --position wrist|arm|chest [--simulate] (--device ADDR ... |
// --all)`: writes the wearer's data into the sensors named (or every sensor
// found), as
// "Set subject info" does. Every value is required, so that nothing is
// overwritten by a default by accident. The entries are checked as the
// dialog checks them (`ops::check_user_settings`: whole numbers within
// sensible limits, an id the sensor can take); a wrong one is refused with
// "Some entries are invalid." and one line per wrong field (exit status 2)
// before any device is contacted. Exit status 1 when any device failed.
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/user_settings.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct SubjectOptions {
  std::string id;
  std::string age, weight, height;
  std::string sex, position;
  cli::DeviceCommandOptions devices;
};

int table_value(std::span<const ops::ValueEntry> table, const std::string& name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return -1;  // the option's check has refused it already
}

int run_subject(const SubjectOptions& options) {
  ops::UserSettingsEntries entries;
  entries.id = options.id;
  entries.age = options.age;
  entries.weight = options.weight;
  entries.height = options.height;
  entries.sex = table_value(ops::sexes(), options.sex);
  entries.position = table_value(ops::positions(), options.position);
  const auto check = ops::check_user_settings(entries);
  if (!check.values) {
    std::cerr << ops::invalid_entries_text(check.problems) << "\n";
    return 2;
  }
  const auto& values = *check.values;
  return cli::with_devices(options.devices, {.run = [&](const cli::FoundDevices& found) {
    return cli::run_utility_on_found(std::string(ops::USER_SETTINGS_TAG), found, ops::user_settings_sequence(values));
  }});
}

}  // namespace

cli::Command cli::subject_command() {
  return {"subject", "Write the wearer's id, age, weight, height, sex and wearing position into each sensor",
          [](CLI::App& sub) {
            auto options = std::make_shared<SubjectOptions>();
            sub.add_option("--id", options->id, "Wearer or measurement id (may be empty)")->required();
            sub.add_option("--age", options->age, "Age (whole number)")->required();
            sub.add_option("--weight", options->weight, "Weight in kg (whole number)")->required();
            sub.add_option("--height", options->height, "Height in cm (whole number)")->required();
            sub.add_option("--sex", options->sex, "male or female")
                ->required()
                ->check(CLI::IsMember({"male", "female"}));
            sub.add_option("--position", options->position, "Where the sensor is worn: wrist, arm or chest")
                ->required()
                ->check(CLI::IsMember({"wrist", "arm", "chest"}));
            add_device_command_options(sub, options->devices, Access::Writing);
            return [options] { return run_subject(*options); };
          }};
}
