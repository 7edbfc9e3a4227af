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
#include <string_view>
#include <utility>
#include <vector>

#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/readout.hpp"
#include "firmware_api/sensor/readout_state.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace quarnel_firmware_api {

inline constexpr std::uint16_t PAYLOAD_TYPE_TIMESERIES = 0x0A01;
inline constexpr std::size_t MAX_PAYLOAD_READ = 144;
// An answer travels in one packet of at most this many bytes (the
// transmission's largest): its head, the URI it answers and {"d": "<base64>"}.
inline constexpr std::size_t MAX_ANSWER_PACKET = 230;
// The most payload bytes one read of `root`/r/`idx`/`offset`/... may ask for:
// MAX_PAYLOAD_READ, fewer when the URI is long enough (bucket indices of six
// digits and more) that the answer would not fit in one packet. A sensor
// cannot send such an answer at all, so a recording past that index could
// never be read.
std::size_t payload_read_limit(std::string_view root, std::int64_t idx, std::size_t offset);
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
