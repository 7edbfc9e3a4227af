// The user's settings file: "velmora.toml" in the per-user data folder
// (`join_to_log_dir`), one top-level key per setting (settings.hpp lists
// them; "upload_url", "save_folder", "dms_timeout_s" ...). URLs and folders
// are strings, time-outs numbers of seconds, `upload_enabled` a boolean.
//
// Reading: the file is read once per process (again after a save through
// this module, or `reload_settings_file`). A file that cannot be used -
// unreadable, not TOML, a value of the wrong type or out of range - is
// reported once in the log as "<file>:<line>: <reason>", kept as the problem
// (`settings_file_problem`, which the window shows at start and `doctor`
// checks), and none of its values is used: a half-read file would mix the
// user's values with built-in ones without saying which. Such a file is never
// written by a mere run. A missing file is no problem.
//
// Writing (`save_settings`) happens only when the user saves (velmora-cli
// config, the Preferences dialog). Values are checked first
// (`check_setting_value`), nothing is written when one fails. Keys this
// program does not know are kept. A change to a key on a plain one-line
// "key = value" edits that line alone, so comments and layout stay; anything
// else (the key inside a table, a multi-line value) is written out again by
// the TOML library, which keeps keys and values but not comments. A file
// that is not TOML is copied to "velmora.toml.broken" before it is
// replaced. The new file goes to a temporary file in the same folder, is
// flushed to disk, renamed over the old one, and the folder is flushed, so
// a crash leaves the old file or the new one, never half of one.
//
// The DMS token is never a key (it belongs in the system's secret store).
//
// Thread safety: every function may be called from any thread; the cached
// file is guarded by a lock. Two processes saving at the same moment: the
// last rename wins (each file is whole).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace device_gui::ops {

inline constexpr std::string_view SETTINGS_FILE_NAME = "velmora.toml";
// Followed by the problem: the log line, the window's warning box and the CLI.
inline constexpr std::string_view SETTINGS_FILE_UNUSABLE_TEXT =
    "The settings file cannot be used, built-in values apply: ";

// join_to_log_dir("velmora.toml").
std::filesystem::path settings_file_path();

// "<file>:<line>: <reason>" when the settings file cannot be used, else none.
std::optional<std::string> settings_file_problem();

// The file's value of `key` in its text form ("true", "10", a URL), none when
// the file does not set it or cannot be used.
std::optional<std::string> settings_file_value(std::string_view key);

// Forgets what was read, so the next call reads the file again (and reports
// a problem again).
void reload_settings_file();

// One change: a value to set, or none to remove the key.
using SettingChange = std::pair<std::string, std::optional<std::string>>;

struct SaveResult {
  std::filesystem::path file;
  // Where a file that was not TOML was copied before it was replaced.
  std::optional<std::filesystem::path> broken_copy;
};

// Checks every value (ValueError with the check's text, nothing written),
// then writes all changes at once as described above and makes them the
// values in force in this process. Throws IOError when the file exists but
// cannot be read, or cannot be written.
SaveResult save_settings(const std::vector<SettingChange>& changes);

}  // namespace device_gui::ops
