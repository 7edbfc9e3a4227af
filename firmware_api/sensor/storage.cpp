/*
 * Drives a signal storage through the JSON REST client. The constructor reads the root resource,
 * accepts only versions 1.0.x and 1.1.x, reads every endpoint into `endpoints_` and `by_key_`, and
 * lays out one column table per pool. The remaining methods each send requests and take their
 * responses before returning: querying state and usage, setting the watermark, erasing with
 * polling, starting and stopping recording, and building the initial `ReadoutState` from each
 * sensor's last seq and the optional markers.
 */
#include "firmware_api/sensor/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "firmware_api/core/log.hpp"
#include "firmware_api/sensor/storage_answer.hpp"

namespace quarnel_firmware_api {
namespace {

using storage_answer::json_int;
using storage_answer::json_text_field;
using storage_answer::logger;

}  // namespace

// ---------------------------------------------------------------------------
// SignalStorage

SignalStorage::SignalStorage(JsonRestClient& client, std::string root, std::optional<std::vector<PoolDefinition>> pools,
                             SignalStorageOptions options)
    : client_(client), root_(std::move(root)), options_(options) {
  // Splits the version at the last dot. "1.1.3" gives minor "1.1" and patch 3, so `v11_` and
  // `features_` are set; "1.1.0" sets only `v11_`. A version with no dot or a non-numeric patch,
  // such as "1.1.", leaves patch at -1 and is rejected.
  const Json info = read_root();
  version_ = json_text_field(info, "version");
  const auto dot = version_.rfind('.');
  const std::string minor = dot == std::string::npos ? "" : version_.substr(0, dot);
  const std::string patch_text = dot == std::string::npos ? "" : version_.substr(dot + 1);
  int patch = -1;
  if (!patch_text.empty() && std::all_of(patch_text.begin(), patch_text.end(), ::isdigit))
    patch = std::stoi(patch_text.substr(0, 9));
  if ((minor != "1.0" && minor != "1.1") || patch < 0) throw ValueError(STORAGE_VERSION_INCOMPATIBLE);
  v11_ = minor == "1.1";
  features_ = v11_ && patch > 0;
  // `bucket_size_` is replaced only by a positive integer; anything else leaves its initial value.
  if (const auto it = info.find("bucket_size");
      it != info.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    bucket_size_ = it->get<std::int64_t>();

  const auto count = json_int(info, "endpoint_count");
  std::vector<std::shared_ptr<JsonRequest>> reads;
  // All endpoint reads are issued first, and their responses are then taken in index order.
  for (std::int64_t i = 0; i < count; ++i) reads.push_back(client_.read(fmt::format("{}/endpoint/{}", root_, i)));
  for (std::int64_t i = 0; i < count; ++i) {
    const Json& e = reads[static_cast<std::size_t>(i)]->response();
    const auto id = json_text_field(e, "id");
    if (id.empty()) throw ValueError("\"id\" missing");
    Endpoint endpoint{i, id, json_int(e, "idh")};
    // A later endpoint with the same key overwrites the earlier mapping.
    by_key_[endpoint.key] = endpoint.id;
    endpoints_.push_back(std::move(endpoint));
  }

  if (pools) {
    std::map<std::string, std::vector<const PoolDefinition*>> by_pool;
    for (const auto& d : *pools) by_pool[d.pool_id].push_back(&d);
    // Each pool gets as many slots as its furthest definition reaches. Example: A at ofs 0 with 2
    // values and B at ofs 3 with 1 value give names [A, A, <undef>, B] and numbers [0, 1, 2, 0].
    // Where definitions overlap, the one listed later wins.
    for (const auto& [pool, definitions] : by_pool) {
      std::int64_t length = 0;
      for (const auto* d : definitions) length = std::max(length, d->ofs + d->n_values);
      PoolColumns pc;
      for (std::int64_t i = 0; i < length; ++i) {
        pc.names.push_back("<undef>");
        pc.numbers.push_back(i);
      }
      for (const auto* d : definitions)
        for (std::int64_t k = 0; k < d->n_values; ++k) {
          const auto at = static_cast<std::size_t>(d->ofs + k);
          // Slots below zero are skipped rather than indexed.
          if (d->ofs + k < 0) continue;
          pc.names[at] = d->sensor_id;
          pc.numbers[at] = k;
        }
      pools_[pool] = std::move(pc);
    }
  }
}

SignalStorage::~SignalStorage() = default;

Json SignalStorage::read_root() { return client_.read(root_)->response(); }

std::vector<std::string> SignalStorage::sensor_list() const {
  std::vector<std::string> out;
  for (const auto& e : endpoints_)
    if (e.id != INDEX_SENSOR_ID) out.push_back(e.id);
  return out;
}

// Linear search; an unknown id throws `LookupError`, which also aborts callers such as
// `readout_initialize` before they send a request for that id.
const SignalStorage::Endpoint& SignalStorage::endpoint(const std::string& sensor_id) const {
  for (const auto& e : endpoints_)
    if (e.id == sensor_id) return e;
  throw LookupError(fmt::format("unknown sensor \"{}\"", sensor_id));
}

std::string SignalStorage::get_state() { return json_text_field(read_root(), "state"); }

double SignalStorage::storage_usage_percent() {
  if (!have_storage_usage()) throw ValueError("Storage usage not supported");
  const Json info = read_root();
  // Divides used buckets by bucket count, taking at least 1 as the divisor; 50 of 200 gives 0.25.
  return static_cast<double>(json_int(info, "bucket_usage")) /
         static_cast<double>(std::max<std::int64_t>(json_int(info, "bucket_count"), 1));
}

std::int64_t SignalStorage::storage_usage_bytes() {
  if (!have_storage_usage()) throw ValueError("Storage usage not supported");
  const Json info = read_root();
  // Uses the bucket size from this fresh root read, not `bucket_size_` from construction.
  return json_int(info, "bucket_usage") * json_int(info, "bucket_size");
}

void SignalStorage::set_watermark(std::int64_t seq) {
  if (!have_watermark()) throw ValueError("Watermark not supported by SignalStorage version");
  client_.update(root_ + "/watermark", Json{{"seq", seq}})->wait(true);
}

void SignalStorage::erase_start() {
  // Storages with control commands take a create on a command path; older ones take a write of the
  // "state" field instead.
  if (have_control_cmd())
    client_.create(root_ + "/erase", Json::object())->wait(true);
  else
    client_.update(root_, Json{{"state", "erasing"}})->wait(true);
}

// The timeout is measured from the start of `erase`, so it covers both the wait for initialization
// and the wait for erasing; with no `erase_timeout_s` both loops poll without limit.
void SignalStorage::erase() {
  const auto started = std::chrono::steady_clock::now();
  const auto pause = [&] {
    if (options_.erase_timeout_s &&
        std::chrono::steady_clock::now() - started > std::chrono::duration<double>(*options_.erase_timeout_s))
      throw TimeoutError("Storage erase did not complete");
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.erase_poll_interval_s));
  };
  while (is_initializing()) pause();
  erase_start();
  while (erase_check()) pause();
}

void SignalStorage::record(bool stop) {
  if (!stop) {
    auto request = have_control_cmd() ? client_.create(root_ + "/start", Json::object())
                                      : client_.update(root_, Json{{"state", "recording"}});
    // Waits without raising, so that a bad-request status passes `raise_request_error` and can be
    // turned into the "Not ready for recording" error below; any other failing status is raised
    // there.
    request->wait(false);
    request->raise_request_error({STATUS_CODE_OK, STATUS_CODE_BADREQ});
    if (request->status_code() == STATUS_CODE_BADREQ)
      throw ValueError("Not ready for recording. You might have to erase the storage first.");
    return;
  }
  // Stopping sends a request only from the listed states: "recording" or "paused" with control
  // commands, and only "recording" otherwise. Any other state is left alone.
  const auto state = get_state();
  if (have_control_cmd()) {
    if (state == "recording" || state == "paused") client_.create(root_ + "/stop", Json::object())->wait(true);
  } else if (state == "recording") {
    client_.update(root_, Json{{"state", "ready"}})->wait(true);
  }
}

// Sensors are read one after another. A start marker replaces the last seq as `top`, and an end
// marker replaces the default 0 as `end`. If the markers cross, for example top 5 and end 10, top
// becomes 10, so current equals end and the record is done at once.
ReadoutState SignalStorage::readout_initialize(const std::vector<std::string>& sensor_ids,
                                               const std::optional<std::map<std::string, std::int64_t>>& start_markers,
                                               const std::optional<std::map<std::string, std::int64_t>>& end_markers) {
  if (is_initializing()) throw ValueError(STORAGE_INITIALIZING);
  std::vector<ReadoutRecord> records;
  for (const auto& id : sensor_ids) {
    const auto& e = endpoint(id);
    const Json info = client_.read(fmt::format("{}/endpoint/{}", root_, e.index))->response();
    std::int64_t top = json_int(info, "last_seq");
    if (start_markers) {
      if (auto it = start_markers->find(id); it != start_markers->end()) top = it->second;
    }
    std::int64_t end = 0;
    if (end_markers) {
      if (auto it = end_markers->find(id); it != end_markers->end()) end = it->second;
    }
    if (top < end) {
      logger()->warn("Storage \"{}\" start position marker ({}) is below end position marker ({}).", id, top, end);
      top = end;
    }
    ReadoutRecord r;
    r.sensor_id = id;
    // A sensor whose id names a pool carries that pool's column table into its record.
    if (auto it = pools_.find(id); it != pools_.end()) r.columns = it->second;
    r.top = top;
    r.current = top;
    r.end = end;
    records.push_back(std::move(r));
  }
  return ReadoutState(std::move(records));
}

std::map<std::string, std::int64_t> SignalStorage::get_current_position_markers(
    const std::optional<std::vector<std::string>>& sensor_ids) {
  // Defaults to every sensor except the index endpoint. All reads are issued before any response
  // is read, and a duplicated id simply yields one map entry.
  const auto ids = sensor_ids ? *sensor_ids : sensor_list();
  std::vector<std::shared_ptr<JsonRequest>> reads;
  reads.reserve(ids.size());
  for (const auto& id : ids) reads.push_back(client_.read(fmt::format("{}/endpoint/{}", root_, endpoint(id).index)));
  std::map<std::string, std::int64_t> out;
  for (std::size_t i = 0; i < ids.size(); ++i) out[ids[i]] = json_int(reads[i]->response(), "last_seq");
  return out;
}

}  // namespace quarnel_firmware_api
