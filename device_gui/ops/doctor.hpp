// The station's self-check (`velmora-cli doctor`, and the window's start when
// no dongle can be used): can this machine run the tool, and if not, what to
// do about it. Each check gives one line "ok|warn|fail: what — how to fix".
//
// Checks, in this order: the BLED112 dongles (by USB id, through the port
// listing), each dongle port's opening (permission, another program holding
// it), each configured server's reachability (its TLS certificate verified by
// the HTTP client), the DMS token (where it comes from, and whether the
// server accepts it), the save folder and the data folder (writable, free
// space), the settings file (readable and usable), the time zone the CSV
// files carry, the keyring.
//
// Servers are asked with the time-out VELMORA_DOCTOR_TIMEOUT_S (default 5 s);
// the token check with the DMS time-out. The token never appears in a line.
//
// Threads: blocks on the network, the keyring and the file system; call from
// one thread (not the GUI thread while its window is open: the keyring check
// runs a nested event loop).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace device_gui::ops {

inline constexpr std::string_view DOCTOR_TIMEOUT_SETTING = "VELMORA_DOCTOR_TIMEOUT_S";
inline constexpr double DEFAULT_DOCTOR_TIMEOUT_S = 5.0;
// Free space below this in a folder files are written to gives a warning.
inline constexpr unsigned long long LOW_SPACE_BYTES = 1000ULL * 1000ULL * 1000ULL;
inline constexpr std::string_view DIALOUT_COMMAND = "sudo usermod -aG dialout $USER";
inline constexpr std::string_view UDEV_RULE_NAME = "60-velmora-bled112.rules";

enum class CheckLevel { OK, WARN, FAIL };

struct CheckLine {
  std::string check;  // a short name: "dongles", "port", "server", "token", ...
  CheckLevel level = CheckLevel::OK;
  std::string what;
  std::string fix;  // empty when there is nothing to do
};

// "ok", "warn", "fail".
std::string_view check_level_text(CheckLevel level);
// "fail: what — fix" ("ok: what" without a fix).
std::string check_line_text(const CheckLine& line);
// The lines as a JSON array of {"check", "level", "what", "fix"} objects.
std::string check_lines_json(const std::vector<CheckLine>& lines);
bool any_failed(const std::vector<CheckLine>& lines);

// What the checks look at; the defaults are the real ones.
struct DoctorInputs {
  // The `--dms-token` value, empty when none was given.
  std::string command_line_token;
  std::function<std::vector<std::string>()> list_dongles;  // null: enumerate_bled112_adapters
  std::filesystem::path save_folder;                      // empty: default_savepath()
};

// The dongle checks alone: the dongles found, then one line per port.
std::vector<CheckLine> check_dongles(const DoctorInputs& inputs = {});
// What holds `port` open, as "name (pid N)" per process; empty when the
// system does not say (or nothing does).
std::vector<std::string> port_holders(const std::string& port);

// Every check, in the order above.
std::vector<CheckLine> run_doctor(const DoctorInputs& inputs = {});

}  // namespace device_gui::ops
