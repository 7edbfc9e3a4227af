// velmora-cli's subcommands. Each subcommand lives in a file named after it
// (`<name>_command.cpp` in this folder, a dash in the name an underscore in
// the file) and hands `main` its `Command`; `main` adds them to the command
// line in the order of its list and runs the one chosen:
//
//   Command info_command() {
//     return {"info", "Read the full device report of each sensor", [](CLI::App& sub) {
//       auto options = std::make_shared<InfoOptions>();
//       add_device_command_options(sub, options->devices, Access::Reading);
//       return [options] { return run_info(*options); };
//     }};
//   }
//
// The run function returns the exit status; an exception escaping it is
// printed as "Error: Kind: text" and gives status 1. Commands that work on
// sensors run through `with_devices` (device_command.hpp).
//
// Threads: main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace device_gui::cli {

using Run = std::function<int()>;

struct Command {
  std::string name;
  std::string description;
  // Adds the subcommand's options to `sub`; returns what runs it once the
  // command line has parsed.
  std::function<Run(CLI::App& sub)> setup;
};

// One per subcommand, each in its own file.
Command scan_command();
Command download_command();
Command upload_command();
Command info_command();
Command state_command();
Command sync_dms_command();
Command inspect_command();
Command settings_command();
Command update_command();
Command subject_command();
Command hr_command();
Command monitor_command();
Command config_command();
Command token_command();
Command doctor_command();
Command station_command();
Command ledger_command();

}  // namespace device_gui::cli
