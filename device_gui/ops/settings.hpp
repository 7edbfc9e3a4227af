// Built-in settings of the application.
//
// Each setting has a compiled-in default (a CMake cache variable of the same
// name), may be kept in the user's settings file (settings_file.hpp) under its
// key (the variable's name in lower case without "VELMORA_", e.g.
// "upload_url"), and is overridable at run time by the environment variable.
// Where a value comes from, first match wins:
//   command line (`set_command_line_setting`) > environment > file > built-in.
// The environment stays above the file so that scripts, tests and the
// simulator can point a run elsewhere without touching the user's file.
// Server addresses are empty unless configured; `require_url` turns an
// empty or unsafe address into the error an unreachable server gives, naming
// the setting. Plain http is allowed only to loopback hosts (the simulator's
// servers); anything else must be https (certificate verification is always
// on in the HTTP client).
//
// The token is a secret: `describe()` masks it, and it is never logged.
//
// Thread safety: reads the environment on every call and the settings file's
// cached values under a lock; safe from any thread as long as nobody changes
// the environment concurrently (the in-process simulator sets it once, before
// the window is built). Command-line values are set once at start, before
// other threads read settings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace device_gui::ops {

enum class Setting {
  DMS_API_URL,
  VERSION_URL,
  DOWNLOAD_PAGE_URL,
  UPLOAD_URL,
  CLOUD_APP_URL,
  DMS_TOKEN,
  // Where downloads are saved: default "~/Documents/Dovrana_Velmora".
  SAVE_FOLDER,
  // "true"/"false": whether a saved file is sent to the upload endpoint.
  UPLOAD_ENABLED,
};

// The name the DMS token would have as a key; it is never one (the token is
// kept in the system's secret store, not in the settings file).
inline constexpr std::string_view DMS_TOKEN_KEY = "dms_token";
inline constexpr std::string_view TOKEN_KEY_REFUSED_TEXT = "Use 'velmora-cli token set' for the token";

enum class ValueKind { URL, FOLDER, BOOLEAN, SECONDS };
enum class Origin { COMMAND_LINE, ENVIRONMENT, FILE, DEFAULT };
// "command line", "environment", "file", "default".
std::string_view origin_text(Origin origin);

// The time-outs and waits that can be set: the one list the settings file,
// `velmora-cli config` and the Preferences dialog share. `name` is the
// environment variable; `fallback` the built-in value.
struct SecondsSettingInfo {
  std::string_view name;
  double fallback;
  std::string_view meaning;
};
std::span<const SecondsSettingInfo> seconds_settings();

// Every setting the settings file holds, in the order they are listed.
struct SettingKey {
  std::string key;       // "upload_url"
  std::string env_name;  // "VELMORA_UPLOAD_URL"
  ValueKind kind;
  std::string meaning;
  // False where a running window keeps the value it started with (the
  // Download tab's folder, the version check at start): a change needs a
  // restart there.
  bool applies_at_once;
};
const std::vector<SettingKey>& setting_keys();
// nullptr for a key that is not a setting.
const SettingKey* find_setting_key(std::string_view key);
// The key's entry; throws ValueError for the token ("Use 'velmora-cli token
// set' for the token") or an unknown key (naming the known ones).
const SettingKey& require_setting_key(std::string_view key);
// "upload_url, dms_api_url, ..." for messages.
std::string known_keys_text();
// The key of a setting ("" for the token, which has none).
std::string setting_key(Setting setting);

struct ResolvedSetting {
  std::string value;
  Origin origin = Origin::DEFAULT;
};
// The value in force for `key` and where it came from. Throws ValueError for
// a key that is not a setting (the text of `check_setting_value`).
ResolvedSetting resolve_setting(std::string_view key);
// The built-in value of `key` ("" for an unknown key).
std::string builtin_setting_value(std::string_view key);

// Checks `text` as a value of `key` and returns it in its stored form
// ("yes" -> "true", "10" -> "10"). Throws ValueError with the text the CLI
// and the dialog show: an unknown key (naming the known ones), the token,
// a URL that is neither https nor http to a loopback host, a folder that is
// not absolute or (with `create_folder`) cannot be created, a number of
// seconds that is not finite and above 0, a boolean not among
// true/false/yes/no/1/0.
std::string check_setting_value(std::string_view key, std::string_view text, bool create_folder = true);

// A value given on a program's command line for this run; it wins over
// everything else. Call at start, before other threads read settings.
void set_command_line_setting(std::string_view key, std::string value);
void clear_command_line_settings();

// The environment variable / cache variable name, e.g. "VELMORA_DMS_API_URL".
std::string_view setting_name(Setting setting);
// The current value: command line, environment variable (also when set to
// ""), settings file, built-in default; the token never comes from the file.
std::string setting_value(Setting setting);
// The built-in default alone.
std::string setting_default(Setting setting);

// The address of a URL setting, checked: raises an IOError naming the
// setting when it is empty ("... is not configured"), or when it uses
// plain http to a host that is not a loopback address, or another scheme.
std::string require_url(Setting setting);

// True when `url` may be contacted: https anywhere, http only on loopback.
bool is_allowed_url(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// The host part of an http(s) URL ("" when it cannot be found).
std::string url_host(std::string_view url);

// A duration in seconds named by its environment variable `name` (by
// convention "VELMORA_<WHAT>_S", e.g. "VELMORA_DMS_TIMEOUT_S"): from the
// command line, the environment, the settings file (key "dms_timeout_s"),
// else `fallback`. Tests shorten time-outs and waits this way. An environment
// value that is not a finite number above 0 is ignored with a warning in the
// log.
double seconds_setting(std::string_view name, double fallback);
// The same with the built-in value of `seconds_settings()`; a name not in
// that table is a programming error (std::invalid_argument).
double seconds_setting(std::string_view name);

// Whether saved files are uploaded (UPLOAD_ENABLED).
bool upload_enabled();

// All settings as "NAME=value" lines for diagnostics, the token masked.
std::vector<std::string> describe_settings();

}  // namespace device_gui::ops
