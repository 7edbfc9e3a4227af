#include "device_gui/ops/set_status.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/version_check.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/value_text.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/core/log.hpp"
#include "device_gui/ops/settings.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

std::string list_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long state_of(qfa::JsonRestClient& client) {
  const auto settings = client.read("/info/settings")->response();
  if (!settings.is_object() || !settings.contains("s")) throw qfa::LookupError("/info/settings has no \"s\"");
  const auto& s = settings["s"];
  if (!s.is_number_integer() && !s.is_number_unsigned()) {
    throw qfa::ValueError("/info/settings \"s\" is not an integer");
  }
  return s.get<long long>();
}

void control_legacy_storage(qfa::JsonRestClient& client, DeviceStatus target);

qfa::SignalStorageOptions legacy_storage_options() {
  qfa::SignalStorageOptions options;
  options.erase_poll_interval_s = seconds_setting(LEGACY_ERASE_POLL_SETTING, 1.0);
  options.erase_timeout_s = seconds_setting(LEGACY_ERASE_TIMEOUT_SETTING, 120.0);
  return options;
}

void change_state(qfa::JsonRestClient& client, const qfa::DeviceRef& device, DeviceStatus target,
                  const std::string& dms_token, const Ask& ask, const Notify& notify) {
  const auto current = state_of(client);
  const auto logging = static_cast<long long>(DeviceStatus::LOGGING);
  const auto download_ready = static_cast<long long>(DeviceStatus::DOWNLOAD_READY);
  if (current != logging && target == DeviceStatus::LOGGING) {
    // The clock is set in passing; its answer is not waited for.
    client.update("/time", Json{{"t", now_us()}});
    notify_message(notify, device, "Synced device time.");
    try {
      sync_dms_settings(client, dms_token);
      notify_message(notify, device, "Synced DMS settings.");
    } catch (...) {
      notify_failure(notify, device, std::string(DMS_SYNC_ERROR_TEXT), std::current_exception());
    }
  } else if (current == download_ready && (target == DeviceStatus::READY || target == DeviceStatus::MEASURING)) {
    if (!ask || !ask(download_ready_question(device.address))) {
      notify_message(notify, device, std::string(MANUALLY_SKIPPED_TEXT));
      return;
    }
  }
  client.update("/info/settings", Json{{"s", static_cast<int>(target)}})->wait(true);
  const auto version = client.read("/version")->response();
  if (!version.is_object() || !version.contains("version")) throw qfa::LookupError("/version has no \"version\"");
  if (is_legacy_firmware(qfa::value_text(version["version"]))) control_legacy_storage(client, target);
  notify_message(notify, device, "Device successfully set to '" + status_upper_name(target) + "'");
}

void control_legacy_storage(qfa::JsonRestClient& client, DeviceStatus target) {
  // Firmware below 0.4.0 leaves its signal storage to the host: stop the
  // recording when the data becomes ready for download; erase and start
  // recording when logging starts.
  if (target == DeviceStatus::DOWNLOAD_READY) {
    qfa::SignalStorage(client).record(true);
    return;
  }
  if (target != DeviceStatus::LOGGING) return;
  const auto options = legacy_storage_options();
  for (int attempt = 1;; ++attempt) {
    try {
      // A fresh storage each time: a failed attempt may have left the one
      // before half read.
      qfa::SignalStorage storage(client, "/mem", std::nullopt, options);
      storage.erase();
      break;
    } catch (const qfa::RequestError& error) {
      if (attempt >= LEGACY_ERASE_ATTEMPTS) throw;
      qfa::log::root()->warn("set_status: storage erase attempt {} failed: {}", attempt, error.what());
    }
  }
  qfa::SignalStorage(client, "/mem", std::nullopt, options).record();
}

}  // namespace

const std::vector<StatusEntry>& status_lookup() {
  static const std::vector<StatusEntry> entries{
      {"Logging", DeviceStatus::LOGGING},   {"Download ready", DeviceStatus::DOWNLOAD_READY},
      {"Measuring", DeviceStatus::MEASURING}, {"Shipping", DeviceStatus::SHIPPING},
      {"Ready", DeviceStatus::READY},       {"Factory reset", DeviceStatus::FACTORY_RESET},
  };
  return entries;
}

std::optional<DeviceStatus> status_from_list_text(std::string_view text) {
  const auto key = list_key(text);
  for (const auto& entry : status_lookup()) {
    if (list_key(entry.text) == key) return entry.status;
  }
  return std::nullopt;
}

std::string status_upper_name(DeviceStatus status) {
  std::string name(status_name(status));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

Question factory_reset_question() {
  return {"Warning",
          "Are you sure you want to perform a factory reset? This will erase all data and all settings like paired "
          "heart rate monitors and standby mode.",
          false};
}

Question download_ready_question(const std::string& address) {
  return {"Warning",
          "Device [" + address + "] has data ready for download.\nChanging status will erase all data on device. "
                                 "Continue?",
          false};
}

bool is_legacy_firmware(std::string_view version) {
  const auto order = compare_versions(version, "0.4.0");
  return order && *order < 0;
}

void set_status(qfa::JsonRestClient& client, const qfa::DeviceRef& device, DeviceStatus target,
                const std::string& dms_token, const Ask& ask, const Notify& notify) {
  try {
    change_state(client, device, target, dms_token, ask, notify);
  } catch (const qfa::BadRequestError&) {
    throw DeviceRefusal(std::string(STATE_NOT_ALLOWED_TEXT));
  } catch (const qfa::ServerError&) {
    throw DeviceRefusal(std::string(STATE_NOT_ALLOWED_TEXT));
  }
}

DeviceSequence set_status_sequence(DeviceStatus target, std::string dms_token, Ask ask) {
  return [target, dms_token = std::move(dms_token), ask = std::move(ask)](
             qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
    set_status(client, device, target, dms_token, ask, notify);
  };
}

}  // namespace device_gui::ops
