#include "device_gui/cli/command.hpp"

#include <algorithm>
#include <utility>

namespace device_gui::cli {

namespace {

// A function-local list, so registration from any file's static
// initialisers finds it constructed.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

bool register_command(Command command) {
  registry().push_back(std::move(command));
  return true;
}

std::vector<Command> registered_commands() {
  auto commands = registry();
  std::stable_sort(commands.begin(), commands.end(),
                   [](const Command& a, const Command& b) { return a.order < b.order; });
  return commands;
}

}  // namespace device_gui::cli
