/*
 * Talks to the device management server over HTTP with a token header and the configured timeout,
 * and writes its configuration into a sensor. dms_channel_list maps channel ids to names.
 * get_dms_settings finds the server's id for a device id (and model, when known), then fetches
 * that device's config "value". sync_dms_settings reads the sensor's "/fw", fetches its config and
 * checks every value before writing the permission key, the calibration and an optional NIST
 * offset, in that order.
 */
#include "device_gui/ops/dms_settings.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "device_gui/ops/settings.hpp"
#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/value_text.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using Json = nlohmann::json;

namespace {

qfa::HttpOptions dms_options(const std::string& token, qfa::HttpFields query = {}) {
  qfa::HttpOptions options;
  options.headers = {{"Authorization", "Token " + token}};
  options.query = std::move(query);
  // Seconds become whole milliseconds, truncated; 2.5 s gives 2500 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(dms_timeout_s() * 1000.0));
  return options;
}

template <typename J>
const J& member(const J& reply, const char* key) {
  // A non-object reply or a missing key raises LookupError naming the key, instead of a JSON
  // library error.
  if (!reply.is_object() || !reply.contains(key)) {
    throw qfa::LookupError(std::string("DMS reply without \"") + key + "\"");
  }
  return reply[key];
}

// A value the sync writes into the sensor: a null counts as missing.
template <typename J>
const J& value_to_write(const J& config, const char* key) {
  const auto& value = member(config, key);
  // A null is reported with the same message as a missing key.
  if (value.is_null()) throw qfa::LookupError(std::string("DMS reply without \"") + key + "\"");
  return value;
}

}  // namespace

double dms_timeout_s() { return seconds_setting(DMS_TIMEOUT_SETTING, DEFAULT_DMS_TIMEOUT_S); }

std::map<int, std::string> dms_channel_list(const std::string& token) {
  const auto response = qfa::http_get(qfa::url_join(require_url(Setting::DMS_API_URL), "channel/"), dms_options(token));
  // Checked before raise_for_status, so a rejected token gets its own permission error rather than
  // a generic HTTP one.
  if (response.status == 401 || response.status == 403) {
    // A mistyped or expired token: say so, not that the answer lacks a list.
    std::string reason;
    // _raise_status is called only to obtain its status message; if it does not throw, the reason
    // stays empty.
    try {
      qfa::DeviceManagementServerApi::_raise_status(response);
    } catch (const qfa::DeviceManagementError& e) {
      reason = e.status_message();
    }
    qfa::DmsErrorInfo info;
    info.url = response.url;
    info.status_code = response.status;
    info.status_message = reason;
    throw qfa::ApiPermissionDenied(
        "The device management server refused the token (" + std::to_string(response.status) + " " + reason + ")",
        std::move(info));
  }
  // Any other error status raises here; only a success reaches the JSON parse.
  response.raise_for_status();
  const auto reply = response.json();
  std::map<int, std::string> channels;
  // Each "results" entry maps id to id_text; if an id repeats, the later entry wins.
  for (const auto& channel : member(reply, "results")) {
    channels[member(channel, "id").get<int>()] = member(channel, "id_text").get<std::string>();
  }
  return channels;
}

Json get_dms_settings(const std::string& token, const std::string& device_id, const std::optional<std::string>& model) {
  const auto root = require_url(Setting::DMS_API_URL);
  qfa::HttpFields query{{"device_id", device_id}};
  // The model narrows the lookup only when the sensor reports one.
  if (model) query.emplace_back("model", *model);
  const auto found = qfa::http_get(qfa::url_join(root, "device/find"), dms_options(token, std::move(query)));
  found.raise_for_status();
  const auto found_reply = found.json();
  const auto& id = member(found_reply, "id");
  // The server id may be a string or a number; a number is used as its JSON text, so 42 gives
  // "device/42/...".
  const auto id_text = id.is_string() ? id.get<std::string>() : id.dump();
  const auto config =
      qfa::http_get(qfa::url_join(root, "device/" + id_text + "/setting/config/"), dms_options(token));
  config.raise_for_status();
  const auto config_reply = config.json();
  // Returned by value, so the result outlives the parsed reply.
  return member(config_reply, "value");
}

void sync_dms_settings(qfa::JsonRestClient& client, const std::string& token) {
  const auto fw = client.read("/fw")->response();
  std::optional<std::string> model;
  // A null model counts as no model.
  if (fw.contains("model") && !fw["model"].is_null()) model = qfa::value_text(fw["model"]);
  const auto device_id = qfa::value_text(member(fw, "devid"));
  const auto config = get_dms_settings(token, device_id, model);

  // Every value is checked before the first write: a new permission key
  // with the old calibration is a sensor no one configured.
  const qfa::Json permission{{"rkey", value_to_write(config, "rkey")}};
  const auto& algorithm = member(config, "algorithm");
  qfa::Json calibration;
  calibration["S0"] = value_to_write(algorithm, "S0");
  calibration["S1"] = value_to_write(algorithm, "S1");
  // The server's "T0offset" and "T1offset" are written under the sensor's names "T0off" and
  // "T1off".
  calibration["T0off"] = value_to_write(algorithm, "T0offset");
  calibration["T1off"] = value_to_write(algorithm, "T1offset");
  std::optional<qfa::Json> nist_offset;
  // The NIST offset is optional and is only checked for presence, not run through value_to_write.
  if (algorithm.contains("T_NIST_offset")) nist_offset = qfa::Json{{"Tni_off", algorithm["T_NIST_offset"]}};

  // The writes happen in this order and each is awaited, so a failure stops the later writes while
  // the earlier ones stay on the sensor.
  client.update("/perm/settings", permission)->wait(true);
  client.update("/cbta/settings", calibration)->wait(true);
  if (nist_offset) client.update("/cbtap1/settings", *nist_offset)->wait(true);
}

// Linear between 3.55 V and 4.10 V: 3.825 V gives 0.5. The result is clamped to 0.01..1, so a low
// voltage still shows 1 % and never 0.
double battery_percent_from_volt(double voltage) { return std::clamp((voltage - 3.55) / 0.55, 0.01, 1.0); }

std::string format_key_values_dict(const nlohmann::ordered_json& map) {
  std::string out;
  for (const auto& [key, value] : map.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=";
    // Strings are quoted and other values go through value_text; {"a":1,"b":"x"} gives a=1, b="x",
    // in the map's insertion order.
    out += value.is_string() ? "\"" + value.get<std::string>() + "\"" : qfa::value_text(value);
  }
  return out;
}

}  // namespace device_gui::ops
