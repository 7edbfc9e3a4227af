// What velmora-cli's device subcommands share: the `--simulate` switch, the
// choice of devices (`--device ADDR ...` or every sensor a scan finds), the
// run of one per-device sequence on every dongle in parallel with the
// progress on the terminal, questions asked on the terminal, and Ctrl+C as
// the cancel flag. A command puts the first and the last together through
// `with_devices` (device_command.hpp).
//
// Output rules: standard output carries a command's results (lines prefixed
// with the device name, file paths, JSON); standard error carries progress,
// failures and the simulation's start line. On a terminal, standard error
// shows one progress bar per device, redrawn in place; otherwise plain lines.
//
// Threads: everything here is called from the main thread, except the
// `Notify` and `Ask` it hands out, which the BLE workers call (serialised
// inside).
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/core/errors.hpp"

namespace velmora::sim {
class InProcessSimulation;
}

namespace device_gui::cli {

// A command line that cannot be run as given (an ambiguous --device, a
// channel the server does not offer): `report_failure` prints "Error: " and
// the text and the command exits with USAGE_STATUS. Thrown before any
// sensor is contacted.
QFA_DECLARE_ERROR(UsageError, public quarnel_firmware_api::ValueError);

// ---------------------------------------------------------------- simulate

// Adds `--simulate` ("Run against the built-in simulated world").
void add_simulate_flag(CLI::App& sub, bool& simulate);

// With `simulate`, starts the default simulated world in process, points the
// settings at it and says so on standard error; keep the result alive while
// the command runs. Null otherwise.
std::unique_ptr<velmora::sim::InProcessSimulation> start_simulation_if(bool simulate);

// The save folder `--out` names (the configured default when empty), checked
// before any sensor is touched; nothing when it takes no file, after
// "Error: ..." on standard error.
std::optional<std::filesystem::path> checked_save_folder(const std::string& out);

// ---------------------------------------------------------------- devices

struct DeviceSelection {
  std::vector<std::string> addresses;  // the sensors named with --device
  bool all = false;                    // --all
  // Reading commands work on every sensor found unless some are named;
  // writing commands (`add_target_options`) need --device or --all.
  bool all_by_default = true;
  double scan_seconds = 3.0;
};

// A check for an option that must be a number above 0 (a length of time):
// "must be above 0" rather than the whole range of a double.
CLI::Validator above_zero();

// For commands that only read: `--device ADDR` (repeatable; default: every
// sensor found) and `--scan-seconds S`.
void add_device_options(CLI::App& sub, DeviceSelection& selection);

// The sensors among `sensors` that `wanted` names (see `find_devices`): one
// for a full address, any number for a label or a name.
std::vector<std::shared_ptr<ops::NimbaDevice>> sensors_named(
    const std::string& wanted, const std::vector<std::shared_ptr<ops::NimbaDevice>>& sensors);

// For commands that write into the sensors: `--device ADDR` (repeatable) or
// `--all` (not both), and `--scan-seconds S`. With neither, `find_devices`
// lists the sensors in reach instead of choosing any.
void add_target_options(CLI::App& sub, DeviceSelection& selection);

// The BLED112 dongles plugged in that no other program holds; each one held
// is named on standard error ("Skipping dongle PORT: in use by another
// program"). Throws BleDongleError "No BLE dongle found. Plug in a BLE
// dongle." without dongles and, at once, "... all dongles are in use by
// another program." when every one is held (rather than failing each
// sensor's connection after its time-outs).
std::vector<std::string> free_dongle_ports();

struct FoundDevices {
  std::vector<std::shared_ptr<ops::NimbaDevice>> devices;  // in the order asked for, else by address
  std::vector<std::string> dongle_ports;                  // the dongles that scanned without failure
  std::vector<std::string> missing;                       // addresses asked for and not found
  // A writing command was given neither --device nor --all: nothing was
  // chosen and `run_on_devices` returns NO_CHOICE_STATUS untouched.
  bool nothing_chosen = false;
};

// A command line that cannot be run: nothing was contacted.
inline constexpr int USAGE_STATUS = 2;
inline constexpr int NO_CHOICE_STATUS = USAGE_STATUS;
// The run was stopped by Ctrl+C (as a shell reports a program ended by it).
inline constexpr int INTERRUPTED_STATUS = 130;

// Scans on every BLED112 dongle for `selection.scan_seconds` and picks the
// devices asked for or every sensor found that passes `keep` (all when
// null). A sensor is asked for by what the tool prints of it: its full
// address, its short label (the address's last two bytes, "F9:6E" as in
// "NIMBA F9:6E") or its name, without regard to case; the colons may be
// left out. A full address wins; a label or name that fits several sensors
// throws UsageError naming them all.
// Prints "Device ADDR not found" on standard error for each one missing and
// "Skipping dongle ..." for a dongle that failed. When the selection needs a
// choice and has none, prints the sensors in reach on standard error and
// returns with `nothing_chosen`. Throws BleDongleError
// "No BLE dongle found. Plug in a BLE dongle." without dongles.
FoundDevices find_devices(const DeviceSelection& selection,
                          const std::function<bool(const ops::NimbaDevice&)>& keep = {});

// ---------------------------------------------------------------- running

// Set by SIGINT (Ctrl+C) once `install_cancel_on_interrupt` has run (as
// `with_devices` does before the sensors' work); a second SIGINT ends the
// program at once with INTERRUPTED_STATUS. `with_devices` exits with
// INTERRUPTED_STATUS when it is set.
const ops::CancelFlag& cancel_flag();
void install_cancel_on_interrupt();
// The same for SIGTERM too (a service manager's stop), for commands that run
// until they are stopped.
void install_cancel_on_stop_signals();

// One per-device sequence on a borrowed dongle. Returns the device's result
// line (printed on standard output, prefixed with the device name, unless
// empty); throws to fail the device.
using DeviceCall = std::function<std::string(quarnel_firmware_api::BleBlueGigaClient& dongle,
                                             const std::shared_ptr<ops::NimbaDevice>& device, const ops::Notify& notify)>;

struct RunOptions {
  // `DeviceMessage` lines go to standard output (a command whose messages
  // are its result, such as `info`) or to standard error (progress chatter,
  // such as `download`, which prints its file paths itself).
  bool messages_to_stdout = true;
};

// Thrown by a `DeviceCall` whose failure its own notifications have already
// shown: `run_on_devices` counts the device as failed without printing the
// failure a second time.
QFA_DECLARE_ERROR(DeviceFailureShown, public quarnel_firmware_api::RuntimeError);

// Runs `call` for every device on the pool of BLE workers over the dongles
// in `ports` (one device per dongle at a time, all dongles in parallel),
// showing the progress. A failing device does not stop the others; its
// failure is printed as "NAME: Kind: text" on standard error. Returns 0 when
// every device succeeded and nothing was missing, NO_CHOICE_STATUS when
// nothing was chosen (no device contacted), else 1. Ctrl+C reaches the
// calls through `cancel_flag` once `with_devices` has handed it over.
int run_on_devices(const std::string& call_name, const FoundDevices& found, const DeviceCall& call,
                   const RunOptions& options = {});

// A result line on standard output at once (flushed), above the progress
// bars of the `run_on_devices` under way if any. From any thread.
void print_result_line(const std::string& line);

// ---------------------------------------------------------------- questions

// Adds `--yes,-y` with the command's own help text (what it answers).
void add_yes_flag(CLI::App& sub, bool& yes, const std::string& help);

// The answer the command line gives a question without asking it, or
// nothing to ask it on the terminal.
using PresetAnswer = std::function<std::optional<bool>(const ops::Question&)>;

// An `Ask` for the per-device sequences: the preset answer where there is
// one; otherwise the question on standard error, its line starting with the
// address of the sensor it is about when a `run_on_devices` call asks it,
// and the answer read from standard input (one question at a time across workers, "y" or "yes" in
// any case is yes, an empty line the question's default, anything else no).
// Without a terminal on standard input the question is refused: the device
// fails with "Question needs a terminal (use OPTIONS): " and the question's
// text, OPTIONS being what answers it on the command line.
ops::Ask terminal_ask(PresetAnswer preset, std::string options = "--yes");
// Yes to every question with `yes_to_all`, else each one asked.
ops::Ask terminal_ask(bool yes_to_all);

}  // namespace device_gui::cli
