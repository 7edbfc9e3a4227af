// The prelude of every velmora-cli subcommand that works on sensors: it adds
// `--simulate` and the choice of sensors to the command line, and when the
// command runs it starts the simulated world if asked, scans, picks the
// sensors, hands Ctrl+C to the cancel flag while they work and turns the
// outcome into the exit status. A command file keeps only what is its own:
// its options, its checks and its per-device body.
//
//   return [options] {
//     return cli::with_devices(options->devices, {.run = [&](const cli::FoundDevices& found) {
//       return cli::run_utility_on_found(TAG, found, sequence);
//     }});
//   };
//
// Threads: main thread; the per-device bodies run on the BLE workers.
#pragma once

#include <CLI/CLI.hpp>

#include <exception>
#include <functional>
#include <optional>

#include "device_gui/cli/cli_common.hpp"

namespace device_gui::cli {

// Whether a command only reads the sensors (every sensor found unless some
// are named) or writes into them (only with --device or --all).
enum class Access { Reading, Writing };

struct DeviceCommandOptions {
  bool simulate = false;
  DeviceSelection selection;
};

// `--simulate`, then `--device` (and `--all` for a writing command) and
// `--scan-seconds`.
void add_device_command_options(CLI::App& sub, DeviceCommandOptions& options, Access access);

// What a command does around the prelude's scan. Every step but `run` may
// be left empty.
struct DeviceSteps {
  // After the simulated world (if any) has started and before the scan: the
  // command's own checks and reads (a save folder, the server's channels).
  // A status returned ends the command without scanning.
  std::function<std::optional<int>()> before_scan{};
  // Which of the sensors found to work on when none are named (all when empty).
  std::function<bool(const ops::NimbaDevice&)> keep{};
  // After the sensors were chosen, while Ctrl+C still ends the program: a
  // question that must be answered before any sensor is contacted. A status
  // returned ends the command.
  std::function<std::optional<int>(const FoundDevices&)> before_run{};
  // The work on the sensors chosen (`run_on_devices`, `run_utility_on_found`);
  // returns the status of the run.
  std::function<int(const FoundDevices&)> run{};
};

// Runs `steps` on the sensors `options` chooses and returns the exit status:
// NO_CHOICE_STATUS for a writing command given neither --device nor --all
// (nothing contacted), else the status of `run`. An exception from a step is
// printed as `report_failure` does. Once sensors are chosen, Ctrl+C sets the
// cancel flag; a run so stopped prints "Interrupted" and gives
// INTERRUPTED_STATUS.
int with_devices(const DeviceCommandOptions& options, const DeviceSteps& steps);

// Prints an exception that ends a command as "Error: Kind: text" (a
// UsageError as "Error: text") on standard error; returns its exit status
// (USAGE_STATUS for a UsageError, else 1).
int report_failure(std::exception_ptr failure);

}  // namespace device_gui::cli
