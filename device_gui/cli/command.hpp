// velmora-cli's subcommands. Each subcommand lives in a file of its own
// (`<name>_command.cpp` in this folder) and registers itself here at static
// initialisation; `main` adds every registered one to the command line in
// their `order` and runs the one chosen:
//
//   namespace {
//   const bool registered = device_gui::cli::register_command({
//       "info", "Read the full device report of each sensor", 30,
//       [](CLI::App& sub) {
//         auto options = std::make_shared<InfoOptions>();
//         sub.add_flag("--json", options->json, "One JSON object per device");
//         return [options] { return run_info(*options); };
//       }});
//   }  // namespace
//
// The run function returns the exit status; an exception escaping it is
// printed as "Error: Kind: text" and gives status 1.
//
// Threads: registration at static initialisation, everything else on the
// main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace device_gui::cli {

using Run = std::function<int()>;

struct Command {
  std::string name;
  std::string description;
  int order = 0;  // place in the help text
  // Adds the subcommand's options to `sub`; returns what runs it once the
  // command line has parsed.
  std::function<Run(CLI::App& sub)> setup;
};

// Always true (for a `static const bool` initialiser).
bool register_command(Command command);
// The registered commands in their order.
std::vector<Command> registered_commands();

}  // namespace device_gui::cli
