// The simulated sensor's signal storage: a ring of fixed-size buckets holding
// the recorded signals, and its resources below the storage root ("/mem").
//
// Endpoints (the storage's "sensors"), in endpoint order: "cbta:d" (native
// logging data, storage format 0 or 1), "cbta:h" (preview: one downsampled,
// calibrated sample per native bucket) and "__index_" (the storage's own
// index records, a payload type that is not a time series). Every bucket has
// a global sequence number (1, 2, ... across all endpoints, never reused, not
// even after an erase) and the sequence number of the previous bucket of its
// endpoint ("prev", 0 for the first), so each endpoint forms a chain.
// Buckets are written round the ring; a full ring overwrites its oldest
// bucket, and a watermark frees every bucket older than it at once.
//
// Versions: "1.0" (no "psz", control by PUT of the root state), "1.1.0"
// (adds "psz") and "1.1.x" with x > 0 (adds POST erase/start/stop instead of
// the PUT, the watermark and the usage figures "bucket_usage",
// "bucket_count", "bucket_size"). A version of major 2 or above (a storage
// newer than any host knows) reports its text and otherwise behaves as 1.1.x.
//
// Storage states: "initializing" (after power-up, for a while), "ready",
// "recording", "paused" (stopped with data, versions with control commands),
// "erasing" (for a while, then "ready" or straight into "recording").
//
// Time: the model has no clock of its own. Its owner calls `advance` with the
// sensor's running time and the offset of the device clock before every use;
// that completes erases and writes the buckets that recording produced since
// the last call. Samples are the wearer's `Physiology` at their device time
// stamps, so what a bucket holds can be recomputed in a test.
//
// Thread safety: none; the owning sensor model serialises all calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simulator/physiology.hpp"
#include "simulator/sensor_answer.hpp"
#include "simulator/timeseries_encoder.hpp"

namespace velmora::sim {

inline constexpr std::uint16_t PAYLOAD_TYPE_TIMESERIES = 0x0A01;
// Payload type of the storage's own index records (endpoint "__index_").
inline constexpr std::uint16_t PAYLOAD_TYPE_INDEX = 0x0B10;
// Largest payload piece one read may ask for.
inline constexpr std::int64_t MAX_PAYLOAD_READ_BYTES = 144;
// Most storage indices one "/list" answer carries after "idx".
inline constexpr int MAX_LIST_LIMIT = 20;

inline constexpr const char* SENSOR_NATIVE = "cbta:d";
inline constexpr const char* SENSOR_PREVIEW = "cbta:h";
inline constexpr const char* SENSOR_INDEX = "__index_";

struct StorageConfig {
  std::string version = "1.1.2";
  int bucket_count = 256;
  int bucket_size = 2048;
  int storage_format = 1;  // 0 or 1: column set of the native and preview data
  Layout layout = Layout::Sectioned;
  std::int64_t native_interval_us = 400'000;  // one native sample every 0.4 s
  int samples_per_bucket = 24;                // so a native bucket holds 9.6 s
  int preview_samples_per_bucket = 24;        // one preview sample per native bucket
  std::int64_t erase_duration_us = 2'000'000;
  std::int64_t init_duration_us = 1'000'000;
};

// Faults a test can put into a stored bucket.
enum class BucketFault {
  Invalid,      // "valid" reads false
  UnknownType,  // "type" is not a time series
  Unparsable,   // the payload cannot be parsed (wrong element type)
  SeqMismatch,  // the bucket's header reports another sequence number
  Missing,      // the bucket is gone from the index: chain lookups break there
  Timeless,     // the same samples without a time stamp (t0 = -1; row numbers in the indexed layout)
  Reshaped,     // the same times with one column fewer (a one-column bucket gets a second column)
};

enum class RecordMode { Full, PreviewOnly };

struct StoredBucket {
  bool used = false;
  std::uint32_t seq = 0;         // number the index knows the bucket by
  std::uint32_t stored_seq = 0;  // number in the bucket header (differs only under SeqMismatch)
  std::uint32_t prev = 0;
  int endpoint = 0;
  bool valid = true;
  std::uint16_t type = PAYLOAD_TYPE_TIMESERIES;
  Bytes payload;
};

// Column values as the sensor stores them, per storage format (see the CSV
// column lists of the native and preview data).
DType native_dtype(int storage_format);
DType preview_dtype(int storage_format);
std::vector<std::int64_t> native_row(const PhysiologySample& sample, int storage_format);
std::vector<std::int64_t> preview_row(const PhysiologySample& sample, int storage_format);

class SignalStorageModel {
 public:
  static constexpr int ENDPOINT_NATIVE = 0;
  static constexpr int ENDPOINT_PREVIEW = 1;
  static constexpr int ENDPOINT_INDEX = 2;
  static constexpr int ENDPOINT_COUNT = 3;

  using LogFn = std::function<void(int level, std::string message)>;

  // Starts in "initializing" at `now_us`. Throws ValueError for a version
  // other than 1.0 / 1.1.x, a storage format other than 0 / 1 or buckets too
  // small for their payloads.
  SignalStorageModel(StorageConfig config, const Physiology& physiology, std::int64_t now_us, LogFn log = {});

  void advance(std::int64_t now_us, std::int64_t device_offset_us);

  const StorageConfig& config() const { return config_; }
  std::string state() const;
  bool has_control_commands() const { return patch_ > 0 && minor_ == "1.1"; }
  bool has_usage() const { return has_control_commands(); }
  bool has_watermark() const { return has_control_commands(); }
  bool has_payload_size() const { return minor_ == "1.1"; }

  // Control as the device performs it. Each returns 200, or 400 with the
  // reason when the storage is in no state to do it.
  Answer start(RecordMode mode = RecordMode::Full);
  Answer stop();
  Answer erase();
  // For the device's own state machine: record from an empty storage,
  // erasing first when it holds data.
  void record_fresh(RecordMode mode);
  void set_watermark(std::uint32_t seq);
  // Power cycle: back to "initializing", data kept, recording stopped.
  void restart();

  bool empty() const { return bucket_usage() == 0; }
  int bucket_usage() const;
  std::uint32_t watermark() const { return watermark_; }
  std::uint32_t last_seq(int endpoint) const { return last_seq_[static_cast<std::size_t>(endpoint)]; }
  static std::string endpoint_id(int endpoint);
  static int endpoint_idh(int endpoint);
  // Sequence numbers of an endpoint's chain, newest first, as far as the
  // index can follow it.
  std::vector<std::uint32_t> chain(int endpoint) const;
  const StoredBucket* find(std::uint32_t seq) const;
  std::optional<int> index_of(std::uint32_t seq) const;
  const StoredBucket& bucket_at(int idx) const { return buckets_.at(static_cast<std::size_t>(idx)); }
  // LookupError for an unknown seq; ValueError when a Timeless or Reshaped
  // bucket holds no time series of integer columns to rewrite.
  void inject_fault(std::uint32_t seq, BucketFault fault);

  // Adds the storage resources below `root` to `module`, handlers without
  // locking.
  void add_routes(quarnel_firmware_api::RestModule& module, const std::string& root);

 private:
  void write_bucket(int endpoint, std::uint16_t type, Bytes payload);
  Bytes rewritten_payload(const StoredBucket& bucket, BucketFault fault) const;
  void emit_native(std::int64_t start_us, int samples);
  void flush_preview();
  Bytes encode_payload(const Series& series) const;
  Series native_series(std::int64_t first_device_us, int samples) const;
  void begin_recording(RecordMode mode);
  void clear();
  void log(int level, std::string message) const;

  Answer get_root() const;
  Answer put_root(const Json& body);
  Answer get_endpoint(std::int64_t i) const;
  Answer post_list(const Json& body) const;
  Answer get_info(std::int64_t idx) const;
  Answer get_payload(std::int64_t idx, std::int64_t ofs, std::int64_t len) const;
  Answer put_watermark(const Json& body);

  StorageConfig config_;
  const Physiology& physiology_;
  LogFn log_;
  std::string minor_;
  int patch_ = 0;

  std::string state_ = "initializing";
  std::int64_t now_us_ = 0;
  std::int64_t device_offset_us_ = 0;
  std::int64_t busy_until_us_ = 0;  // end of initializing or erasing
  bool record_after_erase_ = false;
  RecordMode mode_ = RecordMode::Full;
  RecordMode pending_mode_ = RecordMode::Full;
  std::int64_t next_bucket_start_us_ = 0;  // running time of the next native sample batch

  std::vector<StoredBucket> buckets_;
  std::map<std::uint32_t, int> index_;  // seq -> storage index
  int next_slot_ = 0;
  std::uint32_t seq_counter_ = 0;
  std::uint32_t last_seq_[ENDPOINT_COUNT] = {0, 0, 0};
  std::uint32_t watermark_ = 0;

  // Preview samples waiting for their bucket: device times and rows.
  std::vector<std::int64_t> preview_times_;
  std::vector<std::int64_t> preview_values_;
};

}  // namespace velmora::sim
