#include "device_gui/cli/device_command.hpp"

#include <iostream>

#include "firmware_api/core/error_text.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace {

// The steps with the simulated world alive around them; it is gone again
// before the failure or the interruption is reported.
int run_steps(const DeviceCommandOptions& options, const DeviceSteps& steps) {
  const auto simulation = start_simulation_if(options.simulate);
  if (steps.before_scan) {
    if (const auto status = steps.before_scan()) return *status;
  }
  const auto found = find_devices(options.selection, steps.keep);
  if (found.nothing_chosen) return NO_CHOICE_STATUS;
  if (steps.before_run) {
    if (const auto status = steps.before_run(found)) return *status;
  }
  // From here on Ctrl+C stops the sensors' work cleanly (dongles closed,
  // files saved so far kept); before, it ends the program as usual. Without
  // a sensor to work on there is nothing to stop cleanly.
  if (!found.devices.empty()) install_cancel_on_interrupt();
  return steps.run(found);
}

}  // namespace

void add_device_command_options(CLI::App& sub, DeviceCommandOptions& options, Access access) {
  add_simulate_flag(sub, options.simulate);
  if (access == Access::Writing) {
    add_target_options(sub, options.selection);
  } else {
    add_device_options(sub, options.selection);
  }
}

int with_devices(const DeviceCommandOptions& options, const DeviceSteps& steps) {
  int status = 0;
  try {
    status = run_steps(options, steps);
  } catch (...) {
    status = report_failure(std::current_exception());
  }
  if (cancel_flag().load()) {
    std::cerr << "Interrupted\n";
    return INTERRUPTED_STATUS;
  }
  return status;
}

int report_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return USAGE_STATUS;
  } catch (...) {
    std::cerr << "Error: " << quarnel_firmware_api::exception_to_oneliner(std::current_exception()) << "\n";
    return 1;
  }
}

}  // namespace device_gui::cli
