/*
 * Models a sensor's signal storage: it turns physiology samples into native and preview rows,
 * encodes them as bucket payloads in a fixed ring of buckets, and serves the ring through REST
 * routes. The text in `state_` drives everything: `advance` moves the clock, ends an
 * initialisation or erase once `busy_until_us_` passes, and, while recording, emits one native
 * bucket per elapsed bucket span. Each native bucket also adds one preview sample; a full preview
 * set is flushed as a preview bucket followed by an index record. `write_bucket` overwrites ring
 * slots in turn and keeps `index_` (sequence to slot) and the per-endpoint `prev` chains that
 * `chain` and `post_list` walk.
 */
#include "simulator/signal_storage.hpp"

#include <algorithm>
#include <cmath>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace velmora::sim {

using quarnel_firmware_api::ValueError;

namespace {

// Levels handed to the log callback: failed starts use `kLogError`, state changes use
// `kLogMessage`.
constexpr int kLogError = 1;
constexpr int kLogMessage = 16;

std::int64_t clamp_to(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }
// Saturates to the signed 16-bit range, e.g. 40000 becomes 32767 and -40000 becomes -32768.
std::int64_t s16(std::int64_t v) { return clamp_to(v, -32768, 32767); }
// An unsigned 16-bit reading as the device packs it into a signed element.
std::int64_t wrap_u16(std::int64_t v) {
  // Negative values become 0; above 32767 the value keeps its unsigned 16-bit pattern, e.g. 37000
  // becomes 37000 - 65536 = -28536.
  v = clamp_to(v, 0, 65535);
  return v > 32767 ? v - 65536 : v;
}
// Acceleration in 1/64 g saturated to a signed byte: 1.0 g gives 64, 2.5 g gives 160 and is
// clamped to 127.
std::int64_t acc_units(double g) { return clamp_to(std::llround(g * 64.0), -128, 127); }

// FNV-1a over the text's bytes, with the 32-bit hash folded to 16 bits by XOR of its halves, so
// the result is always in 0..65535; used as an endpoint's `idh`.
int fnv1a16(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>((h >> 16) ^ (h & 0xFFFF));
}

// Only JSON integers that are zero or positive pass; floats, strings and negatives are rejected.
bool is_uint(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; }

}  // namespace

// Format 0 stores native elements as 32-bit values and format 1 as 16-bit ones; previews are
// 16-bit in both formats.
DType native_dtype(int storage_format) { return storage_format == 0 ? DType::S32 : DType::S16; }
DType preview_dtype(int) { return DType::S16; }

// Format 0 yields 9 channels and format 1 yields 7; `native_series` takes its channel count from
// this row size. Example: 10 W/m2 gives `hf_counts` 125 and 33.0 C gives 33000 mC.
std::vector<std::int64_t> native_row(const PhysiologySample& s, int storage_format) {
  const std::int64_t temp_mc = std::llround(s.skin_c * 1000.0);
  const std::int64_t cbt_mc = std::llround(s.core_c * 1000.0);
  const std::int64_t hf_counts = std::llround(s.heat_flux_w_m2 * 12.5);
  const std::int64_t ax = acc_units(s.acc_x_g), ay = acc_units(s.acc_y_g), az = acc_units(s.acc_z_g);
  const std::int64_t battery_mv = std::llround(s.battery_v * 1000.0);
  if (storage_format == 0) {
    // hf_a0, temp_a0, hf_a1, temp_a1, ax, ay, az, battery_voltage, cbt
    return {hf_counts,  temp_mc, std::llround(s.heat_flux_w_m2 * 12.1 + 20.0), temp_mc + 400, ax, ay, az,
            battery_mv, cbt_mc};
  }
  // hf_a0, temp_a0 (mC = value * 2 + 24536), hr, acc_x_y (ax high byte,
  // ay low byte), acc_z_bat (az high byte, (mV - 2500) / 10 low byte), cbt, status
  const std::int64_t temp = s16(std::llround((static_cast<double>(temp_mc) - 24536.0) / 2.0));
  // Example: 3.7 V is 3700 mV, giving (3700 - 2500) / 10 = 120; anything outside 0..255 saturates.
  // Likewise 33000 mC packs as (33000 - 24536) / 2 = 4232.
  const std::int64_t battery_byte = clamp_to(std::llround((static_cast<double>(battery_mv) - 2500.0) / 10.0), 0, 255);
  // Puts `high` in the upper byte and `low` in the lower byte, then reads the result as int16: ax
  // -1 (0xFF) with ay 64 (0x40) gives 0xFF40, i.e. -192.
  const auto pack = [](std::int64_t high, std::int64_t low) {
    return static_cast<std::int64_t>(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(((high & 0xFF) << 8) | (low & 0xFF))));
  };
  // Core temperature passes through `wrap_u16`, so readings above 32.767 C come out negative but
  // keep their unsigned bit pattern.
  return {s16(hf_counts),   temp,     std::llround(s.heart_rate_bpm), pack(ax, ay), pack(az, battery_byte),
          wrap_u16(cbt_mc), s.quality};
}

// Format 0 gives 4 channels with skin temperature in wrapped mC; format 1 gives 5, with skin in
// hundredths of a degree saturated to int16 and quality last. Heat flux is whole W/m2 here, not
// the native counts.
std::vector<std::int64_t> preview_row(const PhysiologySample& s, int storage_format) {
  const std::int64_t cbt = wrap_u16(std::llround(s.core_c * 1000.0));
  const std::int64_t hr = std::llround(s.heart_rate_bpm);
  const std::int64_t hf = s16(std::llround(s.heat_flux_w_m2));
  if (storage_format == 0) return {wrap_u16(std::llround(s.skin_c * 1000.0)), cbt, hr, hf};
  return {s16(std::llround(s.skin_c * 100.0)), cbt, hr, hf, s.quality};
}

SignalStorageModel::SignalStorageModel(StorageConfig config, const Physiology& physiology, std::int64_t now_us,
                                       LogFn log)
    : config_(std::move(config)), physiology_(physiology), log_(std::move(log)) {
  // The version is split at its last dot: "1.1.3" gives `minor_` "1.1" and `patch_` 3; "1.1" gives
  // `minor_` "1", which the support check below rejects.
  const auto dot = config_.version.rfind('.');
  if (dot == std::string::npos) throw ValueError("storage version must be major.minor.patch");
  minor_ = config_.version.substr(0, dot);
  try {
    patch_ = std::stoi(config_.version.substr(dot + 1));
  } catch (const std::exception&) {
    throw ValueError("storage version must be major.minor.patch");
  }
  // A storage newer than 1.x reports its own version text; what the host
  // would see of it otherwise is the latest 1.1 behaviour.
  const auto major_dot = minor_.find('.');
  int major = 0;
  try {
    major = std::stoi(minor_.substr(0, major_dot));
  } catch (const std::exception&) {
    throw ValueError("storage version must be major.minor.patch");
  }
  // Example: "2.0.5" is treated as "1.1" with patch max(5, 1) = 5, while `config_.version` (and so
  // `get_root`) still shows "2.0.5"; "2.5" has no second dot in `minor_` and is rejected.
  if (major >= 2 && major_dot != std::string::npos) {
    minor_ = "1.1";
    patch_ = std::max(patch_, 1);
  }
  if (minor_ != "1.0" && minor_ != "1.1") throw ValueError("unsupported storage version " + config_.version);
  if (config_.storage_format != 0 && config_.storage_format != 1) throw ValueError("storage format must be 0 or 1");
  if (config_.bucket_count < 1 || config_.samples_per_bucket < 1 || config_.preview_samples_per_bucket < 1 ||
      config_.native_interval_us < 1)
    throw ValueError("storage sizes must be positive");
  // One preview step spans a whole native bucket, and the preview series keeps it in an int32
  // `dt_us`, so it must fit.
  const std::int64_t preview_dt = config_.native_interval_us * config_.samples_per_bucket;
  if (preview_dt > INT32_MAX) throw ValueError("native bucket too long for a preview interval");
  // Full buckets of both kinds must fit.
  const auto sample = physiology_.at(0);
  Series native = native_series(0, config_.samples_per_bucket);
  Series preview;
  preview.dtype = preview_dtype(config_.storage_format);
  preview.channels = static_cast<int>(preview_row(sample, config_.storage_format).size());
  for (int i = 0; i < config_.preview_samples_per_bucket; ++i) {
    auto row = preview_row(sample, config_.storage_format);
    preview.values.insert(preview.values.end(), row.begin(), row.end());
    preview.index.push_back(0);
  }
  preview.index_dtype = DType::Timestamp;
  const auto size = static_cast<std::size_t>(config_.bucket_size);
  if (encode_payload(native).size() > size || encode_payload(preview).size() > size)
    throw ValueError("bucket size too small for a full bucket");
  buckets_.resize(static_cast<std::size_t>(config_.bucket_count));
  now_us_ = now_us;
  // `advance` ends the initialising phase once the clock reaches this time.
  busy_until_us_ = now_us + config_.init_duration_us;
}

void SignalStorageModel::log(int level, std::string message) const {
  if (log_) log_(level, std::move(message));
}

std::string SignalStorageModel::state() const { return state_; }

void SignalStorageModel::advance(std::int64_t now_us, std::int64_t device_offset_us) {
  // The clock never moves backwards; a smaller `now_us` is treated as no time passing. The offset
  // maps host time to device time for every sample emitted later.
  if (now_us < now_us_) now_us = now_us_;
  now_us_ = now_us;
  device_offset_us_ = device_offset_us;
  if ((state_ == "initializing" || state_ == "erasing") && now_us_ >= busy_until_us_) {
    if (state_ == "erasing") {
      clear();
      log(kLogMessage, "storage erased");
    }
    state_ = "ready";
    // `begin_recording` sets the bucket start to now; moving it back to the erase end lets the
    // loop below also emit the buckets between the erase end and this call.
    if (record_after_erase_) {
      record_after_erase_ = false;
      begin_recording(pending_mode_);
      // The recording began when the erase ended, not now.
      next_bucket_start_us_ = busy_until_us_;
    }
  }
  if (state_ != "recording") return;
  const std::int64_t bucket_us = config_.native_interval_us * config_.samples_per_bucket;
  // Only whole buckets are emitted. Example: with a 60 s bucket and 150 s elapsed, two buckets are
  // written, the start moves on 120 s, and the remaining 30 s wait for a later `advance` or
  // `stop`.
  while (next_bucket_start_us_ + bucket_us <= now_us_) {
    emit_native(next_bucket_start_us_, config_.samples_per_bucket);
    next_bucket_start_us_ += bucket_us;
  }
}

// Sample times are device times, `native_interval_us` apart from `first_device_us`; the channel
// count comes from a default sample's row.
Series SignalStorageModel::native_series(std::int64_t first_device_us, int samples) const {
  Series s;
  s.dtype = native_dtype(config_.storage_format);
  s.channels = static_cast<int>(native_row(PhysiologySample{}, config_.storage_format).size());
  s.t0_us = first_device_us;
  s.dt_us = static_cast<std::int32_t>(config_.native_interval_us);
  s.index_dtype = DType::Timestamp;
  for (int i = 0; i < samples; ++i) {
    const std::int64_t t = first_device_us + i * config_.native_interval_us;
    auto row = native_row(physiology_.at(t), config_.storage_format);
    s.values.insert(s.values.end(), row.begin(), row.end());
    s.index.push_back(t);
  }
  return s;
}

Bytes SignalStorageModel::encode_payload(const Series& series) const {
  // Stored buckets carry their start time, not a per-sample index.
  SectionedOptions sectioned;
  sectioned.index = false;
  sectioned.start_time = true;
  return encode(series, config_.layout, sectioned);
}

// In any mode other than Full no native bucket is written, but the preview sample is still taken,
// so previews keep accruing.
void SignalStorageModel::emit_native(std::int64_t start_us, int samples) {
  const std::int64_t first_device_us = start_us + device_offset_us_;
  if (mode_ == RecordMode::Full)
    write_bucket(ENDPOINT_NATIVE, PAYLOAD_TYPE_TIMESERIES, encode_payload(native_series(first_device_us, samples)));
  // The preview keeps one sample per native bucket: the one at its start.
  auto row = preview_row(physiology_.at(first_device_us), config_.storage_format);
  preview_times_.push_back(first_device_us);
  preview_values_.insert(preview_values_.end(), row.begin(), row.end());
  if (static_cast<int>(preview_times_.size()) >= config_.preview_samples_per_bucket) flush_preview();
}

// The channel count is derived from the buffers, e.g. 50 values over 10 times gives 5. The index
// record is 8 bytes, two little-endian u32; its preview number already points at the bucket
// written just above, because `write_bucket` updated `last_seq_`.
void SignalStorageModel::flush_preview() {
  if (preview_times_.empty()) return;
  Series s;
  s.dtype = preview_dtype(config_.storage_format);
  s.channels = static_cast<int>(preview_values_.size() / preview_times_.size());
  s.values = preview_values_;
  s.t0_us = preview_times_.front();
  s.dt_us = static_cast<std::int32_t>(config_.native_interval_us * config_.samples_per_bucket);
  s.index_dtype = DType::Timestamp;
  s.index = preview_times_;
  preview_times_.clear();
  preview_values_.clear();
  write_bucket(ENDPOINT_PREVIEW, PAYLOAD_TYPE_TIMESERIES, encode_payload(s));
  // The index record: newest native and preview sequence numbers.
  Bytes record;
  quarnel_firmware_api::append_u32le(record, last_seq_[ENDPOINT_NATIVE]);
  quarnel_firmware_api::append_u32le(record, last_seq_[ENDPOINT_PREVIEW]);
  write_bucket(ENDPOINT_INDEX, PAYLOAD_TYPE_INDEX, std::move(record));
}

// Reusing a slot drops its old sequence from `index_`, so lookups and chains stop at it. The new
// bucket's `prev` is its endpoint's last sequence, which may already be overwritten. Slots wrap
// around, e.g. with 4 buckets slot 3 is followed by slot 0.
void SignalStorageModel::write_bucket(int endpoint, std::uint16_t type, Bytes payload) {
  auto& b = buckets_[static_cast<std::size_t>(next_slot_)];
  if (b.used) index_.erase(b.seq);
  b = StoredBucket{};
  b.used = true;
  b.seq = b.stored_seq = ++seq_counter_;
  b.prev = last_seq_[static_cast<std::size_t>(endpoint)];
  b.endpoint = endpoint;
  b.type = type;
  b.payload = std::move(payload);
  index_[b.seq] = next_slot_;
  last_seq_[static_cast<std::size_t>(endpoint)] = b.seq;
  next_slot_ = (next_slot_ + 1) % config_.bucket_count;
}

// Any preview samples still pending are discarded, not flushed.
void SignalStorageModel::begin_recording(RecordMode mode) {
  state_ = "recording";
  mode_ = mode;
  next_bucket_start_us_ = now_us_;
  preview_times_.clear();
  preview_values_.clear();
  log(kLogMessage, "storage recording started");
}

// `seq_counter_` is not reset, so sequence numbers keep rising across erases and never repeat.
void SignalStorageModel::clear() {
  for (auto& b : buckets_) b = StoredBucket{};
  index_.clear();
  next_slot_ = 0;
  for (auto& s : last_seq_) s = 0;
  watermark_ = 0;
  preview_times_.clear();
  preview_values_.clear();
}

// Starting is allowed from paused, or from ready only when the storage is empty; a ready storage
// holding data must first be erased (or go through `record_fresh`).
Answer SignalStorageModel::start(RecordMode mode) {
  if (state_ == "recording") return Answer::ok();
  if (state_ == "paused" || (state_ == "ready" && empty())) {
    begin_recording(mode);
    return Answer::ok();
  }
  log(kLogError, "storage not ready for recording (" + state_ + ")");
  return Answer::error(400, "storage not ready for recording: " + state_);
}

Answer SignalStorageModel::stop() {
  if (state_ != "recording") return Answer::ok();
  // Keep the samples of the bucket begun so far.
  const int taken = static_cast<int>((now_us_ - next_bucket_start_us_) / config_.native_interval_us);
  if (taken > 0) {
    emit_native(next_bucket_start_us_, std::min(taken, config_.samples_per_bucket));
    next_bucket_start_us_ = now_us_;
  }
  flush_preview();
  state_ = has_control_commands() ? "paused" : "ready";
  log(kLogMessage, "storage recording stopped");
  return Answer::ok();
}

// Calling `advance` at once means an erase duration of 0 completes within this call. Erasing while
// recording writes no partial bucket and drops pending preview samples.
Answer SignalStorageModel::erase() {
  if (state_ == "initializing") return Answer::error(400, "storage is initializing");
  if (state_ == "erasing") return Answer::ok();
  state_ = "erasing";
  record_after_erase_ = false;
  busy_until_us_ = now_us_ + config_.erase_duration_us;
  preview_times_.clear();
  preview_values_.clear();
  advance(now_us_, device_offset_us_);
  return Answer::ok();
}

// When the storage is empty and usable, recording starts directly, restarting only if the mode
// differs; otherwise an erase is scheduled and `advance` begins recording when it ends.
void SignalStorageModel::record_fresh(RecordMode mode) {
  if (empty() && (state_ == "ready" || state_ == "paused" || state_ == "recording")) {
    if (state_ != "recording" || mode_ != mode) begin_recording(mode);
    return;
  }
  // Initialising while empty leaves the state alone; when initialisation ends, `advance` starts
  // recording without clearing. With data present, the erase time is appended to the
  // initialisation time.
  if (state_ == "initializing") {
    // Record (after an erase when there is data) as soon as the storage is up.
    if (!empty()) {
      busy_until_us_ += config_.erase_duration_us;
      state_ = "erasing";
    }
  } else if (state_ != "erasing") {
    state_ = "erasing";
    busy_until_us_ = now_us_ + config_.erase_duration_us;
  }
  record_after_erase_ = true;
  pending_mode_ = mode;
  preview_times_.clear();
  preview_values_.clear();
  advance(now_us_, device_offset_us_);
}

// Every used bucket with a lower sequence is dropped; 0 drops none. Freed slots are not reused
// early, since `next_slot_` is unchanged.
void SignalStorageModel::set_watermark(std::uint32_t seq) {
  watermark_ = seq;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    auto& b = buckets_[i];
    if (b.used && b.seq < seq) {
      index_.erase(b.seq);
      b = StoredBucket{};
    }
  }
}

void SignalStorageModel::restart() {
  // A running recording is closed first, so its partial bucket and preview are stored; any pending
  // record-after-erase is cancelled.
  if (state_ == "recording") stop();
  state_ = "initializing";
  record_after_erase_ = false;
  busy_until_us_ = now_us_ + config_.init_duration_us;
}

int SignalStorageModel::bucket_usage() const {
  return static_cast<int>(std::count_if(buckets_.begin(), buckets_.end(), [](const auto& b) { return b.used; }));
}

// Any endpoint number other than native or preview maps to the index endpoint.
std::string SignalStorageModel::endpoint_id(int endpoint) {
  switch (endpoint) {
    case ENDPOINT_NATIVE:
      return SENSOR_NATIVE;
    case ENDPOINT_PREVIEW:
      return SENSOR_PREVIEW;
    default:
      return SENSOR_INDEX;
  }
}

int SignalStorageModel::endpoint_idh(int endpoint) { return fnv1a16(endpoint_id(endpoint)); }

// Newest first, following `prev` until it reaches 0 or a sequence no longer in `index_`
// (overwritten, below the watermark, or given the Missing fault).
std::vector<std::uint32_t> SignalStorageModel::chain(int endpoint) const {
  std::vector<std::uint32_t> out;
  std::uint32_t seq = last_seq(endpoint);
  while (seq != 0) {
    auto it = index_.find(seq);
    if (it == index_.end()) break;
    out.push_back(seq);
    seq = buckets_[static_cast<std::size_t>(it->second)].prev;
  }
  return out;
}

std::optional<int> SignalStorageModel::index_of(std::uint32_t seq) const {
  auto it = index_.find(seq);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const StoredBucket* SignalStorageModel::find(std::uint32_t seq) const {
  auto idx = index_of(seq);
  return idx ? &buckets_[static_cast<std::size_t>(*idx)] : nullptr;
}

// Throws `LookupError` for a sequence not in `index_`. Missing removes only the index entry: the
// slot stays used, so `get_info` and `get_payload` still show it, while `chain` and `post_list` do
// not.
void SignalStorageModel::inject_fault(std::uint32_t seq, BucketFault fault) {
  auto idx = index_of(seq);
  if (!idx) throw quarnel_firmware_api::LookupError("no bucket with seq " + std::to_string(seq));
  auto& b = buckets_[static_cast<std::size_t>(*idx)];
  switch (fault) {
    case BucketFault::Invalid:
      b.valid = false;
      break;
    case BucketFault::UnknownType:
      b.type = 0x0B02;
      break;
    case BucketFault::Unparsable: {
      // A dense header whose element type does not exist.
      Bytes broken{static_cast<std::uint8_t>(Layout::Dense), 9};
      broken.resize(18 + 8, 0);
      broken[14] = 2;
      broken[16] = 2;
      b.payload = broken;
      break;
    }
    // `get_info` reports `stored_seq`, so the reported sequence differs from the one `index_` and
    // `list` use.
    case BucketFault::SeqMismatch:
      b.stored_seq = b.seq + 100000;
      break;
    case BucketFault::Missing:
      index_.erase(b.seq);
      break;
    case BucketFault::Timeless:
    case BucketFault::Reshaped:
      b.payload = rewritten_payload(b, fault);
      break;
  }
}

// Only time-series buckets whose columns share one integer type are rewritten. Reshaped drops the
// last column, e.g. 3 columns become 2; a single column is widened to 2, padded with zeros.
// Timeless replaces the index with row numbers 0..rows-1 and t0 -1.
Bytes SignalStorageModel::rewritten_payload(const StoredBucket& b, BucketFault fault) const {
  namespace qfa = quarnel_firmware_api;
  std::optional<qfa::TimeSeriesTable> table;
  if (b.type == PAYLOAD_TYPE_TIMESERIES) table = qfa::TimeSeriesParser().parse(b.payload);
  const std::string where = "bucket " + std::to_string(b.seq);
  if (!table || table->rows() == 0 || table->column_count() == 0)
    throw ValueError(where + " holds no time series to rewrite");
  const auto type = table->column_type(0);
  for (const auto& c : table->columns())
    if (c.type() != type || type == qfa::ColumnType::Timestamp)
      throw ValueError(where + ": only buckets of one integer column type are rewritten");
  const auto rows = table->rows();
  const auto columns = static_cast<int>(table->column_count());
  Series s;
  s.dtype = type == qfa::ColumnType::Int16 ? DType::S16 : DType::S32;
  s.channels = fault == BucketFault::Reshaped ? (columns > 1 ? columns - 1 : 2) : columns;
  for (std::size_t i = 0; i < rows; ++i)
    for (int j = 0; j < s.channels; ++j)
      s.values.push_back(j < columns ? table->column(static_cast<std::size_t>(j)).at(i) : 0);
  const auto& index = table->index();
  // A source index that holds no time is also rewritten as row numbers, whatever the fault.
  if (fault == BucketFault::Timeless || !index.holds_time()) {
    s.t0_us = -1;
    s.dt_us = index.is_range() ? static_cast<std::int32_t>(index.as_range().dt_us) : 0;
    s.index_dtype = DType::S32;
    for (std::size_t i = 0; i < rows; ++i) s.index.push_back(static_cast<std::int64_t>(i));
  } else {
    s.t0_us = index.at(0);
    // Without a range index, the step is taken from the first two index entries, or 0 for a single
    // row.
    s.dt_us = index.is_range() ? static_cast<std::int32_t>(index.as_range().dt_us)
                               : static_cast<std::int32_t>(rows > 1 ? index.at(1) - index.at(0) : 0);
    s.index_dtype = DType::Timestamp;
    for (std::size_t i = 0; i < rows; ++i) s.index.push_back(index.at(i));
  }
  return encode_payload(s);
}

Answer SignalStorageModel::get_root() const {
  Json body = {{"version", config_.version}, {"endpoint_count", ENDPOINT_COUNT}, {"state", state_}};
  // The usage and watermark fields appear only when the storage version supports them.
  if (has_usage()) {
    body["bucket_usage"] = bucket_usage();
    body["bucket_count"] = config_.bucket_count;
    body["bucket_size"] = config_.bucket_size;
  }
  if (has_watermark()) body["watermark"] = watermark_;
  return Answer::ok(std::move(body));
}

Answer SignalStorageModel::put_root(const Json& body) {
  if (!body.is_object() || !body.contains("state") || !body["state"].is_string())
    return Answer::error(400, "state text missing");
  const auto target = body["state"].get<std::string>();
  // Only three state texts are accepted; "ready" means stop, and `start` runs with its default
  // mode.
  if (target == "erasing") return erase();
  if (target == "recording") return start();
  if (target == "ready") return stop();
  return Answer::error(400, "unknown storage state " + target);
}

Answer SignalStorageModel::get_endpoint(std::int64_t i) const {
  if (i >= ENDPOINT_COUNT) return Answer::error(404, "no such endpoint");
  const int e = static_cast<int>(i);
  // `idh` is the 16-bit hash of the endpoint's id text, matching what `get_info` reports for its
  // buckets.
  return Answer::ok({{"id", endpoint_id(e)}, {"idh", endpoint_idh(e)}, {"last_seq", last_seq(e)}});
}

Answer SignalStorageModel::post_list(const Json& body) const {
  if (!body.is_object() || !body.contains("seq") || !is_uint(body["seq"])) return Answer::error(400, "seq missing");
  // Defaults to 9 predecessors, and any given limit is capped at `MAX_LIST_LIMIT`. The answer is
  // slot numbers: the slot holding `seq` and the slots of up to `limit` predecessors, stopping at
  // the first one not indexed.
  std::int64_t limit = 9;
  if (body.contains("limit")) {
    if (!is_uint(body["limit"])) return Answer::error(400, "bad limit");
    limit = std::min<std::int64_t>(body["limit"].get<std::int64_t>(), MAX_LIST_LIMIT);
  }
  auto it = index_.find(static_cast<std::uint32_t>(body["seq"].get<std::int64_t>()));
  if (it == index_.end()) return Answer::error(404, "bucket not found");
  Json prev = Json::array();
  std::uint32_t seq = buckets_[static_cast<std::size_t>(it->second)].prev;
  while (static_cast<std::int64_t>(prev.size()) < limit && seq != 0) {
    auto p = index_.find(seq);
    if (p == index_.end()) break;
    prev.push_back(p->second);
    seq = buckets_[static_cast<std::size_t>(p->second)].prev;
  }
  return Answer::ok({{"idx", it->second}, {"prev", std::move(prev)}});
}

Answer SignalStorageModel::get_info(std::int64_t idx) const {
  if (idx >= config_.bucket_count) return Answer::error(404, "no such bucket");
  const auto& b = buckets_[static_cast<std::size_t>(idx)];
  Json body;
  // An unused slot reads as zero sequence, invalid and type 0xFFFF.
  if (!b.used) {
    body = {{"seq", 0}, {"prev", 0}, {"idh", 0}, {"valid", false}, {"type", 0xFFFF}};
  } else {
    body = {{"seq", b.stored_seq},
            {"prev", b.prev},
            {"idh", endpoint_idh(b.endpoint)},
            {"valid", b.valid},
            {"type", b.type}};
  }
  if (has_payload_size()) body["psz"] = b.used ? b.payload.size() : 0;
  return Answer::ok(std::move(body));
}

Answer SignalStorageModel::get_payload(std::int64_t idx, std::int64_t ofs, std::int64_t len) const {
  if (idx >= config_.bucket_count) return Answer::error(404, "no such bucket");
  if (len > MAX_PAYLOAD_READ_BYTES) return Answer::error(400, "read longer than 144 bytes");
  const auto& b = buckets_[static_cast<std::size_t>(idx)];
  // Reads see the bucket's memory: the payload, then erased flash (0xFF).
  Bytes out;
  // Example: with `bucket_size` 256 and a 100-byte payload, `ofs` 90 and `len` 20 give 10 payload
  // bytes followed by 10 of 0xFF; `ofs` 250 with `len` 20 gives only 6 bytes, all 0xFF.
  for (std::int64_t i = ofs; i < ofs + len && i < config_.bucket_size; ++i) {
    const auto at = static_cast<std::size_t>(i);
    out.push_back(b.used && at < b.payload.size() ? b.payload[at] : 0xFF);
  }
  return Answer::ok({{"d", quarnel_firmware_api::base64_encode(out)}});
}

Answer SignalStorageModel::put_watermark(const Json& body) {
  if (!body.is_object() || !body.contains("seq") || !is_uint(body["seq"])) return Answer::error(400, "seq missing");
  set_watermark(static_cast<std::uint32_t>(body["seq"].get<std::int64_t>()));
  return Answer::ok();
}

// With control commands the root is read-only and erase/start/stop are separate command routes;
// without them, a PUT of the root changes state. Each handler captures `this`, so the model must
// outlive the module's routes.
void SignalStorageModel::add_routes(quarnel_firmware_api::RestModule& module, const std::string& root) {
  using Call = quarnel_firmware_api::RestCall&;
  const bool control = has_control_commands();
  module.route(root, control ? "R" : "RU", [this](Call c) -> Answer {
    return c.method() == Method::GET ? get_root() : put_root(request_body(c));
  });
  if (control) {
    module.route(root + "/erase", "C", [this](Call) -> Answer { return erase(); });
    module.route(root + "/start", "C", [this](Call) -> Answer { return start(); });
    module.route(root + "/stop", "C", [this](Call) -> Answer { return stop(); });
  }
  if (has_watermark())
    module.route(root + "/watermark", "U", [this](Call c) -> Answer { return put_watermark(request_body(c)); });
  module.route(root + "/endpoint/#i", "R", [this](Call c) -> Answer { return get_endpoint(c.index("i")); });
  module.route(root + "/list", "C", [this](Call c) -> Answer { return post_list(request_body(c)); });
  module.route(root + "/r/#idx/c", "R", [this](Call c) -> Answer { return get_info(c.index("idx")); });
  module.route(root + "/r/#idx/#ofs/#len", "R", [this](Call c) -> Answer {
    return get_payload(c.index("idx"), c.index("ofs"), c.index("len"));
  });
}

}  // namespace velmora::sim
