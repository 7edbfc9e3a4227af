/*
 * Reads one device's state over its JSON REST interface and turns it into a report object plus one
 * readable line per item, posted through `notify`. `device_info` reads a fixed series of resources
 * in order: identity, firmware, battery, permission, storage, heart-rate pairings, standby, modes,
 * wearer, calibration and current values. The helpers `required`, `number_of` and `integer_of`
 * turn a missing member or a wrong type into LookupError or ValueError naming the URI. Features
 * the firmware may lack are caught as RequestError or NotFoundError and reported as null or "not
 * supported". `device_info_sequence` wraps the read-out into a `DeviceSequence` that hands each
 * report to a callback.
 */
#include "device_gui/ops/device_info.hpp"

#include <fmt/format.h>

#include <utility>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/nimba.hpp"
#include "device_gui/ops/value_tables.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/value_text.hpp"
#include "firmware_api/rest/rest.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

Json read(qfa::JsonRestClient& client, const std::string& uri) { return client.read(uri)->response(); }

// The member `key` of a reply, which the read-out cannot do without.
const Json& required(const Json& reply, const char* key, std::string_view uri) {
  // A reply that is not an object counts as missing the key, so an array or null reply also raises
  // LookupError.
  if (!reply.is_object() || !reply.contains(key)) {
    throw qfa::LookupError(std::string(uri) + " has no \"" + key + "\"");
  }
  return reply[key];
}

double number_of(const Json& value, const char* key, std::string_view uri) {
  // Any JSON number passes, integer or real; the value is returned as double.
  if (!value.is_number()) throw qfa::ValueError(std::string(uri) + " \"" + key + "\" is not a number");
  return value.get<double>();
}

long long integer_of(const Json& value, const char* key, std::string_view uri) {
  // Reals such as 36.6 are rejected here, unlike in `number_of`; both signed and unsigned integers
  // pass.
  if (!value.is_number_integer() && !value.is_number_unsigned()) {
    throw qfa::ValueError(std::string(uri) + " \"" + key + "\" is not an integer");
  }
  return value.get<long long>();
}

// A flag as the device may send it: a boolean, or a number (0 is false).
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // Strings count as set when non-empty, whatever they say; arrays and objects count as set when
  // non-empty.
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.is_null() && !value.empty();
}

// Unsigned 16-bit values arrive as signed numbers.
double unsigned16(double raw) { return raw < 0 ? raw + 65536.0 : raw; }

// Rounds to a whole percent, e.g. 0.456 gives "46%".
std::string percent(double fraction) { return fmt::format("{:.0f}%", fraction * 100.0); }

}  // namespace

CurrentData get_current_data(qfa::JsonRestClient& client) {
  long long format = 0;
  // A device without /cbta/data (NotFoundError) keeps format 0; other errors propagate.
  try {
    const auto data = read(client, "/cbta/data");
    if (data.is_object() && data.contains("format")) format = integer_of(data["format"], "format", "/cbta/data");
  } catch (const qfa::NotFoundError&) {
  }
  const auto curr = read(client, "/cbta/data/curr");
  CurrentData out;
  // Only "skin" is required in the current values; the other members are optional.
  const double skin = number_of(required(curr, "skin", "/cbta/data/curr"), "skin", "/cbta/data/curr");
  if (format == 0) {
    // Format 0 stores millidegrees as unsigned 16-bit: raw -30536 becomes 35000, then 35.0.
    out.t_skin = unsigned16(skin) / 1000.0;
  } else if (format == 1) {
    out.t_skin = skin / 100.0;
  } else {
    out.t_skin = skin;
  }
  // The core temperature always uses the format-0 scaling, whatever the format.
  if (curr.contains("cbt")) out.t_core = unsigned16(number_of(curr["cbt"], "cbt", "/cbta/data/curr")) / 1000.0;
  if (curr.contains("hf")) out.hf = curr["hf"];
  if (curr.contains("quality")) out.quality = curr["quality"];
  if (curr.contains("bpm")) out.hr = curr["bpm"];
  return out;
}

long long extended_ant_id(long long dev_number, long long tx_type) {
  // Example: dev_number -1 becomes 65535; with tx_type 0x25, (0x25 >> 4) << 16 is 131072, giving
  // 196607.
  if (dev_number < 0) dev_number += 65536;
  return ((tx_type >> 4) << 16) | dev_number;
}

namespace {

// "123456789ABC" → "12:34:56:78:9A:BC".
std::string colon_pairs(const std::string& addr) {
  // Takes two characters per group; an odd length leaves a final single character, e.g. "12345"
  // gives "12:34:5".
  std::string text;
  for (std::size_t i = 0; i < addr.size(); i += 2) {
    if (i > 0) text += ':';
    text += addr.substr(i, 2);
  }
  return text;
}

}  // namespace

std::string ble_monitor_text(const std::string& addr, const std::string& name) {
  return colon_pairs(addr) + "(" + name + ")";
}

void paired_hr_monitors(qfa::JsonRestClient& client, const std::function<void(const std::string&)>& line,
                        Json* report) {
  bool ant_only = false;
  long long ant_count = 0;
  long long ble_count = 0;
  // When either per-radio count fails with RequestError, the device is read as ANT-only through
  // /hr/pair. That count replaces any ANT count already read, and the BLE list is skipped.
  try {
    ant_count = integer_of(required(read(client, "/hr/ant/pair"), "num", "/hr/ant/pair"), "num", "/hr/ant/pair");
    ble_count = integer_of(required(read(client, "/hr/ble/pair"), "num", "/hr/ble/pair"), "num", "/hr/ble/pair");
  } catch (const qfa::RequestError&) {
    ant_only = true;
    ant_count = integer_of(required(read(client, "/hr/pair"), "num", "/hr/pair"), "num", "/hr/pair");
  }
  // Entries are read one by one at indices 0 to count-1 under the root chosen above.
  const std::string ant_root = ant_only ? "/hr/pair/" : "/hr/ant/pair/";
  Json ant_ids = Json::array();
  std::string ant_text;
  for (long long i = 0; i < ant_count; ++i) {
    const auto uri = ant_root + std::to_string(i);
    const auto entry = read(client, uri);
    const auto id = extended_ant_id(integer_of(required(entry, "dev_number", uri), "dev_number", uri),
                                    integer_of(required(entry, "tx_type", uri), "tx_type", uri));
    ant_ids.push_back(id);
    ant_text += (ant_text.empty() ? "" : ", ") + std::to_string(id);
  }
  // "paired_ble_hrms" is set to null here so an ANT-only report still has the key; the BLE branch
  // overwrites it.
  if (report) {
    (*report)["paired_ant_hrms"] = ant_ids;
    (*report)["paired_ble_hrms"] = nullptr;
  }
  line("Paired ANT HRMs: " + (ant_ids.empty() ? std::string("None") : "[" + ant_text + "]"));
  if (ant_only) return;

  Json ble_monitors = Json::array();
  std::string ble_text;
  for (long long i = 0; i < ble_count; ++i) {
    const auto uri = "/hr/ble/pair/" + std::to_string(i);
    const auto entry = read(client, uri);
    const auto addr = qfa::value_text(required(entry, "addr", uri));
    const auto name = qfa::value_text(required(entry, "name", uri));
    // The report keeps the address with colons, and the line shows each monitor quoted, e.g.
    // 'C6:55(HRM)'.
    ble_monitors.push_back(Json{{"addr", colon_pairs(addr)}, {"name", name}});
    ble_text += (ble_text.empty() ? "'" : ", '") + ble_monitor_text(addr, name) + "'";
  }
  if (report) (*report)["paired_ble_hrms"] = ble_monitors;
  line("Paired BLE HRMs: " + (ble_monitors.empty() ? std::string("None") : "[" + ble_text + "]"));
}

Json device_info(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const ChannelMap& channels,
                 const Notify& notify) {
  // Any exception not caught below ends the read-out with no report returned; lines posted before
  // it stay posted.
  const auto post = [&](const std::string& line) { notify_message(notify, device, line); };
  Json report;
  report["name"] = device.name;
  report["address"] = device.address;

  // 1. Identity.
  const int ant_id = ble_addr_to_ant(device.address);
  report["ant_id"] = ant_id;
  post("ANT ID: " + std::to_string(ant_id));

  // 2. and 3. Firmware.
  const auto version = qfa::value_text(required(read(client, "/version"), "version", "/version"));
  report["firmware_version"] = version;
  post("Firmware version: " + version);
  const auto fw = read(client, "/fw");
  // The channel is null when /fw is not an object or has no "channel".
  Json channel_id = fw.is_object() && fw.contains("channel") ? fw["channel"] : Json(nullptr);
  std::string channel_name = "unknown";
  // Only an integer id is looked up; an id missing from `channels` keeps "unknown".
  if (channel_id.is_number_integer() || channel_id.is_number_unsigned()) {
    if (const auto it = channels.find(channel_id.get<int>()); it != channels.end()) channel_name = it->second;
  }
  report["firmware_channel_id"] = channel_id;
  report["firmware_channel"] = channel_name;
  post("Firmware channel: " + channel_name + " (id: " + (channel_id.is_null() ? "none" : qfa::value_text(channel_id)) +
       ")");

  // 4. Battery.
  const auto battery = read(client, "/battery");
  // The device reports millivolts.
  const double voltage = number_of(required(battery, "v", "/battery"), "v", "/battery") / 1000.0;
  double charge = 0.0;
  // "p" is a percentage, so 87 becomes 0.87. A missing, non-numeric or zero value falls back to
  // the estimate from the voltage.
  if (battery.contains("p") && battery["p"].is_number()) charge = battery["p"].get<double>() / 100.0;
  if (charge == 0.0) charge = battery_percent_from_volt(voltage);
  report["battery_voltage"] = voltage;
  report["battery_charge"] = charge;
  post(fmt::format("Battery voltage: {:.3f}V ({})", voltage, percent(charge)));

  // 5. Permission.
  const auto permission = qfa::value_text(required(read(client, "/perm"), "permission", "/perm"));
  report["permission"] = permission;
  post("Permission level: " + permission);

  // 6. Storage and device state.
  const auto mem = read(client, "/mem");
  const auto state_number = integer_of(required(read(client, "/info/settings"), "s", "/info/settings"), "s",
                                       "/info/settings");
  const auto state = device_status_from_int(state_number);
  // An unknown state aborts the read-out before storage is examined.
  if (!state) throw qfa::ValueError(std::to_string(state_number) + " is not a valid DeviceStatus");
  report["device_state"] = std::string(status_name(*state));
  if (!mem.is_object() || !mem.contains("bucket_usage") || !mem.contains("bucket_count")) {
    report["storage_fill"] = nullptr;
    post("Storage: usage report not supported");
  } else {
    const double usage = number_of(mem["bucket_usage"], "bucket_usage", "/mem");
    const double count = number_of(mem["bucket_count"], "bucket_count", "/mem");
    // A zero count is refused rather than divided by.
    if (count == 0.0) throw qfa::ValueError("/mem reports a bucket count of 0");
    // Example: usage 50 of 200 buckets gives 0.25, shown as "25% full"; the hours are the used
    // buckets times BUCKET_SECONDS.
    const double fill = usage / count;
    const double hours = usage * BUCKET_SECONDS / 3600.0;
    report["storage_fill"] = fill;
    std::string line = "Storage: " + percent(fill) + " full";
    // Logging hours are reported only in states that hold logging data.
    if (contains_logging_data(*state)) {
      report["logging_hours"] = hours;
      line += fmt::format(" ({:.1f}hrs of logging data)", hours);
    }
    post(line);
  }

  // 7. Paired heart-rate monitors.
  try {
    paired_hr_monitors(client, post, &report);
  } catch (const qfa::RequestError&) {
    // Any RequestError from the heart-rate reads, including the ANT-only fallback, nulls both
    // lists, even if an ANT line was already posted.
    report["paired_ant_hrms"] = nullptr;
    report["paired_ble_hrms"] = nullptr;
    post("Paired HRMs: HR not supported");
  }

  // 8. Standby; older firmware keeps it in its own resource.
  Json settings = Json::object();
  try {
    settings = read(client, "/device/settings");
  } catch (const qfa::NotFoundError&) {
  }
  std::optional<bool> standby;
  // Standby is taken as allowed from /device/settings only when that flag is set. Otherwise the
  // older /standby/settings resource decides, even when the flag is present but false.
  if (settings.is_object() && settings.contains("standby") && truthy(settings["standby"])) {
    standby = true;
  } else {
    try {
      // `at` throws on a missing "allowed"; that and any read error leave standby unset, so it is
      // reported as null.
      standby = truthy(read(client, "/standby/settings").at("allowed"));
    } catch (const std::exception&) {
    }
  }
  report["standby_allowed"] = standby ? Json(*standby) : Json(nullptr);
  post(standby ? std::string("Standby mode: ") + (*standby ? "allowed" : "disabled") : "Standby mode: not supported");

  // 9. and 10. Modes.
  if (settings.is_object() && settings.contains("hrmode")) {
    const auto& mode = algo_mode(integer_of(settings["hrmode"], "hrmode", "/device/settings"));
    report["algorithm_mode"] = mode.value;
    post("Algorithm mode: " + std::string(mode.desc));
  }
  if (settings.is_object() && settings.contains("antmox")) {
    const auto& mode = moxy_mode(integer_of(settings["antmox"], "antmox", "/device/settings"));
    report["moxy_mode"] = mode.value;
    post("Temperatures via ANT Moxy profile: " + std::string(mode.desc));
  }

  // 11. Wearer.
  const auto user = read(client, "/user/settings");
  const auto cbta = read(client, "/cbta/settings");
  const auto cbtap1 = read(client, "/cbtap1/settings");
  if (!user.is_object()) throw qfa::ValueError("/user/settings is not an object");
  // `cbta` passed `required` here, so it is known to be an object for the calibration loop below.
  const auto& sex_entry = sex(integer_of(required(user, "sex", "/user/settings"), "sex", "/user/settings"));
  const auto& pos_entry = position(integer_of(required(cbta, "pos", "/cbta/settings"), "pos", "/cbta/settings"));
  // The posted line shows sex and position by name. The report keeps the raw user settings with
  // only "pos" replaced by the table value, so "sex" stays numeric.
  Json wearer = user;
  wearer["sex"] = std::string(sex_entry.name);
  wearer["pos"] = std::string(pos_entry.name);
  Json wearer_numbers = user;
  wearer_numbers["pos"] = pos_entry.value;
  report["user_settings"] = wearer_numbers;
  post("User settings: " + format_key_values_dict(wearer));

  // 12. Calibration.
  Json calibration = Json::object();
  for (const auto& [key, value] : cbta.items()) {
    // Only these four keys are copied; "Tni_off" comes from the separate /cbtap1 resource.
    if (key == "S0" || key == "S1" || key == "T0off" || key == "T1off") calibration[key] = value;
  }
  if (cbtap1.is_object() && cbtap1.contains("Tni_off")) calibration["Tni_off"] = cbtap1["Tni_off"];
  report["calibration"] = calibration;
  post("Calibration: " + format_key_values_dict(calibration));

  // 13. Current sensor values, where the state and the permission allow them.
  report["sensor_data"] = nullptr;
  // Current values are read only in the READY, LOGGING and MEASURING states.
  if (*state != DeviceStatus::READY && *state != DeviceStatus::LOGGING && *state != DeviceStatus::MEASURING) {
    post("Sensor data: no read-out in current device state");
  } else if (permission != "A" && permission != "B" && permission != "C") {
    post("Sensor data: all encrypted");
  } else {
    const auto data = get_current_data(client);
    Json values;
    values["t_skin"] = data.t_skin;
    std::string line = fmt::format("Sensor data: Tskin={:.2f}°C", data.t_skin);
    // Heat flux is shown for permission A or B, core temperature for A or C, and heart rate for
    // any of A, B, C.
    if (data.hf && (permission == "A" || permission == "B")) {
      values["hf"] = *data.hf;
      line += ", HF=" + qfa::value_text(*data.hf);
    }
    if (data.t_core && (permission == "A" || permission == "C")) {
      // A missing quality is reported as null and printed through `value_text`.
      const auto quality = data.quality.value_or(Json(nullptr));
      values["t_core"] = *data.t_core;
      values["quality"] = quality;
      line += fmt::format(", Tcore={:.2f}°C (q{})", *data.t_core, qfa::value_text(quality));
    }
    if (data.hr) {
      values["hr"] = *data.hr;
      line += ", HR=" + qfa::value_text(*data.hr);
    }
    report["sensor_data"] = values;
    post(line);
  }
  return report;
}

DeviceSequence device_info_sequence(ChannelMap channels,
                                    std::function<void(const qfa::DeviceRef&, Json)> on_report) {
  // Channels and callback are moved into the returned function. Each call reads one device afresh,
  // and a null `on_report` just drops the report.
  return [channels = std::move(channels), on_report = std::move(on_report)](
             qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
    auto report = device_info(client, device, channels, notify);
    if (on_report) on_report(device, std::move(report));
  };
}

}  // namespace device_gui::ops
