/*
 * Replaces a sensor's heart-rate monitor pairing lists through REST commands. It clears the lists,
 * then sends one pair command per ANT id and, where the firmware has BLE lists, one per BLE
 * monitor, sleeping `spacing_s` after each. Firmware without the separate ANT and BLE clear
 * resources is treated as ANT-only and uses the single "/hr/pair" list, which `clear_ant_only`
 * empties.
 */
#include "device_gui/ops/hr_pairing.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/rest/rest.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void command(qfa::JsonRestClient& client, const std::string& uri, const Json& body = Json::object()) {
  client.create(uri, body)->wait(true);
}

// Empties the list of ANT-only firmware: with its clear command, or by
// removing the first entry as many times as the list holds entries.
void clear_ant_only(qfa::JsonRestClient& client, double spacing_s) {
  try {
    // A NotFoundError here means the firmware lacks this clear resource, so the loop below empties
    // the list entry by entry instead.
    command(client, "/hr/pair/clear");
    return;
  } catch (const qfa::NotFoundError&) {
  }
  const auto list = client.read("/hr/pair")->response();
  if (!list.is_object() || !list.contains("num") || !list["num"].is_number_integer()) {
    throw qfa::LookupError("/hr/pair has no \"num\"");
  }
  const auto count = list["num"].get<long long>();
  for (long long i = 0; i < count; ++i) {
    // Always entry 0: each removal is expected to shift the rest down, so `num` removals of the
    // first entry empty a list of `num` entries.
    const auto entry = client.read("/hr/pair/0")->response();
    if (!entry.is_object()) throw qfa::ValueError("/hr/pair/0 is not an object");
    Json remove{{"cmd", 2}};
    // The removal command carries every field of the entry just read, added on top of cmd 2.
    for (const auto& [key, value] : entry.items()) remove[key] = value;
    command(client, "/hr/pair", remove);
    pause(spacing_s);
  }
}

}  // namespace

void hr_pairing(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const PairingInput& input,
                const Notify& notify, double spacing_s) {
  bool ant_only = false;
  try {
    command(client, "/hr/ant/pair/clear");
    command(client, "/hr/ble/pair/clear");
  } catch (const qfa::NotFoundError&) {
    ant_only = true;
  }
  if (ant_only) {
    notify_message(notify, device, std::string(ANT_ONLY_PAIRING_TEXT));
    clear_ant_only(client, spacing_s);
  }
  const std::string ant_pair = ant_only ? "/hr/pair" : "/hr/ant/pair";
  for (const auto id : input.ant) {
    const auto encoded = encode_ant_id(id);
    command(client, ant_pair,
            Json{{"cmd", 1}, {"dev_number", encoded.dev_number}, {"tx_type", encoded.tx_type},
                 {"dev_type", ANT_HRM_DEVICE_TYPE}});
    pause(spacing_s);
  }
  if (!ant_only) {
    for (const auto& monitor : input.ble) {
      command(client, "/hr/ble/pair",
              Json{{"cmd", 1}, {"addr", ble_address_for_device(monitor.address)}, {"name", monitor.name}});
      pause(spacing_s);
    }
  }
  notify_message(notify, device, std::string(HRMS_PAIRED_TEXT));
}

DeviceSequence hr_pairing_sequence(PairingInput input) {
  return [input = std::move(input)](qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
    hr_pairing(client, device, input, notify, seconds_setting(HR_PAIR_SPACING_SETTING, HR_PAIR_SPACING_S));
  };
}

}  // namespace device_gui::ops
