/*
 * Resolves the tool's configuration from two fixed tables: named settings (server addresses, save
 * folder, upload switch, DMS token) and time-outs in seconds. Each entry has an environment name,
 * a built-in default and a help text. A value comes from the first usable of four sources, in this
 * order: command line, environment, settings file, built-in default. `setting_keys` derives the
 * lower-case keys that the command line and the file use. Command-line values live in one
 * process-wide map behind a mutex. The DMS token stays out of the keys and is read from the
 * environment alone.
 */
#include "device_gui/ops/settings.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/dms_token.hpp"
#include "device_gui/ops/doctor.hpp"
#include "device_gui/ops/hr_pairing.hpp"
#include "device_gui/ops/set_status.hpp"
#include "device_gui/ops/settings_defaults.hpp"
#include "device_gui/ops/settings_file.hpp"
#include "device_gui/ops/update.hpp"
#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/sensor/firmware_update.hpp"

namespace device_gui::ops {
namespace {

namespace qfa = quarnel_firmware_api;

// One named setting: its enum value, environment name, built-in default, value kind, help text and
// whether a change applies at once.
struct Row {
  Setting setting;
  std::string_view name;
  const char* fallback;
  ValueKind kind;
  std::string_view meaning;
  bool applies_at_once;
};

// The DMS token row has an empty help text because it is never listed as a key;
// `describe_settings` shows it masked.
constexpr std::array<Row, 8> kRows{{
    {Setting::DMS_API_URL, "VELMORA_DMS_API_URL", defaults::DMS_API_URL, ValueKind::URL,
     "Device management server API (firmware, channels, calibration)", true},
    {Setting::VERSION_URL, "VELMORA_VERSION_URL", defaults::VERSION_URL, ValueKind::URL,
     "Version service asked for a newer release at start", false},
    {Setting::DOWNLOAD_PAGE_URL, "VELMORA_DOWNLOAD_PAGE_URL", defaults::DOWNLOAD_PAGE_URL, ValueKind::URL,
     "Download page named in the new-version box", false},
    {Setting::UPLOAD_URL, "VELMORA_UPLOAD_URL", defaults::UPLOAD_URL, ValueKind::URL, "Data-upload endpoint", true},
    {Setting::CLOUD_APP_URL, "VELMORA_CLOUD_APP_URL", defaults::CLOUD_APP_URL, ValueKind::URL,
     "Cloud web application opened by the Cloud tab", true},
    {Setting::DMS_TOKEN, "VELMORA_DMS_TOKEN", defaults::DMS_TOKEN, ValueKind::URL, "", true},
    // The built-in folder depends on the home folder: see builtin_text().
    {Setting::SAVE_FOLDER, "VELMORA_SAVE_FOLDER", "", ValueKind::FOLDER, "Folder the downloaded files are saved in",
     false},
    {Setting::UPLOAD_ENABLED, "VELMORA_UPLOAD_ENABLED", "true", ValueKind::BOOLEAN,
     "Upload each saved file to the data-upload endpoint", true},
}};

// Time-out settings: environment name, default in seconds and help text. Each one becomes a
// SECONDS key in `setting_keys`.
const std::array<SecondsSettingInfo, 19> kSeconds{{
    {"VELMORA_DOWNLOAD_RETRY_WAIT_S", 10.0, "Wait before a failed download is tried again"},
    {"VELMORA_UPLOAD_CONNECT_TIMEOUT_S", 10.0, "Connecting to the upload endpoint"},
    {"VELMORA_UPLOAD_STALL_TIMEOUT_S", 60.0, "An upload that has not moved for this long is given up"},
    {DMS_TIMEOUT_SETTING, DEFAULT_DMS_TIMEOUT_S, "Each request to the device management server"},
    {DMS_DOWNLOAD_TIMEOUT_SETTING, qfa::DEFAULT_DMS_DOWNLOAD_TIMEOUT_S, "Downloading a firmware image"},
    {DMS_PROCESSING_TIMEOUT_SETTING, qfa::DEFAULT_DMS_PROCESSING_TIMEOUT_S,
     "A server job, from start to finished"},
    {FW_ERASE_TIMEOUT_SETTING, qfa::FirmwareUploadOptions{}.erase_timeout_s,
     "The sensor's erase of its update area"},
    {FW_REQUEST_TIMEOUT_SETTING, qfa::DEFAULT_REQUEST_TIMEOUT, "Each request to the sensor during an update"},
    // hr_scanning.hpp cannot be included beside update.hpp (both name a
    // RESTART_TOOL_TEXT): its names and defaults, which the tests compare.
    {"VELMORA_HR_POLL_S", 0.5, "Polling a heart-rate monitor scan"},
    {"VELMORA_HR_SCAN_LIMIT_S", 60.0, "Longest heart-rate monitor scan"},
    {HR_PAIR_SPACING_SETTING, HR_PAIR_SPACING_S, "Pause between heart-rate pairing commands"},
    {LEGACY_ERASE_POLL_SETTING, 1.0, "Polling an old sensor's storage erase"},
    {LEGACY_ERASE_TIMEOUT_SETTING, 120.0, "Longest storage erase of an old sensor"},
    {DOCTOR_TIMEOUT_SETTING, DEFAULT_DOCTOR_TIMEOUT_S, "Each server check of the self-check"},
    {KEYRING_TIMEOUT_SETTING, DEFAULT_KEYRING_TIMEOUT_S, "Each call to the system keyring"},
    {"VELMORA_STATION_SCAN_S", 3.0, "Each scan pass of the station on a free dongle"},
    {"VELMORA_STATION_REACH_S", 30.0, "A sensor no scan has seen for this long is out of the station's reach"},
    {"VELMORA_STATION_BACKOFF_FIRST_S", 60.0, "The station's first wait before a failed sensor is tried again"},
    {"VELMORA_STATION_BACKOFF_MAX_S", 1800.0, "The station's longest wait before a failed sensor is tried again"},
}};

// Linear search; a `Setting` not in the table falls back to the first row.
const Row& row(Setting setting) {
  for (const auto& r : kRows)
    if (r.setting == setting) return r;
  return kRows.front();
}

// Example: "VELMORA_UPLOAD_URL" loses its 8-character prefix and becomes "upload_url".
std::string key_of(std::string_view env_name) {
  std::string key(env_name.substr(env_name.starts_with("VELMORA_") ? 8 : 0));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Shortest form that reads back to the same double: 10.0 gives "10", 0.5 gives "0.5".
std::string number_text(double value) { return fmt::format("{}", value); }

// Without HOME (or USERPROFILE on Windows) the folder is built under the current working folder.
std::string home_documents_folder() {
  const char* home = std::getenv("HOME");
#ifdef _WIN32
  if (!home) home = std::getenv("USERPROFILE");
#endif
  const std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::current_path();
  return (base / "Documents" / "Dovrana_Velmora").lexically_normal().string();
}

std::mutex& command_line_mutex() {
  static std::mutex m;
  return m;
}
// `std::less<>` lets lookups use a `string_view` key without building a string.
std::map<std::string, std::string, std::less<>>& command_line_values() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}
std::optional<std::string> command_line_value(std::string_view key) {
  const std::lock_guard lock(command_line_mutex());
  const auto& values = command_line_values();
  // The value is copied out while the lock is held, so a concurrent set or clear cannot change it
  // afterwards.
  if (auto it = values.find(key); it != values.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> env_value(const std::string& name) {
  if (const char* env = std::getenv(name.c_str())) return std::string(env);
  return std::nullopt;
}

std::optional<double> parse_seconds(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  // A value is accepted only if the whole text is a finite number above 0. "2.5" gives 2.5, while
  // "2.5s", "0" and "" are rejected.
  if (s.empty() || end == s.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0.0) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "yes" || s == "1") return true;
  if (s == "false" || s == "no" || s == "0") return false;
  return std::nullopt;
}

// An environment value that the setting's kind accepts; others are ignored
// with a warning (an empty one too, except for a URL, where "" has always
// meant "not configured").
std::optional<std::string> usable_env_value(const SettingKey& key) {
  auto env = env_value(key.env_name);
  if (!env) return std::nullopt;
  // A URL from the environment is passed on unchecked; `require_url` checks it before use.
  if (key.kind == ValueKind::URL) return env;
  if (env->empty()) return std::nullopt;
  try {
    // Non-URL values come back in canonical form, for example "YES" becomes "true".
    return check_setting_value(key.key, *env, false);
  } catch (const std::exception& e) {
    qfa::log::root()->warn("settings: ignoring {}={} ({})", key.env_name, *env, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string_view origin_text(Origin origin) {
  switch (origin) {
    case Origin::COMMAND_LINE:
      return "command line";
    case Origin::ENVIRONMENT:
      return "environment";
    case Origin::FILE:
      return "file";
    case Origin::DEFAULT:
      return "default";
  }
  return "default";
}

std::span<const SecondsSettingInfo> seconds_settings() { return kSeconds; }

const std::vector<SettingKey>& setting_keys() {
  // Built once, on first use. Setting rows come before time-outs, and that order is the order of
  // `known_keys_text`.
  static const std::vector<SettingKey> keys = [] {
    std::vector<SettingKey> out;
    for (const auto& r : kRows) {
      if (r.setting == Setting::DMS_TOKEN) continue;
      out.push_back({key_of(r.name), std::string(r.name), r.kind, std::string(r.meaning), r.applies_at_once});
    }
    // Time-outs are read when a run starts, so a change applies to the next run.
    for (const auto& s : kSeconds)
      out.push_back({key_of(s.name), std::string(s.name), ValueKind::SECONDS,
                     std::string(s.meaning) + " (seconds)", true});
    return out;
  }();
  return keys;
}

const SettingKey* find_setting_key(std::string_view key) {
  for (const auto& k : setting_keys())
    if (k.key == key) return &k;
  return nullptr;
}

std::string known_keys_text() {
  std::string out;
  for (const auto& k : setting_keys()) out += (out.empty() ? "" : ", ") + k.key;
  return out;
}

// The token maps to "", a key that matches nothing, so it never goes through `resolve_setting`.
std::string setting_key(Setting setting) { return setting == Setting::DMS_TOKEN ? "" : key_of(row(setting).name); }

std::string builtin_setting_value(std::string_view key) {
  for (const auto& r : kRows) {
    if (r.setting == Setting::DMS_TOKEN || key_of(r.name) != key) continue;
    // The save folder is computed on each call, because it depends on the home folder.
    if (r.setting == Setting::SAVE_FOLDER) return home_documents_folder();
    return r.fallback;
  }
  for (const auto& s : kSeconds)
    if (key_of(s.name) == key) return number_text(s.fallback);
  return "";
}

const SettingKey& require_setting_key(std::string_view key) {
  // The token key is refused by name before the lookup, so it gets its own message instead of
  // "Unknown setting".
  if (key == DMS_TOKEN_KEY) throw qfa::ValueError(std::string(TOKEN_KEY_REFUSED_TEXT));
  const auto* k = find_setting_key(key);
  if (k == nullptr)
    throw qfa::ValueError(fmt::format("Unknown setting '{}'. Known settings: {}", key, known_keys_text()));
  return *k;
}

std::string check_setting_value(std::string_view key, std::string_view text, bool create_folder) {
  const auto* k = &require_setting_key(key);
  switch (k->kind) {
    case ValueKind::URL:
      if (!is_allowed_url(text))
        throw qfa::ValueError(
            fmt::format("{}: '{}' is not allowed: use https, or http to a loopback address", key, text));
      return std::string(text);
    case ValueKind::FOLDER: {
      const std::filesystem::path folder(text);
      // A relative path such as "data" is refused whether or not the folder is created.
      if (text.empty() || !folder.is_absolute())
        throw qfa::ValueError(fmt::format("{}: '{}' is not an absolute folder path", key, text));
      if (create_folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // `create_directories` may succeed while a file stands at the path; `is_directory` catches
        // that, and the message then names the file instead of an error code.
        if (ec || !std::filesystem::is_directory(folder, ec))
          throw qfa::ValueError(fmt::format("{}: cannot create the folder '{}'{}", key, text,
                                            ec ? ": " + ec.message() : std::string(": a file is in the way")));
      }
      return folder.lexically_normal().string();
    }
    case ValueKind::BOOLEAN:
      // Canonical output lets callers compare with the exact string "true".
      if (const auto b = parse_boolean(text)) return *b ? "true" : "false";
      throw qfa::ValueError(fmt::format("{}: '{}' is not a boolean (true/false/yes/no/1/0)", key, text));
    case ValueKind::SECONDS:
      // Example: "2.50" is stored as "2.5".
      if (const auto s = parse_seconds(text)) return number_text(*s);
      throw qfa::ValueError(fmt::format("{}: '{}' is not a number of seconds above 0", key, text));
  }
  // Reached only by a `ValueKind` that the switch does not name.
  return std::string(text);
}

void set_command_line_setting(std::string_view key, std::string value) {
  const std::lock_guard lock(command_line_mutex());
  // A later value for the same key replaces the earlier one.
  command_line_values().insert_or_assign(std::string(key), std::move(value));
}

void clear_command_line_settings() {
  const std::lock_guard lock(command_line_mutex());
  command_line_values().clear();
}

// Precedence: command line, then a usable environment value, then the settings file, then the
// built-in default. An unknown or token key throws before any source is read.
ResolvedSetting resolve_setting(std::string_view key) {
  const auto* k = &require_setting_key(key);
  if (auto v = command_line_value(key)) return {*v, Origin::COMMAND_LINE};
  if (auto v = usable_env_value(*k)) return {*v, Origin::ENVIRONMENT};
  if (auto v = settings_file_value(key)) return {*v, Origin::FILE};
  return {builtin_setting_value(key), Origin::DEFAULT};
}

std::string_view setting_name(Setting setting) { return row(setting).name; }

std::string setting_default(Setting setting) { return builtin_setting_value(setting_key(setting)); }

std::string setting_value(Setting setting) {
  if (setting == Setting::DMS_TOKEN) {
    const auto& r = row(setting);
    // An environment variable that is set but empty still wins over the built-in token.
    if (auto env = env_value(std::string(r.name))) return *env;
    return r.fallback;
  }
  return resolve_setting(setting_key(setting)).value;
}

// Works because every source this file canonicalises yields "true" or "false", and the built-in
// default is "true".
bool upload_enabled() { return setting_value(Setting::UPLOAD_ENABLED) == "true"; }

std::string url_host(std::string_view url) { return quarnel_firmware_api::url_host(url); }

bool is_loopback_host(std::string_view host) { return quarnel_firmware_api::is_loopback_host(host); }

bool is_allowed_url(std::string_view url) { return quarnel_firmware_api::is_allowed_url(url); }

std::string require_url(Setting setting) {
  auto value = setting_value(setting);
  auto name = std::string(setting_name(setting));
  // Both failures name the environment variable so the user knows what to set.
  if (value.empty()) throw quarnel_firmware_api::IOError("server address not configured: set " + name);
  if (!is_allowed_url(value))
    throw quarnel_firmware_api::IOError("refusing to contact " + value + " (" + name +
                                        "): only https, or http to a loopback address, is allowed");
  return value;
}

// Same precedence as `resolve_setting`, but each source must parse as seconds. A command-line or
// file value that does not parse falls through silently, while a bad environment value is logged.
// Nothing is cached, so every call reads the sources again.
double seconds_setting(std::string_view name, double fallback) {
  const auto key = key_of(name);
  if (auto v = command_line_value(key))
    if (auto s = parse_seconds(*v)) return *s;
  const char* env = std::getenv(std::string(name).c_str());
  // An empty environment value is skipped without a warning.
  if (env != nullptr && *env != '\0') {
    if (auto s = parse_seconds(env)) return *s;
    quarnel_firmware_api::log::root()->warn("settings: ignoring {}={} (not a number of seconds above 0)", name, env);
  }
  // The settings file is consulted only for names that map to a known key.
  if (find_setting_key(key) != nullptr)
    if (auto v = settings_file_value(key))
      if (auto s = parse_seconds(*v)) return *s;
  return fallback;
}

double seconds_setting(std::string_view name) {
  // Matches the exact environment name. A name that is not in the time-out table is treated as a
  // programming error.
  for (const auto& s : kSeconds)
    if (s.name == name) return seconds_setting(name, s.fallback);
  throw std::invalid_argument("not a time-out setting: " + std::string(name));
}

std::vector<std::string> describe_settings() {
  std::vector<std::string> out;
  for (const auto& r : kRows) {
    auto value = setting_value(r.setting);
    // The token is masked whenever it is set, so the lines can be shown or logged.
    if (r.setting == Setting::DMS_TOKEN && !value.empty()) value = "*****";
    out.push_back(std::string(r.name) + "=" + value);
  }
  return out;
}

}  // namespace device_gui::ops
