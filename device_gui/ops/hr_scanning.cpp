/*
 * Runs heart-rate monitor discovery on one sensor over REST. It starts an ANT scan on whichever
 * resource the firmware has, polls it until the status leaves the scanning value or a deadline
 * passes, and reads each found entry. It then does the same for BLE unless the firmware is
 * ANT-only, and posts the results through `notify`. Progress flows into the caller's
 * `ScanProgress` callbacks. `scan_mapped` wraps each run so that the tool's own runtime failures
 * come out as ToolRuntimeError, and the two sequence factories differ only in where the progress
 * goes.
 */
#include "device_gui/ops/hr_scanning.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "device_gui/ops/device_info.hpp"
#include "device_gui/ops/hr_monitors.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/rest/rest.hpp"

#include <fmt/format.h>

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

// The ANT scan "status" value that means still scanning; any other value ends the poll loop.
constexpr int ANT_SCANNING_STATUS = 3;

// Returns a reference into `body`; a non-object body or a missing key throws LookupError naming
// the resource.
const Json& key_of(const Json& body, const char* key, const std::string& uri) {
  if (!body.is_object() || !body.contains(key)) throw qfa::LookupError(uri + " has no \"" + key + "\"");
  return body[key];
}

long long integer_of(const Json& body, const char* key, const std::string& uri) {
  const auto& value = key_of(body, key, uri);
  if (!value.is_number_integer()) throw qfa::ValueError(uri + " \"" + key + "\" is not an integer");
  return value.get<long long>();
}

std::string text_of(const Json& body, const char* key, const std::string& uri) {
  const auto& value = key_of(body, key, uri);
  if (!value.is_string()) throw qfa::ValueError(uri + " \"" + key + "\" is not a text");
  return value.get<std::string>();
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Ends a scan that the sensor never reports finished.
class ScanDeadline {
 public:
  // The clock starts at construction, so each scan gets its own full limit.
  ScanDeadline(const char* what, double limit_s)
      : what_(what), limit_s_(limit_s), start_(std::chrono::steady_clock::now()) {}
  // Checked before each poll, so a scan ends at the first check after the limit has passed, not
  // exactly at it.
  void check() const {
    if (std::chrono::steady_clock::now() - start_ > std::chrono::duration<double>(limit_s_)) {
      throw qfa::TimeoutError(fmt::format("{} scan did not finish within {:g} s", what_, limit_s_));
    }
  }

 private:
  const char* what_;
  double limit_s_;
  std::chrono::steady_clock::time_point start_;
};

void advance(const ScanProgress& progress, double step) {
  if (progress.advance) progress.advance(step);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

// DeviceRefusal is caught before RuntimeError, so it counts as false even if it is also a
// RuntimeError; a null pointer and any other type are false as well.
bool is_tool_runtime_error(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const DeviceRefusal&) {
    return false;
  } catch (const qfa::RuntimeError&) {
    return true;
  } catch (...) {
  }
  return false;
}

void hr_scanning(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify,
                 const ScanProgress& progress, double poll_interval_s) {
  // 1. Which generation: the ANT scan of current firmware, else the one of
  // ANT-only firmware, else none.
  bool ant_only = false;
  try {
    client.create("/hr/ant/scan", Json::object())->wait(true);
  } catch (const qfa::NotFoundError&) {
    ant_only = true;
    try {
      client.create("/hr/scan", Json::object())->wait(true);
    } catch (const qfa::NotFoundError&) {
      throw qfa::NotImplementedError(std::string(HR_NOT_SUPPORTED_TEXT));
    }
    notify_message(notify, device, std::string(ANT_ONLY_SCAN_TEXT));
  }
  const std::string ant_scan = ant_only ? "/hr/scan" : "/hr/ant/scan";

  // 2. Poll the ANT scan until it has finished.
  const double ant_step = 0.5 / ANT_SCAN_DURATION / (ant_only ? 1 : 2);
  const double limit_s = seconds_setting(HR_SCAN_LIMIT_SETTING, HR_SCAN_LIMIT_S);
  Json poll;
  const ScanDeadline ant_deadline("ANT", limit_s);
  // The pause and the progress step follow every poll, the last one included; `poll` keeps the
  // final body, whose "num" is read below.
  for (bool scanning = true; scanning;) {
    ant_deadline.check();
    poll = client.read(ant_scan)->response();
    scanning = integer_of(poll, "status", ant_scan) == ANT_SCANNING_STATUS;
    pause(poll_interval_s);
    advance(progress, ant_step);
  }
  notify_message(notify, device, "ANT scan finished");

  // 3. The monitors found.
  std::vector<std::string> ant_ids;
  const auto ant_count = integer_of(poll, "num", ant_scan);
  for (long long i = 0; i < ant_count; ++i) {
    const auto uri = ant_scan + "/" + std::to_string(i);
    const auto entry = client.read(uri)->response();
    // Each entry's two fields are combined into one id and shown as decimal text.
    ant_ids.push_back(
        std::to_string(decode_ant_id(integer_of(entry, "dev_number", uri), integer_of(entry, "tx_type", uri))));
  }

  // 4. The BLE scan, unless the firmware has none.
  std::vector<std::string> ble_monitors;
  if (!ant_only) {
    // Sets the bar to half, whatever the ANT polls added, so BLE starts from a known point.
    if (progress.set) progress.set(0.5);
    // Unlike the ANT start, a NotFoundError here is not caught and ends the run.
    client.create("/hr/ble/scan", Json::object())->wait(true);
    const std::string ble_scan = "/hr/ble/scan";
    const double ble_step = 0.5 / BLE_SCAN_DURATION / 2;
    const ScanDeadline ble_deadline("BLE", limit_s);
    for (bool scanning = true; scanning;) {
      ble_deadline.check();
      poll = client.read(ble_scan)->response();
      const auto& flag = key_of(poll, "scanning", ble_scan);
      if (!flag.is_boolean()) throw qfa::ValueError(ble_scan + " \"scanning\" is not true or false");
      scanning = flag.get<bool>();
      pause(poll_interval_s);
      advance(progress, ble_step);
    }
    notify_message(notify, device, "BLE scan finished");
    const auto ble_count = integer_of(poll, "num", ble_scan);
    for (long long i = 0; i < ble_count; ++i) {
      const auto uri = ble_scan + "/" + std::to_string(i);
      const auto entry = client.read(uri)->response();
      ble_monitors.push_back(ble_monitor_text(text_of(entry, "addr", uri), text_of(entry, "name", uri)));
    }
  }

  // 5 and 6. What was found.
  notify_message(notify, device, "ANT devices: " + joined(ant_ids));
  if (!ant_only) notify_message(notify, device, "BLE devices: " + joined(ble_monitors));
  std::string summary = "Discovered HRMs: " + std::to_string(ant_ids.size()) + " ANT";
  if (!ant_only) summary += ", " + std::to_string(ble_monitors.size()) + " BLE";
  notify_message(notify, device, summary);
}

namespace {

void scan_mapped(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify,
                 const ScanProgress& progress) {
  try {
    hr_scanning(client, device, notify, progress, seconds_setting(HR_POLL_SETTING, HR_POLL_INTERVAL_S));
  } catch (...) {
    // Only tool runtime errors are replaced; every other exception, DeviceRefusal included, is
    // rethrown unchanged.
    if (!is_tool_runtime_error(std::current_exception())) throw;
    // The new error carries the original as its nested cause.
    std::throw_with_nested(ToolRuntimeError(std::string(RESTART_TOOL_TEXT)));
  }
}

}  // namespace

DeviceSequence hr_scanning_sequence(ScanProgress progress) {
  return [progress = std::move(progress)](qfa::JsonRestClient& client, const qfa::DeviceRef& device,
                                          const Notify& notify) { scan_mapped(client, device, notify, progress); };
}

DeviceSequence hr_scanning_sequence_own_bar() {
  return [](qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Notify& notify) {
    double value = 0.0;
    // `value` is local to each run, so each device's bar starts at zero; every advance or set
    // stores the new value and posts it as a ProgressUpdate when `notify` is set.
    const auto post = [&](double to) {
      value = to;
      if (notify) notify(qfa::ProgressUpdate(value));
    };
    scan_mapped(client, device, notify, {[&](double step) { post(value + step); }, post});
  };
}

}  // namespace device_gui::ops
