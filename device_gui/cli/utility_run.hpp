// What the utility subcommands (`info`, `state`, `sync-dms`) share: the
// `--dms-token` option and the run of a utility action's per-device sequence
// on every device found, through the same per-device wrapper the Utilities
// tab uses (connection line, channel, failures caught per device).
//
// Threads: main thread; the sequence runs on the BLE workers.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/ops/utility_action.hpp"

namespace device_gui::cli {

// Adds `--dms-token TOKEN` (default: the configured token; never shown in
// the help text).
void add_dms_token_option(CLI::App& sub, std::string& token);
// The token given (with a warning that others can see it), else the stored
// one (ops/dms_token.hpp).
std::string dms_token_or_default(const std::string& token);

// Called on a worker when a device has failed, with its one-line error text.
using FailureSink = std::function<void(const quarnel_firmware_api::DeviceRef& device, const std::string& text)>;

// `ops::run_utility_on_device` for every device found, in parallel over the
// dongles; the exit status of `run_on_devices` (non-zero when a device
// failed or was missing).
int run_utility_on_found(const std::string& call_name, const FoundDevices& found, const ops::DeviceSequence& sequence,
                         const RunOptions& options = {}, const FailureSink& on_failure = {});

}  // namespace device_gui::cli
