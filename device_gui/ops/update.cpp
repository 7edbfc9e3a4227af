/*
 * Runs the firmware update on one sensor and across a pool of sensors. run_update_job announces
 * every sensor, maps run_update_on_client onto the BLE pool with update_channel as the opener, and
 * tallies the outcomes into the closing text. run_update_on_client connects and calls
 * update_sequence. That checks logged data, the battery, the "info" flag of /fw and the channel,
 * then builds the DMS and firmware-update clients and hands off to _update_to_target_version. The
 * shared cancel flag is only honoured before the upload, and failures are caught in
 * run_update_on_client and become FAILED.
 */
#include "device_gui/ops/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <utility>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/nimba.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/core/value_text.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

namespace {

constexpr const char* NIMBA_CHANNEL = "nimba";
constexpr const char* SOLVANE_CHANNEL = "solvane";

// Trims whitespace at both ends; an empty or all-blank text gives "". E.g. "  1.2.3\n" -> "1.2.3".
std::string strip(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Returns the key's value or throws a LookupError naming the URI, e.g. `/fw has no "info"`, so a
// non-object answer fails the same way as a missing key.
const qfa::Json& member(const qfa::Json& answer, const char* key, const std::string& uri) {
  if (!answer.is_object() || !answer.contains(key)) throw qfa::LookupError(uri + " has no \"" + key + "\"");
  return answer[key];
}

// Accepts any JSON number, integer or float; anything else, null included, is a ValueError quoting
// the dumped value.
double number(const qfa::Json& value, const std::string& what) {
  if (!value.is_number()) throw qfa::ValueError(what + " is not a number: " + value.dump());
  return value.get<double>();
}

// The channel id of "/fw" as a number (the sensor reports a number; a text of
// digits is taken too).
std::optional<int> channel_id(const qfa::Json& channel) {
  if (channel.is_number_integer()) return channel.get<int>();
  if (channel.is_string()) {
    const auto text = channel.get<std::string>();
    // Fewer than ten digits keeps stoi within int range: "123456789" is the longest text accepted.
    // A sign, blank or decimal point yields nullopt.
    if (!text.empty() && text.size() < 10 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      return std::stoi(text);
  }
  // A float, bool, null or unusable text gives nullopt, which update_sequence reports as a channel
  // it could not look up.
  return std::nullopt;
}

}  // namespace

UpdateTarget UpdateTarget::from_entries(const std::string& channel_text, const std::string& version_text) {
  UpdateTarget target;
  target.channel = channel_text;
  // Only the version is trimmed, and "latest" is compared after trimming, so " latest " also means
  // newest. The channel stays as typed, "current" included, for update_sequence to resolve.
  target.version = strip(version_text);
  if (target.version == VERSION_ENTRY_DEFAULT) target.version.clear();
  return target;
}

UpdateSettings UpdateSettings::from_environment(std::string token, std::map<int, std::string> channels) {
  UpdateSettings settings;
  settings.token = std::move(token);
  settings.channels = std::move(channels);
  // Each timeout falls back to a default: the DMS download and processing ones to the library
  // defaults, the erase and request ones to the values the structs already hold.
  settings.dms.api_root = require_url(Setting::DMS_API_URL);
  settings.dms.request_timeout_s = dms_timeout_s();
  settings.dms.download_timeout_s =
      seconds_setting(DMS_DOWNLOAD_TIMEOUT_SETTING, qfa::DEFAULT_DMS_DOWNLOAD_TIMEOUT_S);
  settings.dms.processing_timeout_s =
      seconds_setting(DMS_PROCESSING_TIMEOUT_SETTING, qfa::DEFAULT_DMS_PROCESSING_TIMEOUT_S);
  // The field's own initial value is the fallback, so an unset variable leaves the
  // FirmwareUploadOptions default.
  settings.upload.erase_timeout_s = seconds_setting(FW_ERASE_TIMEOUT_SETTING, settings.upload.erase_timeout_s);
  settings.request_timeout_s = seconds_setting(FW_REQUEST_TIMEOUT_SETTING, settings.request_timeout_s);
  return settings;
}

bool _update_to_target_version(qfa::FirmwareUpdate& fw_client, const std::string& channel, const std::string& version,
                               bool allow_draft_firmware, qfa::FirmwareInfoCallback new_firmware_info_cb,
                               qfa::FirmwareProgressFn progress_fn) {
  // The request is seeded from the sensor's current device info, then the target fields are
  // overwritten; an empty version asks for the newest on the channel.
  auto request = qfa::FirmwareUpdate::image_request(fw_client.query_device_info());
  request.target_channel_tid = channel;
  request.target_version = version;
  request.allow_draft_firmware = allow_draft_firmware;
  request.new_firmware_info_cb = std::move(new_firmware_info_cb);
  auto image = fw_client.dms().download_update_firmware_image(request);
  // No image from the server means nothing newer to install, so no upload is attempted and the
  // caller reports up to date.
  if (!image) return false;
  fw_client.upload_firmware_image(*image, std::move(progress_fn));
  return true;
}

// Rounds rather than truncates (fmt "{:.0f}"): 0.256 -> "26%", 0.3 -> "30%".
std::string whole_percent(double fraction) { return fmt::format("{:.0f}%", fraction * 100.0); }

Question battery_question(double fraction, const qfa::DeviceRef& device) {
  return {sensor_title("Warning", device),
          "Current battery level is at " + whole_percent(fraction) + ".\nWe recommend at least " +
              whole_percent(BATTERY_PERCENT_THRESHOLD) + " before upgrading.\nReally continue?",
          false};
}

Question channel_question(const qfa::DeviceRef& device) {
  return {sensor_title("Warning", device),
          "You are on the channel 'nimba' which is not recommended for research use. The algorithms and features "
          "have been integrated into the new 'solvane' channel.\n\nDo you want to switch the device to the "
          "'solvane' channel now?\nSelecting 'No' will leave the device on 'nimba' channel.",
          false};
}

UpdateOutcome update_sequence(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify, const Ask& ask,
                     const UpdateTarget& target, const UpdateSettings& settings, const CancelFlag* cancel) {
  // Up to the image request nothing on the sensor has changed: a cancelled
  // run may leave it here.
  auto stopped = [&] {
    // A null cancel pointer means the run cannot be stopped; each check that fires posts the
    // stopped line once.
    if (!cancel || !cancel->load()) return false;
    notify_message(notify, device, std::string(UPDATE_STOPPED_TEXT));
    return true;
  };
  if (stopped()) return UpdateOutcome::NOT_STARTED;
  // Any logged data ends the run as REFUSED before the battery or firmware are read.
  const bool logged = contains_logging_data(std::nullopt, [&client](std::string_view uri) {
    return nlohmann::json(client.read(std::string(uri))->response());
  });
  if (logged) {
    notify_message(notify, device, "Device is currently logging or contains saved data.");
    return UpdateOutcome::REFUSED;
  }

  // /battery is read twice: once for "v", which is divided by 1000 before
  // battery_percent_from_volt uses it, and once for the optional "p". A missing "v" throws even
  // when "p" is present.
  const auto voltage = number(member(client.read("/battery")->response(), "v", "/battery"), "\"v\" of /battery") / 1000.0;
  const auto battery = client.read("/battery")->response();
  double fraction = 0.0;
  if (battery.is_object() && battery.contains("p") && !battery["p"].is_null())
    fraction = number(battery["p"], "\"p\" of /battery") / 100.0;
  // A missing or null "p", or one reading 0, falls back to the voltage estimate, so a real 0 %
  // report also takes this path. E.g. p=25 gives 0.25, below the 0.3 threshold, and the user is
  // asked.
  if (fraction == 0.0) fraction = battery_percent_from_volt(voltage);
  if (fraction < BATTERY_PERCENT_THRESHOLD) {
    // With no Ask handler, or a no, the low battery refuses the sensor; a yes goes on after
    // posting that the check was skipped.
    if (!ask || !ask(battery_question(fraction, device))) {
      notify_message(notify, device,
                     "Device needs at least " + whole_percent(BATTERY_PERCENT_THRESHOLD) +
                         " battery for firmware upgrade.");
      return UpdateOutcome::REFUSED;
    }
    notify_message(notify, device, "Battery level check manually skipped.");
  }
  if (stopped()) return UpdateOutcome::NOT_STARTED;

  const auto fw = client.read("/fw")->response();
  // A falsy "info" throws a ValueError, which ends as FAILED in run_update_on_client, not REFUSED.
  if (!qfa::json_truthy(member(fw, "info", "/fw"))) throw qfa::ValueError("Debug device - please update manually.");

  auto channel = target.channel;
  // Only the default entry is resolved, from the sensor's channel id through settings.channels; a
  // typed channel is passed on unchecked and never gets the nimba question.
  if (channel.empty() || channel == CHANNEL_ENTRY_DEFAULT) {
    const auto id = channel_id(member(fw, "channel", "/fw"));
    const auto found = id ? settings.channels.find(*id) : settings.channels.end();
    if (found == settings.channels.end()) throw qfa::LookupError("Could not lookup current FW channel");
    channel = found->second;
    // Switching needs both an Ask handler and a yes; otherwise the sensor stays on nimba.
    if (channel == NIMBA_CHANNEL && ask && ask(channel_question(device))) channel = SOLVANE_CHANNEL;
  }
  // This is the last cancel point: after it the DMS is contacted and an image may be uploaded.
  if (stopped()) return UpdateOutcome::NOT_STARTED;
  notify_message(notify, device, "Current firmware version: " + qfa::value_text(member(fw, "version", "/fw")));

  // Built only once every check has passed, from the token and DMS options in settings.
  qfa::DeviceManagementServerApi dms(settings.token, settings.dms);
  qfa::FirmwareUpdate fw_client(client, dms, "/fw", settings.upload);

  if (!target.version.empty()) {
    notify_message(notify, device, "Upgrading to " + channel + " " + target.version);
  } else {
    notify_message(notify, device, "Checking for firmware upgrade");
  }

  // The first progress call posts "Uploading new firmware", whatever its value; only non-negative
  // fractions are forwarded to notify as plain numbers.
  bool first_report = true;
  auto progress = [&](double value) {
    if (first_report) {
      first_report = false;
      notify_message(notify, device, "Uploading new firmware");
    }
    if (value >= 0.0 && notify) notify(value);
  };
  const bool uploaded =
      _update_to_target_version(fw_client, channel, target.version, !target.version.empty(), {}, progress);
  if (uploaded) {
    notify_message(notify, device, "Firmware uploaded");
    return UpdateOutcome::UPDATED;
  }
  // When nothing was uploaded, "/version" supplies the installed version for the up-to-date line.
  const auto version = client.read("/version")->response();
  notify_message(notify, device,
                 "Firmware is up to date (" + qfa::value_text(member(version, "version", "/version")) + ")");
  return UpdateOutcome::UP_TO_DATE;
}

UpdateOutcome run_update_on_client(const ChannelOpener& open, const qfa::DeviceRef& device, const Notify& notify,
                                   const CancelFlag& cancel, const Ask& ask, const UpdateTarget& target,
                                   const UpdateSettings& settings) {
  // A cancel set before the job reaches this sensor skips even the connection line.
  if (cancel.load()) return UpdateOutcome::NOT_STARTED;
  try {
    notify_message(notify, device, connecting_line(device));
    auto client = open();
    // The scope object lives for the whole sequence and is destroyed when the try block is left,
    // before any catch handler posts.
    auto scope = client->scoped();
    return update_sequence(*client, device, notify, ask, target, settings, &cancel);
  } catch (const qfa::RuntimeError&) {
    notify_message(notify, device, std::string(RESTART_TOOL_TEXT));
  } catch (...) {
    notify_failure(notify, device, std::string(ERROR_MESSAGE), std::current_exception());
  }
  return UpdateOutcome::FAILED;
}

std::unique_ptr<qfa::JsonRestClient> update_channel(qfa::BleBlueGigaClient& dongle, const NimbaDevice& device,
                                                    const qfa::DeviceSettings& device_settings,
                                                    const UpdateSettings& settings) {
  // shared_from_this requires the dongle to be owned by a shared_ptr already.
  std::shared_ptr<qfa::BleClient> client = dongle.shared_from_this();
  std::optional<qfa::TransmissionSettings> transmission;
  // The serial transmission settings are copied only when configured; otherwise nullopt is passed.
  if (device_settings.transmission_serial_settings) transmission = *device_settings.transmission_serial_settings;
  qfa::RestClientSettings options;
  options.request_timeout_s = settings.request_timeout_s;
  return qfa::ble_device(std::move(client), false, device.address(), device_settings.connect_timeout,
                         device_settings.connect_retries, transmission, options);
}

RunReport run_update_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                           BleWorkExecutor& pool, const qfa::DeviceSettings& device_settings,
                           const std::shared_ptr<CancelFlag>& cancel, const Ask& ask, const UpdateTarget& target,
                           const UpdateSettings& settings) {
  // Every sensor is announced with its 1-based position before any work starts, e.g. (A,1,2) then
  // (B,2,2).
  const int n = static_cast<int>(devices.size());
  for (int i = 0; i < n; ++i) {
    if (notify) notify(qfa::DeviceStep{device_ref(devices[static_cast<std::size_t>(i)]), i + 1, n});
  }
  // The lambda captures copies of notify, ask, the target and the settings, plus the cancel
  // shared_ptr, so each task keeps them alive; only the cancel flag is shared between tasks.
  auto results = pool.map(
      "update_device",
      [notify, device_settings, cancel, ask, target, settings](qfa::BleBlueGigaClient& dongle,
                                                                const std::shared_ptr<NimbaDevice>& device) {
        // The opener is called inside run_update_on_client's try, so a failed connection is posted
        // as that sensor's failure.
        return run_update_on_client([&] { return update_channel(dongle, *device, device_settings, settings); },
                                    device_ref(device), notify, *cancel, ask, target, settings);
      },
      devices);
  // Waits for every task; outcomes are matched to devices by index, bounded by both sizes.
  const auto outcomes = all_results_when_ended(results);
  RunTally tally;
  tally.devices = devices.size();
  for (std::size_t i = 0; i < outcomes.size() && i < devices.size(); ++i) {
    // Refused (recorded data, too little battery): not updated either.
    if (outcomes[i] == UpdateOutcome::FAILED || outcomes[i] == UpdateOutcome::REFUSED)
      tally.failed.push_back(devices[i]->address());
    // Any NOT_STARTED marks the whole run cancelled, while UPDATED and UP_TO_DATE count as
    // success.
    if (outcomes[i] == UpdateOutcome::NOT_STARTED) tally.cancelled = true;
  }
  // The fourth text is the phrase run_result_text uses when it counts the sensors not updated.
  return {run_result_text({UPDATE_COMPLETE_TEXT, UPDATE_ENDED_TEXT, UPDATE_CANCELLED_TEXT, "not updated"}, tally),
          tally.failed};
}

}  // namespace device_gui::ops
