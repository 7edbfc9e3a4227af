// velmora-cli: the command-line tool over the GUI-free operations. Every
// subcommand lives in its own `<name>_command.cpp` and registers itself
// (command.hpp); this entry builds the command line from them and runs the
// one chosen.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "device_gui/cli/command.hpp"
#include "firmware_api/core/error_text.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Velmora command-line tool"};
  app.require_subcommand(1);
  std::map<CLI::App*, device_gui::cli::Run> runs;
  for (const auto& command : device_gui::cli::registered_commands()) {
    auto* sub = app.add_subcommand(command.name, command.description);
    runs[sub] = command.setup(*sub);
  }
  CLI11_PARSE(app, argc, argv);
  for (auto& [sub, run] : runs) {
    if (!*sub) continue;
    try {
      return run();
    } catch (...) {
      std::cerr << "Error: " << quarnel_firmware_api::exception_to_oneliner(std::current_exception()) << "\n";
      return 1;
    }
  }
  return 0;
}
