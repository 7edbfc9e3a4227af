/*
 * Runs the DMS sync on an open sensor client. It first asks contains_logging_data, through a
 * reader that turns each REST read into JSON, whether the sensor holds logged data, and throws a
 * ValueError if it does. It then writes the DMS settings, reads "/perm" and posts its permission.
 */
#include "device_gui/ops/sync_dms.hpp"

#include <utility>

#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/nimba.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/value_text.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

void sync_dms(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const std::string& dms_token,
              const Notify& notify) {
  const bool logged = contains_logging_data(std::nullopt, [&client](std::string_view uri) {
    return nlohmann::json(client.read(std::string(uri))->response());
  });
  if (logged) throw qfa::ValueError(std::string(LOGGED_DATA_TEXT));
  sync_dms_settings(client, dms_token);
  const auto perm = client.read("/perm")->response();
  if (!perm.is_object() || !perm.contains("permission")) throw qfa::LookupError("/perm has no \"permission\"");
  notify_message(notify, device, "Device settings updated. Permission: " + qfa::value_text(perm["permission"]));
}

DeviceSequence sync_dms_sequence(std::string dms_token) {
  // The token is moved into the closure, so the sequence owns its copy after the caller's string
  // is gone.
  return [dms_token = std::move(dms_token)](qfa::JsonRestClient& client, const qfa::DeviceRef& device,
                                            const Notify& notify) { sync_dms(client, device, dms_token, notify); };
}

}  // namespace device_gui::ops
