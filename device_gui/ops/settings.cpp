#include "device_gui/ops/settings.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include "device_gui/ops/settings_defaults.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/cloud/http_client.hpp"

namespace device_gui::ops {
namespace {

struct Row {
  Setting setting;
  std::string_view name;
  const char* fallback;
};

constexpr std::array<Row, 6> kRows{{
    {Setting::DMS_API_URL, "VELMORA_DMS_API_URL", defaults::DMS_API_URL},
    {Setting::VERSION_URL, "VELMORA_VERSION_URL", defaults::VERSION_URL},
    {Setting::DOWNLOAD_PAGE_URL, "VELMORA_DOWNLOAD_PAGE_URL", defaults::DOWNLOAD_PAGE_URL},
    {Setting::UPLOAD_URL, "VELMORA_UPLOAD_URL", defaults::UPLOAD_URL},
    {Setting::CLOUD_APP_URL, "VELMORA_CLOUD_APP_URL", defaults::CLOUD_APP_URL},
    {Setting::DMS_TOKEN, "VELMORA_DMS_TOKEN", defaults::DMS_TOKEN},
}};

const Row& row(Setting setting) {
  for (const auto& r : kRows)
    if (r.setting == setting) return r;
  return kRows.front();
}

}  // namespace

std::string_view setting_name(Setting setting) { return row(setting).name; }

std::string setting_default(Setting setting) { return row(setting).fallback; }

std::string setting_value(Setting setting) {
  const auto& r = row(setting);
  if (const char* env = std::getenv(std::string(r.name).c_str())) return env;
  return r.fallback;
}

std::string url_host(std::string_view url) { return quarnel_firmware_api::url_host(url); }

bool is_loopback_host(std::string_view host) { return quarnel_firmware_api::is_loopback_host(host); }

bool is_allowed_url(std::string_view url) { return quarnel_firmware_api::is_allowed_url(url); }

std::string require_url(Setting setting) {
  auto value = setting_value(setting);
  auto name = std::string(setting_name(setting));
  if (value.empty()) throw quarnel_firmware_api::IOError("server address not configured: set " + name);
  if (!is_allowed_url(value))
    throw quarnel_firmware_api::IOError("refusing to contact " + value + " (" + name +
                                        "): only https, or http to a loopback address, is allowed");
  return value;
}

double seconds_setting(std::string_view name, double fallback) {
  const char* env = std::getenv(std::string(name).c_str());
  if (env == nullptr || *env == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(env, &end);
  if (end == env || *end != '\0' || !std::isfinite(value) || value <= 0.0) {
    quarnel_firmware_api::log::root()->warn("settings: ignoring {}={} (not a number of seconds above 0)", name, env);
    return fallback;
  }
  return value;
}

std::vector<std::string> describe_settings() {
  std::vector<std::string> out;
  for (const auto& r : kRows) {
    auto value = setting_value(r.setting);
    if (r.setting == Setting::DMS_TOKEN && !value.empty()) value = "*****";
    out.push_back(std::string(r.name) + "=" + value);
  }
  return out;
}

}  // namespace device_gui::ops
