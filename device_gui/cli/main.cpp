// velmora-cli: the command-line tool over the GUI-free operations. Every
// subcommand lives in its own `<name>_command.cpp` (command.hpp); this entry
// builds the command line from the list below, in the order of the help
// text, and runs the one chosen.
//
// Exit status, as scripts expect of a command-line tool: 0 done, 1 failed
// (a device, a file, the server), 2 a command line that cannot be run
// (nothing was contacted), 130 stopped by Ctrl+C after cleaning up.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/ops/startup.hpp"
#include "packaging/version/velmora_version.hpp"

namespace {

namespace cli = device_gui::cli;

// The word given where a command is expected that names none (`velmora-cli
// frobnicate`, `velmora-cli hr frob`); CLI11 would only say that a
// subcommand is required. The options before a command take no values, so
// the first word that is not an option is the command.
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
  CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) continue;
    if (level->get_subcommands([](CLI::App*) { return true; }).empty()) return std::nullopt;
    CLI::App* next = nullptr;
    try {
      next = level->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr) return word;
    level = next;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velmora command-line tool for Nimba sensors", "velmora-cli"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "velmora-cli " + std::string(velmora::version_text()),
                       "Print the program's version and exit");
  app.footer("Exit status: 0 done, 1 failed, 2 usage error, 130 interrupted (Ctrl+C).");
  const std::vector<cli::Command> commands = {
      cli::scan_command(),     cli::download_command(), cli::upload_command(), cli::info_command(),
      cli::state_command(),    cli::sync_dms_command(), cli::inspect_command(), cli::settings_command(),
      cli::update_command(),   cli::subject_command(),  cli::hr_command(),     cli::monitor_command(),
      cli::config_command(),   cli::token_command(),    cli::doctor_command(), cli::station_command(),
      cli::ledger_command(),
  };
  std::map<CLI::App*, cli::Run> runs;
  for (const auto& command : commands) {
    auto* sub = app.add_subcommand(command.name, command.description);
    runs[sub] = command.setup(*sub);
  }
  if (const auto word = unknown_command(app, argc, argv)) {
    std::cerr << "Error: unknown command '" << *word << "'\nRun with --help for the commands.\n";
    return cli::USAGE_STATUS;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print and end with 0; every other parse error is the
    // command line's fault, whatever CLI11's own code for it.
    return app.exit(e) == 0 ? 0 : cli::USAGE_STATUS;
  }
  // Ctrl+C during a run on the sensors is for `with_devices` to report
  // (device_command.hpp).
  for (auto& [sub, run] : runs) {
    if (!*sub) continue;
    try {
      return run();
    } catch (...) {
      return cli::report_failure(std::current_exception());
    }
  }
  return 0;
}
