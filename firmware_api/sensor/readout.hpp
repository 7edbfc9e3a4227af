// What the signal storage's streaming readout hands out: each delivered
// bucket (its table, or the error in its place) with the readout state after
// it, the readout's queue figures, and the two ways to take the elements:
// `Reader` for a coroutine, `BucketStream` for a plain thread. storage.hpp
// says how the readout walks the chains and which thread may call what.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "firmware_api/core/json_text.hpp"
#include "firmware_api/sensor/readout_state.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace quarnel_firmware_api {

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

}  // namespace quarnel_firmware_api
