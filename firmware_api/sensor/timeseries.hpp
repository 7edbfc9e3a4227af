// The sensor's time-series payloads and the table they become.
//
// Payload layouts (first byte), header fields always little-endian:
//   1 strided   t0, dt, shape, strides, byte-order marker (0xC0FE = little,
//               anything else = big; only this layout honours it), elements
//   2 dense     t0, dt, shape, row-major elements
//   3 indexed   element and index type, shape, index array, elements
//   4 sectioned head-byte sections: types, shape, metadata id, index,
//               start time, data, end (14); unknown ones are skipped
// Element types: 1 time stamp (int64 microseconds since the epoch, UTC),
// 2 int16, 3 int32.
//
// `TimeSeriesTable` is what a payload becomes, and what the Download tab's
// CSV writer and the data viewer consume: columns labelled 0 .. n-1, each one
// contiguous vector of one type; a row index named "time" that is a time
// range (t0 + i dt), row numbers (0 .. n-1, when no time is given) or a
// decoded index array; optionally a second index level "metadata_id". Tables
// are cheap to concatenate (`concat` copies each column once into one
// allocation) and to shift in time (a time range only moves its t0). Time
// stamps are stored as UTC microseconds; the table carries the zone they are
// expressed in (the local zone at parse time), so they are zone-aware.
//
// `TimeSeriesParser` decodes one payload in one go (`parse`) or fed piece by
// piece (`start_async`, `next`, `feed`, `get`), as the storage client reads
// buckets over the link. Failures are ValueError with the texts below.
//
// Threads: a parser is used by one thread. A table is a value: copy, move and
// read it from any thread; mutate it from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/sensor/time_util.hpp"

namespace quarnel_firmware_api {

inline constexpr std::uint8_t DTYPE_NONE = 0;
inline constexpr std::uint8_t DTYPE_TS = 1;
inline constexpr std::uint8_t DTYPE_S16 = 2;
inline constexpr std::uint8_t DTYPE_S32 = 3;
inline constexpr std::uint32_t METADATA_ID_NONE = 0;
inline constexpr std::uint32_t METADATA_ID_INVALID = 1;

// The missing time ("not a time"), as a time stamp value in the table.
inline constexpr std::int64_t NAT = std::numeric_limits<std::int64_t>::min();

inline constexpr const char* TIMESERIES_WRONG_DTYPE = "TimeSeries could not be parsed: Wrong DType";
inline constexpr const char* TIMESERIES_MISSING_SECTION =
    "TimeSeries could not be parsed: Required section dtype, index_dtype or shape is missing";
inline constexpr const char* TIMESERIES_NO_INDEX = "TimeSeries could not be parsed: No valid index section is available";
inline constexpr const char* TIMESERIES_UNPACK_FAILED = "TimeSeries could not be parsed: unpacking data failed";
inline constexpr const char* TIMESERIES_NOT_ENOUGH_DATA = "Not enough data to decode TimeSeries";

enum class ColumnType : std::uint8_t { Int16, Int32, Timestamp };

// The column type of an element-type code (1 to 3); nullopt for any other.
std::optional<ColumnType> column_type_of(std::uint8_t dtype);
const char* to_string(ColumnType type);

// One contiguous column of one type. Time stamps are UTC microseconds since
// the epoch, `NAT` where missing.
class Column {
 public:
  using Storage = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>>;

  explicit Column(ColumnType type = ColumnType::Int16, std::size_t rows = 0);
  explicit Column(std::vector<std::int16_t> values) : values_(std::move(values)) {}
  explicit Column(std::vector<std::int32_t> values) : values_(std::move(values)) {}
  // A column of time stamps (not of plain 64-bit numbers).
  static Column timestamps(std::vector<std::int64_t> values);

  ColumnType type() const { return static_cast<ColumnType>(values_.index()); }
  std::size_t size() const;
  // Any type, widened; NAT stays NAT.
  std::int64_t at(std::size_t row) const;
  bool is_missing(std::size_t row) const { return type() == ColumnType::Timestamp && at(row) == NAT; }

  // Typed access; std::bad_variant_access for the wrong type.
  std::span<const std::int16_t> int16() const { return std::get<0>(values_); }
  std::span<const std::int32_t> int32() const { return std::get<1>(values_); }
  std::span<const std::int64_t> timestamp() const { return std::get<2>(values_); }
  Storage& storage() { return values_; }
  const Storage& storage() const { return values_; }

  friend bool operator==(const Column&, const Column&) = default;

 private:
  Storage values_;
};

// The row index named "time".
class TimeIndex {
 public:
  // t0, t0 + dt, ... (`rows` values), time stamps.
  struct Range {
    std::int64_t t0_us;
    std::int64_t dt_us;
    friend bool operator==(const Range&, const Range&) = default;
  };
  // 0, 1, ..., rows - 1.
  struct RowNumbers {
    friend bool operator==(const RowNumbers&, const RowNumbers&) = default;
  };

  TimeIndex() : rows_(0), form_(RowNumbers{}) {}
  static TimeIndex range(std::int64_t t0_us, std::int64_t dt_us, std::size_t rows) {
    return TimeIndex(rows, Range{t0_us, dt_us});
  }
  static TimeIndex row_numbers(std::size_t rows) { return TimeIndex(rows, RowNumbers{}); }
  static TimeIndex array(Column values) {
    const auto rows = values.size();
    return TimeIndex(rows, std::move(values));
  }

  std::size_t size() const { return rows_; }
  bool is_range() const { return std::holds_alternative<Range>(form_); }
  bool is_row_numbers() const { return std::holds_alternative<RowNumbers>(form_); }
  bool is_array() const { return std::holds_alternative<Column>(form_); }
  // Whether the values are time stamps (a range, or an array of time stamps).
  bool holds_time() const;
  // The type of the values: Timestamp for a range; Int32 for row numbers.
  ColumnType type() const;
  const Range& as_range() const { return std::get<Range>(form_); }
  const Column& as_array() const { return std::get<Column>(form_); }

  // The value of one row (time stamps in UTC microseconds, NAT if missing).
  std::int64_t at(std::size_t row) const;
  // Every value as one decoded array (a range becomes time stamps, row
  // numbers become int32).
  Column decoded() const;

  friend bool operator==(const TimeIndex&, const TimeIndex&) = default;

 private:
  TimeIndex(std::size_t rows, std::variant<Range, RowNumbers, Column> form) : rows_(rows), form_(std::move(form)) {}
  friend class TimeSeriesTable;
  std::size_t rows_;
  std::variant<Range, RowNumbers, Column> form_;
};

// The "metadata_id" index level: one value per row; nullopt is the
// "invalid" marker (id 1 on the wire, not a number).
using MetadataLevel = std::vector<std::optional<std::uint32_t>>;

class TimeSeriesTable {
 public:
  // An empty table (no rows, no columns) in the local zone.
  TimeSeriesTable();
  // Rows of `index`, one column per entry (each exactly as long as the
  // index); ValueError otherwise. `zone` null means the local zone.
  TimeSeriesTable(TimeIndex index, std::vector<Column> columns, std::shared_ptr<const TimeZone> zone = nullptr);

  std::size_t rows() const { return index_.size(); }
  std::size_t column_count() const { return columns_.size(); }
  // Column j (labelled j); std::out_of_range past the last.
  const Column& column(std::size_t j) const { return columns_.at(j); }
  Column& column(std::size_t j) { return columns_.at(j); }
  ColumnType column_type(std::size_t j) const { return column(j).type(); }
  const std::vector<Column>& columns() const { return columns_; }

  // The "time" level of the row index.
  static constexpr const char* INDEX_NAME = "time";
  const TimeIndex& index() const { return index_; }

  // The "metadata_id" level, when the table has one.
  static constexpr const char* METADATA_LEVEL_NAME = "metadata_id";
  const std::optional<MetadataLevel>& metadata_id() const { return metadata_; }
  // Adds the level with `id` on every row (METADATA_ID_INVALID: the marker).
  void set_metadata_id(std::uint32_t id);

  // The zone the time stamps are expressed in.
  const std::shared_ptr<const TimeZone>& zone() const { return zone_; }
  void set_zone(std::shared_ptr<const TimeZone> zone);
  // A time stamp of this table (index or column value) as a date-time in the
  // table's zone; null for NAT.
  std::optional<DateTime> datetime(std::int64_t timestamp_us) const;

  // Moves every time stamp of the index by `delta_us` (a range moves its t0;
  // missing times stay missing). ValueError "time index holds no time
  // stamps" when the index is row numbers or integers. Columns are left
  // alone.
  void shift_time(std::int64_t delta_us);

  // The rows of all tables one after the other. The columns must agree in
  // count and type (ValueError "tables to concatenate differ in their
  // columns"), and the indexes must all hold time stamps or all hold
  // integers (ValueError "tables to concatenate mix time and integer
  // indexes"). The index becomes a decoded array, except that tables with
  // one time range that continue each other (the next t0 is where the range
  // would go on) keep one range. The metadata level is kept when any table
  // has one; rows of the others get METADATA_ID_NONE. The zone is the first
  // table's. No tables: an empty table.
  static TimeSeriesTable concat(std::span<const TimeSeriesTable> tables);
  static TimeSeriesTable concat(std::span<const TimeSeriesTable* const> tables);

  friend bool operator==(const TimeSeriesTable& a, const TimeSeriesTable& b) {
    return a.index_ == b.index_ && a.columns_ == b.columns_ && a.metadata_ == b.metadata_;
  }

 private:
  TimeIndex index_;
  std::vector<Column> columns_;
  std::optional<MetadataLevel> metadata_;
  std::shared_ptr<const TimeZone> zone_;
};

// Decodes one payload. See the header comment for the two ways of use.
//
// Incremental use: `start_async()` (always 1), then repeatedly `next()` to
// learn which bytes to fetch (offset into the payload, bytes still owed for
// the current demand), fetch them and `feed` them, until `feed` returns
// false; then `get()`. A piece may be shorter or longer than asked: short
// pieces are accumulated, long ones serve several demands in a row (bytes
// past the end of a complete series are ignored).
class TimeSeriesParser {
 public:
  TimeSeriesParser();
  ~TimeSeriesParser();
  TimeSeriesParser(TimeSeriesParser&&) noexcept;
  TimeSeriesParser& operator=(TimeSeriesParser&&) noexcept;

  // The whole payload in one go: the table, or null when the payload is
  // empty or its layout code is not 1 to 4. At the end of the buffer the
  // sectioned layout ends normally when a head byte is awaited; anywhere
  // else ValueError "Not enough data to decode TimeSeries".
  std::optional<TimeSeriesTable> parse(ByteView payload);

  // Starts a fresh incremental decode; gives the bytes to feed first (1).
  std::size_t start_async();
  // (offset, size) of the bytes to feed next; size capped at `max_size`.
  // Size 0 once the series is complete.
  std::pair<std::size_t, std::size_t> next(std::optional<std::size_t> max_size = std::nullopt) const;
  // True while more data is needed, false once the series is complete.
  bool feed(ByteView piece);
  // The result, or null while none is available.
  const std::optional<TimeSeriesTable>& get() const { return result_; }

  class Decoder;

 private:
  std::unique_ptr<Decoder> decoder_;
  std::size_t offset_ = 0;
  Bytes pending_;
  std::optional<TimeSeriesTable> result_;
};

}  // namespace quarnel_firmware_api
