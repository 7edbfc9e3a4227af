#include "device_gui/ops/set_status.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

#include "device_gui/ops/dms_settings.hpp"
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

qfa::SignalStorageOptions legacy_storage_options() {
  qfa::SignalStorageOptions options;
  options.erase_poll_interval_s = seconds_setting(LEGACY_ERASE_POLL_SETTING);
  options.erase_timeout_s = seconds_setting(LEGACY_ERASE_TIMEOUT_SETTING);
  return options;
}

// How far a state change got, for the line shown when the link drops.
enum class Progress { NOTHING_WRITTEN, STATE_SENT, STATE_WRITTEN };

// The request failures that mean the link is gone or the sensor no longer
// answers (the client's own 502 and 504), as opposed to the sensor refusing.
bool is_link_failure(const qfa::RequestError& error) {
  return dynamic_cast<const qfa::BadGatewayError*>(&error) != nullptr ||
         dynamic_cast<const qfa::TimeoutError*>(&error) != nullptr;
}

std::string read_version(qfa::JsonRestClient& client) {
  const auto version = client.read("/version")->response();
  if (!version.is_object() || !version.contains("version")) throw qfa::LookupError("/version has no \"version\"");
  return qfa::value_text(version["version"]);
}

// Sets the sensor's clock. The state change goes on when the sensor refuses
// the write (the row says so); a lost link ends it.
void sync_time(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
  try {
    client.update("/time", Json{{"t", now_us()}})->wait(true);
    notify_message(notify, device, "Synced device time.");
  } catch (const qfa::RequestError& error) {
    if (is_link_failure(error)) throw;
    notify_failure(notify, device, std::string(TIME_SYNC_ERROR_TEXT), std::current_exception());
  }
}

void erase_and_record_legacy_storage(qfa::JsonRestClient& client) {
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

void change_state(qfa::JsonRestClient& client, const qfa::DeviceRef& device, DeviceStatus target,
                  const std::string& dms_token, const Ask& ask, const Notify& notify, Progress& progress) {
  const auto current = state_of(client);
  const auto logging = static_cast<long long>(DeviceStatus::LOGGING);
  const auto download_ready = static_cast<long long>(DeviceStatus::DOWNLOAD_READY);
  // The firmware generation decides what "logging" and "download ready" do
  // to the storage, so it is known before anything is written: a sensor
  // whose generation cannot be told is left as it is.
  const auto version = read_version(client);
  const auto legacy = is_legacy_firmware(version);
  const bool generation_matters = target == DeviceStatus::LOGGING || target == DeviceStatus::DOWNLOAD_READY;
  if (generation_matters && !legacy) {
    throw qfa::ValueError("Cannot tell the firmware generation from its version '" + version +
                          "'; the state was not changed.");
  }
  const bool host_storage = generation_matters && *legacy;
  // Firmware below 0.4.0 leaves the storage to the host, which erases it
  // when logging starts; a storage that holds a recording is kept when the
  // sensor is logging already, and erased only after a yes otherwise.
  const bool erase = host_storage && target == DeviceStatus::LOGGING && current != logging;
  const bool erases_logged_data = erase && contains_logging_data(current);
  // A download cut short leaves the sensor downloading with its data still
  // on it: leaving that state erases as much as leaving "download ready".
  const bool holds_undownloaded_data =
      current == download_ready || current == static_cast<long long>(DeviceStatus::DOWNLOADING);
  const bool leaves_download_ready =
      holds_undownloaded_data && (target == DeviceStatus::READY || target == DeviceStatus::MEASURING);
  if (erases_logged_data || leaves_download_ready) {
    if (!ask || !ask(download_ready_question(device))) {
      notify_message(notify, device, std::string(MANUALLY_SKIPPED_TEXT));
      return;
    }
  }
  if (current != logging && target == DeviceStatus::LOGGING) {
    sync_time(client, device, notify);
    try {
      sync_dms_settings(client, dms_token);
      notify_message(notify, device, "Synced DMS settings.");
    } catch (...) {
      notify_failure(notify, device, std::string(DMS_SYNC_ERROR_TEXT), std::current_exception());
    }
  }
  progress = Progress::STATE_SENT;
  client.update("/info/settings", Json{{"s", static_cast<int>(target)}})->wait(true);
  progress = Progress::STATE_WRITTEN;
  if (host_storage && target == DeviceStatus::DOWNLOAD_READY) qfa::SignalStorage(client).record(true);
  if (erase) erase_and_record_legacy_storage(client);
  notify_message(notify, device, "Device successfully set to '" + status_upper_name(target) + "'");
}

// The leading numbers of a version text: "0.3.12-rc1" gives 0, 3, 12. They
// end at the first part that does not start with a digit, or after a part
// with anything behind its digits.
std::vector<std::uint64_t> leading_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (;;) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) break;
    numbers.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.starts_with('.')) break;
    text.remove_prefix(1);
  }
  return numbers;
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
          false, true};
}

Question download_ready_question(const qfa::DeviceRef& device) {
  return {sensor_title("Warning", device),
          "Device [" + device.address +
              "] has data ready for download.\nChanging status will erase all data on device. Continue?",
          false, true};
}

std::optional<bool> is_legacy_firmware(std::string_view version) {
  const auto numbers = leading_numbers(version);
  if (numbers.empty()) return std::nullopt;
  const std::vector<std::uint64_t> first_current{0, 4, 0};
  for (std::size_t i = 0; i < first_current.size(); ++i) {
    const auto number = i < numbers.size() ? numbers[i] : 0;
    if (number != first_current[i]) return number < first_current[i];
  }
  return false;
}

void set_status(qfa::JsonRestClient& client, const qfa::DeviceRef& device, DeviceStatus target,
                const std::string& dms_token, const Ask& ask, const Notify& notify) {
  auto progress = Progress::NOTHING_WRITTEN;
  try {
    change_state(client, device, target, dms_token, ask, notify, progress);
  } catch (const qfa::RequestError& error) {
    if (is_link_failure(error)) {
      const char* what = progress == Progress::NOTHING_WRITTEN ? "Link to the device lost, its state was not changed"
                         : progress == Progress::STATE_SENT ? "Link to the device lost, its state may have changed"
                                                            : "Link to the device lost after its state was written";
      throw qfa::IOError(std::string(what) + ": " + error.what());
    }
    if (dynamic_cast<const qfa::BadRequestError*>(&error) != nullptr ||
        dynamic_cast<const qfa::ServerError*>(&error) != nullptr) {
      throw DeviceRefusal(std::string(STATE_NOT_ALLOWED_TEXT));
    }
    throw;
  }
}

DeviceSequence set_status_sequence(DeviceStatus target, std::string dms_token, Ask ask) {
  return [target, dms_token = std::move(dms_token), ask = std::move(ask)](
             qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
    set_status(client, device, target, dms_token, ask, notify);
  };
}

}  // namespace device_gui::ops
