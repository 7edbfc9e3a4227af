// `velmora-cli config list | get KEY | set KEY VALUE | unset KEY`: the
// settings file (ops/settings_file.hpp) from the command line.
//
// `list` prints every setting as "key = value (origin)", the origin being
// where the value in force comes from: command line, environment, file or
// default. `get` prints the value alone (for scripts). `set` checks the value
// as the Preferences dialog does (the same function, the same texts) and
// saves it; `unset` removes the key so the built-in value applies again.
// When the environment overrides the key just saved, a note says so.
//
// A settings file that cannot be used is named on standard error by every
// subcommand; `list` and `get` then show the built-in values in force, and
// the file is left as it is until a `set` or `unset` saves over it (a file
// that is not TOML is copied to "velmora.toml.broken" first).
//
// Exit status: 0 done, 2 an unknown key or a value that does not pass the
// check (nothing written), 1 the file could not be written, or was written
// but another of its values still keeps the whole file from being used.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/settings_file.hpp"
#include "firmware_api/core/errors.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

struct ConfigOptions {
  std::string key;
  std::string value;
};

void warn_about_file() {
  if (const auto problem = ops::settings_file_problem())
    std::cerr << "Warning: " << ops::SETTINGS_FILE_UNUSABLE_TEXT << *problem << "\n";
}

int run_list() {
  warn_about_file();
  for (const auto& key : ops::setting_keys()) {
    const auto resolved = ops::resolve_setting(key.key);
    std::cout << key.key << " = " << resolved.value << " (" << ops::origin_text(resolved.origin) << ")\n";
  }
  return 0;
}

int run_get(const ConfigOptions& options) {
  warn_about_file();
  try {
    std::cout << ops::resolve_setting(options.key).value << "\n";
  } catch (const qfa::ValueError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return cli::USAGE_STATUS;
  }
  return 0;
}

int run_save(const ConfigOptions& options, bool set) {
  warn_about_file();
  ops::SaveResult result;
  try {
    result = ops::save_settings({{options.key, set ? std::optional(options.value) : std::nullopt}});
  } catch (const qfa::ValueError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return cli::USAGE_STATUS;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  if (result.broken_copy)
    std::cerr << "The settings file was not TOML; its text is kept in " << result.broken_copy->string() << "\n";
  if (set)
    std::cout << "Saved " << options.key << " = " << ops::check_setting_value(options.key, options.value, false)
              << " in " << result.file.string() << "\n";
  else
    std::cout << "Removed " << options.key << " from " << result.file.string() << "\n";
  // Another key of the file is still wrong: the file, and so this value, is
  // not used until that is mended.
  if (ops::settings_file_problem()) {
    warn_about_file();
    return 1;
  }
  if (ops::resolve_setting(options.key).origin == ops::Origin::ENVIRONMENT)
    std::cerr << "Note: " << ops::find_setting_key(options.key)->env_name
              << " is set in the environment and overrides the file\n";
  return 0;
}

}  // namespace

cli::Command cli::config_command() {
  return {"config", "Show or change the settings file (exit 0 done, 1 not written, 2 bad key or value)",
          [](CLI::App& sub) {
            auto options = std::make_shared<ConfigOptions>();
            sub.require_subcommand(1);
            auto* list = sub.add_subcommand("list", "Every setting, its value and where it comes from");
            auto* get = sub.add_subcommand("get", "The value in force of one setting");
            get->add_option("key", options->key, "Setting")->required();
            auto* set = sub.add_subcommand("set", "Save a setting in the settings file");
            set->add_option("key", options->key, "Setting")->required();
            set->add_option("value", options->value, "Value")->required();
            auto* unset = sub.add_subcommand("unset", "Remove a setting from the settings file");
            unset->add_option("key", options->key, "Setting")->required();
            return [options, list, get, set, unset]() -> int {
              if (*list) return run_list();
              if (*get) return run_get(*options);
              if (*set) return run_save(*options, true);
              if (*unset) return run_save(*options, false);
              return cli::USAGE_STATUS;
            };
          }};
}
