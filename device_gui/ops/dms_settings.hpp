// The device management server (DMS) helpers the tabs share: the firmware
// channel list, a device's configuration (calibration and permission key)
// and copying it into the sensor, the battery estimate from a voltage, and
// the one-line text of a settings map.
//
// Every DMS call is an HTTPS GET below the DMS API root (setting
// VELMORA_DMS_API_URL, which ends in "/api/v1/"; a root without the final
// "/" reaches the same paths) with "Authorization: Token
// <token>"; each has a time-out of `dms_timeout_s()` (VELMORA_DMS_TIMEOUT_S,
// default 10 s) so a server that does not answer cannot hold a worker. The
// token is never logged or put into an error text.
//
// Threads: every function may be called from any thread except the GUI
// thread (they block on the network or on the device); `sync_dms_settings`
// uses the open client of the calling BLE worker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "firmware_api/rest/rest_client.hpp"

namespace device_gui::ops {

inline constexpr std::string_view DMS_TIMEOUT_SETTING = "VELMORA_DMS_TIMEOUT_S";
inline constexpr double DEFAULT_DMS_TIMEOUT_S = 10.0;
double dms_timeout_s();

// Channel id → channel name ("id" and "id_text" of the reply's "results").
// Only this one reply is used (no further pages). A refused token (401 or
// 403) fails with ApiPermissionDenied "The device management server refused
// the token (403 Forbidden)"; any other status that is not a success with
// HTTPError; a reply that is not JSON or has no "results" with ValueError /
// LookupError. Unreachable server: IOError.
std::map<int, std::string> dms_channel_list(const std::string& token);

// The DMS configuration of a device ("rkey", "algorithm", ...): finds the
// device by its device id (and model, when given), then reads its
// "setting/config/" and returns its "value". A non-success status fails with
// HTTPError; a reply without "id" or "value" with LookupError.
nlohmann::json get_dms_settings(const std::string& token, const std::string& device_id,
                                const std::optional<std::string>& model);

// Writes the device's DMS configuration into it: "rkey" to "/perm/settings",
// the calibration to "/cbta/settings" ("S0", "S1", "T0off", "T1off") and,
// when the DMS has "T_NIST_offset", "Tni_off" to "/cbtap1/settings"; each
// write waits for its answer. Every value is checked before the first write:
// a configuration lacking one (or holding null for it) fails with
// LookupError and writes nothing. Raises whatever fails; a write the sensor
// refuses leaves the ones before it in place.
void sync_dms_settings(quarnel_firmware_api::JsonRestClient& client, const std::string& token);

// Fraction of charge for a battery voltage: (v - 3.55) / 0.55, at least 0.01,
// at most 1.
double battery_percent_from_volt(double voltage);

// key=value, ... in map order; text values in double quotes (unescaped),
// other values in their plain form (reals in the shortest form that reads
// back the same).
std::string format_key_values_dict(const nlohmann::ordered_json& map);

}  // namespace device_gui::ops
