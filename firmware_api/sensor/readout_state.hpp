// The state of a storage readout: for each sensor the buckets still to
// deliver, as an immutable value that resumes an interrupted readout, also
// across runs in its JSON form.
//
// Threads: a state is never changed once made, so any thread may read and
// copy it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/core/json_text.hpp"

namespace quarnel_firmware_api {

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

}  // namespace quarnel_firmware_api
