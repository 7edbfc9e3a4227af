// The client of the sensor's signal storage: version and feature flags, its
// sensors (recorded signals such as "cbta:d"), state and usage, recording
// control, erase, watermark, and the streaming readout of recorded buckets,
// newest first, as tables with the readout state after each, which resumes
// an interrupted readout (kept across runs in its JSON form).
//
// The device keeps each sensor as a chain of buckets: a global sequence
// number ("seq"), the seq of the previous bucket of the same sensor ("prev")
// and a time-series payload. The readout walks each chain with "/list"
// lookups (10 storage indices per pass, their info reads issued together),
// queues the buckets by seq across sensors, reads up to 10 buckets at once
// and hands each result over with the state after it.
//
// Threads: a `SignalStorage` and its client are used by one thread at a
// time; every plain operation blocks on its requests. The client must
// outlive the storage and every stream made from it.
//   - `readout_stream_buckets` gives a `BucketStream` that runs the readout
//     on a temporary event loop of the calling thread while `next` is called
//     (a BLE worker, say); use it on that one thread only.
//   - `readout_stream_buckets_co` gives a `Reader` whose tasks run on the
//     event loop of the coroutine that calls `next`; use it from that loop
//     only. A `Reader` dropped before its end cancels its tasks; they end as
//     soon as their outstanding requests have completed.
// Requests complete on the client's dispatcher thread and resume the
// readout's tasks on the readout's loop; the tasks share their queues
// without locks. Memory stays bounded whatever the consumer's pace: at most
// 10 bucket reads in flight, about 50 buckets queued ahead, 16 results
// waiting.
//
// Logger: "quarnel.device.storage".
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace quarnel_firmware_api {

inline constexpr std::uint16_t PAYLOAD_TYPE_TIMESERIES = 0x0A01;
inline constexpr std::size_t MAX_PAYLOAD_READ = 144;
inline constexpr int LIST_LIMIT = 9;
inline constexpr std::size_t MAX_BUCKET_READS_IN_FLIGHT = 10;
inline constexpr std::size_t MAX_QUEUED_BUCKETS = 50;
inline constexpr std::size_t RESULT_QUEUE_CAPACITY = 16;
inline constexpr const char* INDEX_SENSOR_ID = "__index_";
// Bound of a bucket's payload when the storage does not report its bucket
// size (versions without usage figures).
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 1 << 20;

inline constexpr const char* STORAGE_VERSION_INCOMPATIBLE =
    "SignalStorage REST API version is not compatible with this library. Please update both the device firmware "
    "and the library to the latest version.";
inline constexpr const char* STORAGE_INITIALIZING =
    "Storage is still initializing on the device. Wait until initialization is completed.";

// Pooled streams: `sensor_id` occupies columns [ofs, ofs + n_values) of the
// stream `pool_id`.
struct PoolDefinition {
  std::string pool_id;
  std::string sensor_id;
  std::int64_t ofs = 0;
  std::int64_t n_values = 0;
};

// Column names and numbers of a pooled stream.
struct PoolColumns {
  std::vector<std::string> names;
  std::vector<std::int64_t> numbers;
  friend bool operator==(const PoolColumns&, const PoolColumns&) = default;
};

// The readout of one sensor: from `top` (newest, inclusive) down to `end`
// (oldest, exclusive); `current` is the seq of the next bucket to deliver.
struct ReadoutRecord {
  std::string sensor_id;
  std::optional<PoolColumns> columns;
  std::int64_t top = 0;
  std::int64_t current = 0;
  std::int64_t end = 0;
  friend bool operator==(const ReadoutRecord&, const ReadoutRecord&) = default;
};

// The state of a readout over several sensors; immutable (every update
// gives a new state, so a state handed out earlier never changes) and cheap
// to copy. Its JSON form is {"version": 1, "states": [records]}, each record
// exactly the keys "sensor_id", "columns", "top", "current", "end".
class ReadoutState {
 public:
  // ValueError "readout state does not match its schema: ..." for a record
  // outside the schema (negative numbers, ...).
  explicit ReadoutState(std::vector<ReadoutRecord> records = {});

  // ValueError "version not supported" unless "version" is 1; the schema
  // error above for anything else out of shape.
  static ReadoutState from_json(const Json& json);
  // The same from JSON text.
  static ReadoutState from_json_text(std::string_view text);
  Json to_json() const;

  const std::vector<ReadoutRecord>& states() const { return *records_; }
  // The state with that sensor's current replaced.
  ReadoutState update_state(std::size_t index, std::int64_t current) const;
  // The state with that sensor's current set to its end.
  ReadoutState discard_remaining(std::size_t index) const;
  // Every sensor has current <= end.
  bool done() const;
  // The least (top - current) / (top - end) over the sensors, in [0, 1]; a
  // sensor with top <= end counts as 1, no sensors give 1.
  double progress() const;

  friend bool operator==(const ReadoutState& a, const ReadoutState& b) { return a.states() == b.states(); }

 private:
  std::shared_ptr<const std::vector<ReadoutRecord>> records_;
};

// A bucket the readout could not deliver as data, or where a sensor's chain
// could not be followed. `code` is one of "bucket-not-valid",
// "bucket-type-unknown", "bucket-parse-error", "bucket-lookup-not-found",
// "bucket-lookup-seq-mismatch", "bucket-lookup-broken-chain".
struct StorageErrorRecord {
  std::string code;
  std::string message;
  std::int64_t seq = 0;
  std::optional<std::string> sensor_id;  // absent where the bucket names no known sensor
  friend bool operator==(const StorageErrorRecord&, const StorageErrorRecord&) = default;
};

struct ReadBucketResult {
  std::optional<TimeSeriesTable> data;
  std::optional<StorageErrorRecord> error;
  Json info;
};

// One delivered bucket (or one broken-chain error).
struct BucketStreamElement {
  std::string sensor_id;
  std::int64_t seq = 0;
  std::optional<TimeSeriesTable> data;
  std::optional<StorageErrorRecord> error;
  double progress = 0.0;
  ReadoutState state;  // the readout state after this element
};

class SignalStorage;
struct ReadoutTasks;

// How full the readout's queues are, now and at their peak: what bounds its
// memory when the consumer is slow.
struct ReadoutStats {
  std::size_t queued_buckets = 0;
  std::size_t peak_queued_buckets = 0;
  std::size_t reads_in_flight = 0;
  std::size_t peak_reads_in_flight = 0;
  std::size_t results_waiting = 0;
  std::size_t peak_results_waiting = 0;
  std::size_t delivered = 0;
};

// The readout for coroutine callers. `next` gives the next element, or null
// once the readout has ended; after the last element it raises the failure
// that ended the stream early, if any (a failed bucket read, a failed chain
// lookup). Elements queued before a failure are delivered first; the last
// one's state is where to resume, and never passes a bucket that was not
// delivered (a broken chain discards the rest of its sensor only once every
// bucket above the break went out). A chain whose "prev" does not run
// downwards ends with a "bucket-lookup-broken-chain" element.
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();
  asio::awaitable<std::optional<BucketStreamElement>> next();
  // Cancels the readout's tasks (they end once their requests complete).
  void cancel();
  // True once every task of the readout has ended.
  bool finished() const;
  ReadoutStats stats() const;

 private:
  friend class SignalStorage;
  explicit Reader(std::shared_ptr<ReadoutTasks> tasks);
  std::shared_ptr<ReadoutTasks> tasks_;
};

// The readout as a lazy sequence for a plain thread: each `next` runs the
// readout's event loop on the calling thread until the next element is
// there. Destroying it early cancels the readout and waits for its
// outstanding requests.
class BucketStream {
 public:
  ~BucketStream();
  BucketStream(BucketStream&&) noexcept;
  BucketStream& operator=(BucketStream&&) = delete;
  std::optional<BucketStreamElement> next();
  ReadoutStats stats() const;

 private:
  friend class SignalStorage;
  struct Impl;
  explicit BucketStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SignalStorageOptions {
  // Pause between the state polls of `erase`.
  double erase_poll_interval_s = 1.0;
  // Bound of `erase`, null for none (a device stuck in "erasing" then keeps
  // it polling). TimeoutError "Storage erase did not complete" when it runs
  // out.
  std::optional<double> erase_timeout_s;
};

class SignalStorage {
 public:
  // Reads the root and every endpoint. ValueError STORAGE_VERSION_INCOMPATIBLE
  // for a version other than 1.0.x / 1.1.x; request errors propagate.
  SignalStorage(JsonRestClient& client, std::string root = "/mem",
                std::optional<std::vector<PoolDefinition>> pools = std::nullopt, SignalStorageOptions options = {});
  ~SignalStorage();
  SignalStorage(const SignalStorage&) = delete;
  SignalStorage& operator=(const SignalStorage&) = delete;

  const std::string& root() const { return root_; }
  const std::string& version() const { return version_; }
  // Sensor ids in endpoint order, without "__index_".
  std::vector<std::string> sensor_list() const;
  // The "idh" key -> sensor id map of the bucket infos.
  const std::map<std::int64_t, std::string>& sensors_by_key() const { return by_key_; }

  std::string get_state();
  bool is_recording() { return get_state() == "recording"; }
  bool is_initializing() { return get_state() == "initializing"; }
  bool erase_check() { return get_state() == "erasing"; }

  bool have_control_cmd() const { return features_; }
  bool have_storage_usage() const { return features_; }
  bool have_watermark() const { return features_; }

  // ValueError "Storage usage not supported" without the feature.
  double storage_usage_percent();
  std::int64_t storage_usage_bytes();
  // ValueError "Watermark not supported by SignalStorage version" without it.
  void set_watermark(std::int64_t seq);

  void erase_start();
  // Waits out "initializing", starts the erase and polls until it is done.
  void erase();
  // Starts (or with `stop` stops) recording. Starting refused by the device
  // (400) raises ValueError "Not ready for recording. You might have to
  // erase the storage first.".
  void record(bool stop = false);

  // ValueError STORAGE_INITIALIZING while the storage initialises;
  // LookupError "unknown sensor "%s"" for an id the storage lacks.
  ReadoutState readout_initialize(const std::vector<std::string>& sensor_ids,
                                  const std::optional<std::map<std::string, std::int64_t>>& start_markers = std::nullopt,
                                  const std::optional<std::map<std::string, std::int64_t>>& end_markers = std::nullopt);
  // The streaming readout for a plain thread (not inside a running event
  // loop: RuntimeError).
  BucketStream readout_stream_buckets(const ReadoutState& state);
  // The streaming readout for a coroutine: its tasks start at once on the
  // awaiting coroutine's executor.
  asio::awaitable<Reader> readout_stream_buckets_co(ReadoutState state);

  // Sensor id -> "last_seq", the endpoints read concurrently (all sensors
  // of `sensor_list` when none are given).
  std::map<std::string, std::int64_t> get_current_position_markers(
      const std::optional<std::vector<std::string>>& sensor_ids = std::nullopt);

  // One bucket, for the readout (version 1.1: whole payload in pieces of at
  // most 144 bytes, parsed in one go; 1.0: pieces as the incremental parser
  // asks). `info` is read when absent. A 1.1 payload declared larger than
  // the bucket size (MAX_PAYLOAD_SIZE where the storage does not say) is a
  // "bucket-parse-error"; a piece read that returns no bytes before the
  // declared size raises IOError, so the bucket is read again on resuming.
  asio::awaitable<ReadBucketResult> read_bucket(std::int64_t idx, std::optional<Json> info = std::nullopt);

 private:
  friend struct ReadoutTasks;
  struct Endpoint {
    std::int64_t index = 0;
    std::string id;
    std::int64_t key = 0;
  };
  Json read_root();
  const Endpoint& endpoint(const std::string& sensor_id) const;
  std::string sensor_of_key(const Json& info) const;
  asio::awaitable<ReadBucketResult> read_bucket_v11(std::int64_t idx, Json info, std::string sensor_id);
  asio::awaitable<ReadBucketResult> read_bucket_v10(std::int64_t idx, Json info, std::string sensor_id);
  std::shared_ptr<ReadoutTasks> start_readout(ReadoutState state, const asio::any_io_executor& executor);

  JsonRestClient& client_;
  std::string root_;
  SignalStorageOptions options_;
  std::string version_;
  bool v11_ = false;
  bool features_ = false;
  std::optional<std::int64_t> bucket_size_;  // from the root, where the version reports it
  std::vector<Endpoint> endpoints_;
  std::map<std::int64_t, std::string> by_key_;
  std::map<std::string, PoolColumns> pools_;
};

}  // namespace quarnel_firmware_api
