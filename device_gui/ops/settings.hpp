// Built-in settings of the application.
//
// Each setting has a compiled-in default (a CMake cache variable of the same
// name) and is overridable at run time by the environment variable of that
// name. Server addresses are empty unless configured; `require_url` turns an
// empty or unsafe address into the error an unreachable server gives, naming
// the setting. Plain http is allowed only to loopback hosts (the simulator's
// servers); anything else must be https (certificate verification is always
// on in the HTTP client).
//
// The token is a secret: `describe()` masks it, and it is never logged.
//
// Thread safety: reads the environment on every call; safe from any thread as
// long as nobody changes the environment concurrently (the in-process
// simulator sets it once, before the window is built).
#pragma once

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
};

// The environment variable / cache variable name, e.g. "VELMORA_DMS_API_URL".
std::string_view setting_name(Setting setting);
// The current value: the environment variable if set, else the built-in default.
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

// A duration in seconds from the environment variable `name` (by convention
// "VELMORA_<WHAT>_S", e.g. "VELMORA_DMS_TIMEOUT_S"), else `fallback`. Tests
// shorten time-outs and waits this way. A value that is not a finite number
// above 0 is ignored with a warning in the log.
double seconds_setting(std::string_view name, double fallback);

// All settings as "NAME=value" lines for diagnostics, the token masked.
std::vector<std::string> describe_settings();

}  // namespace device_gui::ops
