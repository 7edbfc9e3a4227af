/*
 * Turns sensor time-series payloads into tables and combines or shifts those tables. A Decoder
 * state machine names the byte count it wants next (demand) and consumes exactly that many bytes
 * (supply). It moves from the layout byte through header and element states for layouts 1 to 3, or
 * loops over section heads, lengths and bodies for layout 4, until it stores a TimeSeriesTable and
 * enters Done. TimeSeriesParser drives it either over one whole buffer (parse), where section
 * bodies point into that buffer, or piece by piece (feed), which buffers partial demands in
 * pending_ and copies section bodies. Tables are built from a TimeIndex and Columns of matching
 * length, and concat and shift_time rewrite those members directly.
 */
#include "firmware_api/sensor/timeseries.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Columns and index

std::optional<ColumnType> column_type_of(std::uint8_t dtype) {
  // Codes other than the three element types give nullopt, which decoder callers turn into
  // TIMESERIES_WRONG_DTYPE before any size is computed.
  switch (dtype) {
    case DTYPE_TS:
      return ColumnType::Timestamp;
    case DTYPE_S16:
      return ColumnType::Int16;
    case DTYPE_S32:
      return ColumnType::Int32;
    default:
      return std::nullopt;
  }
}

const char* to_string(ColumnType type) {
  switch (type) {
    case ColumnType::Int16:
      return "int16";
    case ColumnType::Int32:
      return "int32";
    case ColumnType::Timestamp:
      return "timestamp";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a raw byte.
  return "?";
}

// Integer columns start at 0 and time stamp columns at NAT, so empty-shape or data-less decodes
// yield missing times rather than the epoch. The Storage alternatives (int16, int32, int64) follow
// ColumnType's enumerator order, which is what lets type() cast the variant index.
Column::Column(ColumnType type, std::size_t rows) {
  switch (type) {
    case ColumnType::Int16:
      values_ = std::vector<std::int16_t>(rows, 0);
      break;
    case ColumnType::Int32:
      values_ = std::vector<std::int32_t>(rows, 0);
      break;
    case ColumnType::Timestamp:
      values_ = std::vector<std::int64_t>(rows, NAT);
      break;
  }
}

// Built through the Timestamp constructor so the variant already holds the int64 alternative when
// the vector is moved in.
Column Column::timestamps(std::vector<std::int64_t> values) {
  Column c(ColumnType::Timestamp);
  c.values_ = std::move(values);
  return c;
}

std::size_t Column::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

std::int64_t Column::at(std::size_t row) const {
  // Uses vector::at, so a row past the end throws std::out_of_range; int16 and int32 values are
  // sign-extended and NAT passes through unchanged.
  return std::visit([row](const auto& v) { return static_cast<std::int64_t>(v.at(row)); }, values_);
}

bool TimeIndex::holds_time() const { return type() == ColumnType::Timestamp; }

// A range and row numbers have no stored column, so their type is fixed here; an array reports its
// column's own type.
ColumnType TimeIndex::type() const {
  if (is_range()) return ColumnType::Timestamp;
  if (is_row_numbers()) return ColumnType::Int32;
  return as_array().type();
}

std::int64_t TimeIndex::at(std::size_t row) const {
  if (row >= rows_) throw std::out_of_range("time index row out of range");
  // Example: t0 1000, dt 250 and row 3 give 1000 + 3*250 = 1750 microseconds.
  if (const auto* r = std::get_if<Range>(&form_)) return r->t0_us + static_cast<std::int64_t>(row) * r->dt_us;
  if (is_row_numbers()) return static_cast<std::int64_t>(row);
  return as_array().at(row);
}

// Materialises the index: a range becomes a new timestamp column, row numbers an int32 column 0 ..
// rows-1, and an array is returned as a copy.
Column TimeIndex::decoded() const {
  if (const auto* r = std::get_if<Range>(&form_)) {
    std::vector<std::int64_t> v(rows_);
    for (std::size_t i = 0; i < rows_; ++i) v[i] = r->t0_us + static_cast<std::int64_t>(i) * r->dt_us;
    return Column::timestamps(std::move(v));
  }
  if (is_row_numbers()) {
    std::vector<std::int32_t> v(rows_);
    for (std::size_t i = 0; i < rows_; ++i) v[i] = static_cast<std::int32_t>(i);
    return Column(std::move(v));
  }
  return as_array();
}

// ---------------------------------------------------------------------------
// Table

TimeSeriesTable::TimeSeriesTable() : zone_(local_zone()) {}

// A column whose length differs from the index throws before the table exists; a null zone falls
// back to local_zone().
TimeSeriesTable::TimeSeriesTable(TimeIndex index, std::vector<Column> columns, std::shared_ptr<const TimeZone> zone)
    : index_(std::move(index)), columns_(std::move(columns)), zone_(zone ? std::move(zone) : local_zone()) {
  for (const auto& c : columns_)
    if (c.size() != index_.size()) throw ValueError("column length differs from the index length");
}

// Replaces any existing level with rows() copies of one value, so it must be called once the index
// has its final length; METADATA_ID_INVALID is stored as nullopt, every other id as itself.
void TimeSeriesTable::set_metadata_id(std::uint32_t id) {
  std::optional<std::uint32_t> value;
  if (id != METADATA_ID_INVALID) value = id;
  metadata_ = MetadataLevel(rows(), value);
}

void TimeSeriesTable::set_zone(std::shared_ptr<const TimeZone> zone) {
  // Null is refused here, unlike the constructor, which substitutes the local zone.
  if (!zone) throw ValueError("zone must not be null");
  zone_ = std::move(zone);
}

std::optional<DateTime> TimeSeriesTable::datetime(std::int64_t timestamp_us) const {
  if (timestamp_us == NAT) return std::nullopt;
  // Offsets the UTC epoch by the stored microseconds and attaches the table's zone; NAT gives no
  // date-time at all.
  return DateTime{EPOCH_UTC + Microseconds(timestamp_us), zone_};
}

void TimeSeriesTable::shift_time(std::int64_t delta_us) {
  if (!index_.holds_time()) throw ValueError("time index holds no time stamps");
  // A range moves only its start, so every derived row shifts by the same delta without stored
  // values.
  if (auto* r = std::get_if<TimeIndex::Range>(&index_.form_)) {
    r->t0_us += delta_us;
    return;
  }
  // holds_time() has established that a non-range index is a timestamp array, so the int64
  // alternative is present here.
  auto& values = std::get<std::vector<std::int64_t>>(std::get<Column>(index_.form_).storage());
  for (auto& v : values)
    if (v != NAT) v += delta_us;
}

namespace {

template <typename T>
void append_values(std::vector<T>& out, const Column& column) {
  // std::get throws if `column` holds another type; concat compares column types before appending,
  // so the alternatives match there.
  const auto& in = std::get<std::vector<T>>(column.storage());
  out.insert(out.end(), in.begin(), in.end());
}

void append_column(Column& out, const Column& in) {
  // The output column's current alternative picks T, and the input must hold the same one.
  std::visit([&](auto& values) { append_values(values, in); }, out.storage());
}

void reserve_column(Column& c, std::size_t rows) {
  std::visit([rows](auto& v) { v.reserve(rows); }, c.storage());
}

}  // namespace

// Builds a pointer vector so both overloads share the pointer implementation.
TimeSeriesTable TimeSeriesTable::concat(std::span<const TimeSeriesTable> tables) {
  std::vector<const TimeSeriesTable*> pointers;
  pointers.reserve(tables.size());
  for (const auto& t : tables) pointers.push_back(&t);
  return concat(std::span<const TimeSeriesTable* const>(pointers));
}

TimeSeriesTable TimeSeriesTable::concat(std::span<const TimeSeriesTable* const> tables) {
  if (tables.empty()) return TimeSeriesTable();
  // Tables without rows contribute nothing and may have any columns.
  const TimeSeriesTable* shape = tables.front();
  // The first table with rows fixes the expected column count and types; if every table is empty
  // the first table is used and its columns are reproduced empty.
  for (const auto* t : tables)
    if (t->rows() > 0) {
      shape = t;
      break;
    }
  std::size_t rows = 0;
  bool any_metadata = false;
  std::optional<bool> time_index;
  bool one_range = true;
  std::optional<TimeIndex::Range> range;
  // First pass: checks compatibility, totals the rows and decides whether the indexes can stay one
  // range, so the second pass can reserve each output column once.
  for (const auto* t : tables) {
    // Checked before the empty-table skip, so an empty table with a metadata level still makes the
    // result carry one.
    any_metadata = any_metadata || t->metadata_.has_value();
    if (t->rows() == 0) continue;
    rows += t->rows();
    if (t->column_count() != shape->column_count())
      throw ValueError("tables to concatenate differ in their columns");
    for (std::size_t j = 0; j < t->column_count(); ++j)
      if (t->columns_[j].type() != shape->columns_[j].type())
        throw ValueError("tables to concatenate differ in their columns");
    const bool holds_time = t->index_.holds_time();
    // The first table with rows sets time_index; each later one must agree with it.
    if (time_index && *time_index != holds_time) throw ValueError("tables to concatenate mix time and integer indexes");
    time_index = holds_time;
    // Consecutive ranges with one interval stay one range.
    if (!t->index_.is_range()) {
      // One non-range index among the tables with rows forces an array index for the result.
      one_range = false;
    } else if (one_range) {
      // Example: A has t0 1000, dt 10 and 3 rows, B has t0 1030, dt 10; when B is checked rows
      // already includes B, so rows - t->rows() is 3 and 1000 + 3*10 = 1030 matches, keeping one
      // range.
      const auto& r = t->index_.as_range();
      if (!range) {
        range = r;
      } else if (r.dt_us != range->dt_us ||
                 r.t0_us != range->t0_us + static_cast<std::int64_t>(rows - t->rows()) * range->dt_us) {
        one_range = false;
      }
    }
  }

  TimeSeriesTable out;
  // The zone comes from the first table even when that table has no rows.
  out.zone_ = tables.front()->zone_;
  out.columns_.reserve(shape->column_count());
  // Output columns take the shape table's types and reserve the total row count, so each append
  // copies without reallocating.
  for (const auto& c : shape->columns_) {
    out.columns_.emplace_back(c.type());
    reserve_column(out.columns_.back(), rows);
  }
  for (const auto* t : tables) {
    if (t->rows() == 0) continue;
    for (std::size_t j = 0; j < t->column_count(); ++j) append_column(out.columns_[j], t->columns_[j]);
  }

  // With no rows at all the result reuses the shape table's index, keeping its form.
  if (rows == 0) {
    out.index_ = shape->index_;
  } else if (one_range && range) {
    // The range starts at the first range's t0 and spans all rows.
    out.index_ = TimeIndex::range(range->t0_us, range->dt_us, rows);
  } else {
    // The widest integer type among the tables, or time stamps.
    ColumnType type = ColumnType::Timestamp;
    // Integer indexes widen to Int32 when any table with rows has an Int32 index, which includes
    // row numbers since their type is Int32; otherwise Int16 is kept.
    if (!*time_index) {
      type = ColumnType::Int16;
      for (const auto* t : tables)
        if (t->rows() > 0 && t->index_.type() == ColumnType::Int32) type = ColumnType::Int32;
    }
    Column index(type);
    reserve_column(index, rows);
    for (const auto* t : tables) {
      if (t->rows() == 0) continue;
      // Arrays of the target type are copied wholesale; ranges, row numbers and narrower arrays
      // are converted row by row.
      if (t->index_.is_array() && t->index_.type() == type) {
        append_column(index, t->index_.as_array());
        continue;
      }
      std::visit(
          [&](auto& values) {
            using T = typename std::decay_t<decltype(values)>::value_type;
            // Each row is read through at() and cast to the target element type.
            for (std::size_t i = 0; i < t->rows(); ++i) values.push_back(static_cast<T>(t->index_.at(i)));
          },
          index.storage());
    }
    out.index_ = TimeIndex::array(std::move(index));
  }
  // Rows of tables without a level are padded with METADATA_ID_NONE so the level keeps one value
  // per row, in the same order as the columns.
  if (any_metadata) {
    MetadataLevel level;
    level.reserve(rows);
    for (const auto* t : tables) {
      if (t->rows() == 0) continue;
      if (t->metadata_)
        level.insert(level.end(), t->metadata_->begin(), t->metadata_->end());
      else
        level.insert(level.end(), t->rows(), METADATA_ID_NONE);
    }
    out.metadata_ = std::move(level);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

// Wire size in bytes of each element type; 0 for unknown codes, which callers reject first.
std::size_t dtype_size(std::uint8_t dtype) {
  switch (dtype) {
    case DTYPE_TS:
      return 8;
    case DTYPE_S16:
      return 2;
    case DTYPE_S32:
      return 4;
    default:
      return 0;
  }
}

[[noreturn]] void fail(const char* message) { throw ValueError(message); }

template <typename T>
T load(const std::uint8_t* p, bool big_endian) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if ((std::endian::native == std::endian::big) != big_endian) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    U r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) r = static_cast<U>((r << 8) | ((u >> (8 * i)) & 0xFF));
    v = static_cast<T>(r);
  }
  return v;
}

template <typename T>
T load_le(const std::uint8_t* p) {
  return load<T>(p, false);
}

// Header fields are little-endian whatever layout 1's marker says; each offset lies within the
// bytes the view was asked for.
std::int16_t s16_at(ByteView b, std::size_t at) { return load_le<std::int16_t>(b.data() + at); }
std::int32_t s32_at(ByteView b, std::size_t at) { return load_le<std::int32_t>(b.data() + at); }
std::int64_t s64_at(ByteView b, std::size_t at) { return load_le<std::int64_t>(b.data() + at); }

// Row-major elements (rows x channels, little-endian) into columns.
template <typename T>
void fill_row_major(std::vector<T>& out, const std::uint8_t* base, std::size_t rows, std::size_t channels,
                    std::size_t channel) {
  // Element (i, j) sits at base + (i*channels + j)*sizeof(T), so column j starts j elements in and
  // steps one whole row at a time.
  out.resize(rows);
  const std::size_t step = channels * sizeof(T);
  const std::uint8_t* p = base + channel * sizeof(T);
  // With one channel on a little-endian host the column is one contiguous run of bytes, copied by
  // a single memcpy.
  if (channels == 1 && std::endian::native == std::endian::little) {
    std::memcpy(out.data(), p, rows * sizeof(T));
    return;
  }
  for (std::size_t i = 0; i < rows; ++i, p += step) out[i] = load_le<T>(p);
}

// The view must hold rows*channels elements of the type's size; each Decoder caller passes exactly
// that many bytes.
std::vector<Column> row_major_columns(ColumnType type, ByteView elements, std::size_t rows, std::size_t channels) {
  std::vector<Column> columns;
  columns.reserve(channels);
  for (std::size_t j = 0; j < channels; ++j) {
    Column c(type);
    std::visit([&](auto& v) { fill_row_major(v, elements.data(), rows, channels, j); }, c.storage());
    columns.push_back(std::move(c));
  }
  return columns;
}

// A single-channel row-major read, used for the index arrays of layouts 3 and 4.
Column index_column(ColumnType type, ByteView bytes, std::size_t rows) {
  auto columns = row_major_columns(type, bytes, rows, 1);
  return std::move(columns.front());
}

// A time range, or row numbers when no time is given.
TimeIndex time_range(std::int64_t t0, std::int64_t dt, std::size_t rows) {
  // A negative t0 means the payload carries no time, so rows are numbered instead and dt is
  // ignored.
  if (t0 < 0) return TimeIndex::row_numbers(rows);
  return TimeIndex::range(t0, dt, rows);
}

// The longest section body of the sectioned layout (a signed 16-bit length).
constexpr std::size_t MAX_SECTION_BODY = 32767;

// Columns of default values (0, or NAT for time stamps), used for empty shapes and for sectioned
// payloads without a data section.
std::vector<Column> empty_columns(ColumnType type, std::size_t rows, std::size_t channels) {
  std::vector<Column> columns;
  columns.reserve(channels);
  for (std::size_t j = 0; j < channels; ++j) columns.emplace_back(type, rows);
  return columns;
}

}  // namespace

// The decoding state machine: it asks for a byte count (`demand`) and is
// handed exactly that many bytes (`supply`).
class TimeSeriesParser::Decoder {
 public:
  // `stable`: bytes handed over stay valid until decoding ends (one-go
  // parsing), so section bodies need not be copied.
  explicit Decoder(bool stable) : stable_(stable) {}

  // Zero once Done, which ends both driving loops; need_ starts at 1 for the layout byte.
  std::size_t demand() const { return state_ == State::Done ? 0 : need_; }
  bool done() const { return state_ == State::Done; }
  std::optional<TimeSeriesTable>& result() { return result_; }

  // Each handler reads fixed offsets from the bytes it is given and then calls ask() or finish()
  // to set the next demand.
  void supply(ByteView b) {
    switch (state_) {
      case State::Layout:
        return on_layout(b[0]);
      case State::Header1:
        return on_header1(b);
      case State::Elements1:
        return on_elements1(b);
      case State::Header2:
        return on_header2(b);
      case State::Elements2:
        return on_elements2(b);
      case State::Header3:
        return on_header3(b);
      case State::Body3:
        return on_body3(b);
      case State::SectionHead:
        return on_section_head(b[0]);
      case State::SectionLength:
        return on_section_length(b);
      case State::SectionBody:
        return on_section_body(b);
      case State::Done:
        return;
    }
  }

  // One-go parsing: the buffer ends before the current demand is met.
  void end_of_data() {
    // A sectioned payload may end where a new section head would begin, which counts as the end
    // section (type 14); anywhere else a field was cut short.
    if (state_ == State::SectionHead) return finish_sectioned();
    fail(TIMESERIES_NOT_ENOUGH_DATA);
  }

 private:
  enum class State {
    Layout,
    Header1,
    Elements1,
    Header2,
    Elements2,
    Header3,
    Body3,
    SectionHead,
    SectionLength,
    SectionBody,
    Done
  };
  // present tells a zero-length section from an absent one; owned backs body when handed-over
  // bytes do not outlive the supply call.
  struct Section {
    bool present = false;
    ByteView body;
    Bytes owned;
  };

  void ask(State state, std::size_t bytes) {
    state_ = state;
    need_ = bytes;
  }
  void finish(TimeSeriesTable table) {
    result_ = std::move(table);
    state_ = State::Done;
  }

  // Header sizes follow the field widths: layout 1 needs 23 bytes (dtype 1, t0 8, dt 4, two shape
  // fields and two strides of 2 each, marker 2), layout 2 the first 17 of those, and layout 3
  // needs 6 (two type bytes and two shape fields).
  void on_layout(std::uint8_t code) {
    layout_ = code;
    switch (code) {
      case 1:
        return ask(State::Header1, 23);
      case 2:
        return ask(State::Header2, 17);
      case 3:
        return ask(State::Header3, 6);
      case 4:
        return ask(State::SectionHead, 1);
      default:
        // Done without a result makes parse return nullopt and feed return false.
        state_ = State::Done;  // not a series: no result
    }
  }

  // Element type, t0, dt and the shape shared by layouts 1 and 2 (offsets
  // relative to the byte after the layout code). Gives false for an empty
  // shape, whose table is then already made.
  bool read_timed_header(ByteView h) {
    // shape0_ is the row count and shape1_ the channel count; both are signed 16-bit on the wire
    // and held in int64, so later products of them fit.
    dtype_ = h[0];
    t0_ = s64_at(h, 1);
    dt_ = s32_at(h, 9);
    shape0_ = s16_at(h, 13);
    shape1_ = s16_at(h, 15);
    if (!column_type_of(dtype_)) fail(TIMESERIES_WRONG_DTYPE);
    if (shape0_ < 0 || shape1_ < 0) fail(TIMESERIES_UNPACK_FAILED);
    // Zero rows or channels: 0 rows by 4 channels gives four empty columns, 4 rows by 0 channels a
    // four-row index and no columns; no element bytes are requested.
    if (shape0_ * shape1_ == 0) {
      finish(TimeSeriesTable(time_range(t0_, dt_, rows()), empty_columns(*column_type_of(dtype_), rows(), channels())));
      return false;
    }
    return true;
  }
  std::size_t rows() const { return static_cast<std::size_t>(shape0_); }
  std::size_t channels() const { return static_cast<std::size_t>(shape1_); }

  void on_header1(ByteView h) {
    if (!read_timed_header(h)) return;
    stride0_ = s16_at(h, 17);
    stride1_ = s16_at(h, 19);
    // Only the exact little-endian marker selects little-endian elements; any other value, a
    // byte-swapped marker included, means big-endian.
    big_endian_ = read_u16le(h, 21) != 0xC0FE;
    const std::int64_t size = static_cast<std::int64_t>(dtype_size(dtype_));
    // Strides are byte distances: element (i, j) lies at i*stride0 + j*stride1 from the block
    // start.
    const std::int64_t last0 = stride0_ * (shape0_ - 1);
    const std::int64_t last1 = stride1_ * (shape1_ - 1);
    // Example: int16, 3 rows, 2 channels, stride0 4, stride1 2 give last0 8, last1 2 and block 12,
    // which equals 3*2*2 and passes both checks.
    const std::int64_t block = last0 + last1 + size;
    // Every element must lie inside the block the header declares.
    const std::int64_t lowest = std::min<std::int64_t>(0, last0) + std::min<std::int64_t>(0, last1);
    if (block < size || lowest < 0) fail(TIMESERIES_UNPACK_FAILED);
    // Elements may not share bytes wholesale: a block shorter than the
    // elements it yields (zero strides, say) would let a few bytes on the
    // wire ask for a table of a billion values.
    if (block < static_cast<std::int64_t>(rows() * channels()) * size) fail(TIMESERIES_UNPACK_FAILED);
    ask(State::Elements1, static_cast<std::size_t>(block));
  }

  void on_elements1(ByteView block) {
    const auto type = *column_type_of(dtype_);
    std::vector<Column> columns;
    columns.reserve(channels());
    for (std::size_t j = 0; j < channels(); ++j) {
      Column c(type);
      std::visit(
          [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            v.resize(rows());
            // Column j starts stride1_ bytes per channel into the block, and each row advances
            // stride0_, read in the payload's byte order.
            const std::uint8_t* p = block.data() + static_cast<std::int64_t>(j) * stride1_;
            for (std::size_t i = 0; i < rows(); ++i, p += stride0_) {
              T value = load<T>(p, big_endian_);
              // Time stamps here go one by one through the date-time
              // conversion, which has no time for negative values.
              if constexpr (std::is_same_v<T, std::int64_t>)
                if (value < 0) value = NAT;
              v[i] = value;
            }
          },
          c.storage());
      columns.push_back(std::move(c));
    }
    // The index comes from t0_ and dt_ (row numbers when t0_ is negative), and the zone is the
    // local one.
    finish(TimeSeriesTable(time_range(t0_, dt_, rows()), std::move(columns)));
  }

  void on_header2(ByteView h) {
    if (!read_timed_header(h)) return;
    // Dense layout: exactly rows*channels elements in row-major order.
    ask(State::Elements2, rows() * channels() * dtype_size(dtype_));
  }

  void on_elements2(ByteView elements) {
    finish(TimeSeriesTable(time_range(t0_, dt_, rows()),
                           row_major_columns(*column_type_of(dtype_), elements, rows(), channels())));
  }

  void on_header3(ByteView h) {
    dtype_ = h[0];
    index_dtype_ = h[1];
    shape0_ = s16_at(h, 2);
    shape1_ = s16_at(h, 4);
    if (!column_type_of(dtype_) || !column_type_of(index_dtype_)) fail(TIMESERIES_WRONG_DTYPE);
    if (shape0_ < 0 || shape1_ < 0) fail(TIMESERIES_UNPACK_FAILED);
    // As in the timed layouts, an empty shape asks for no further bytes.
    if (shape0_ * shape1_ == 0) {
      // Nothing is read; the index exists with its type but holds no values.
      finish(TimeSeriesTable(TimeIndex::array(Column(*column_type_of(index_dtype_), rows())),
                             empty_columns(*column_type_of(dtype_), rows(), channels())));
      return;
    }
    // The body is the index array (one element per row) followed by the row-major elements.
    ask(State::Body3, rows() * dtype_size(index_dtype_) + rows() * channels() * dtype_size(dtype_));
  }

  void on_body3(ByteView body) {
    const auto index_bytes = rows() * dtype_size(index_dtype_);
    auto index = index_column(*column_type_of(index_dtype_), body.first(index_bytes), rows());
    finish(TimeSeriesTable(TimeIndex::array(std::move(index)),
                           row_major_columns(*column_type_of(dtype_), body.subspan(index_bytes), rows(), channels())));
  }

  void on_section_head(std::uint8_t head) {
    // A high nibble of 15 means the low nibble is the type and a 2-byte length follows; otherwise
    // the high nibble is the type and the low nibble the length. Example: 0x24 is type 2 with a
    // 4-byte body, and 0xF5 is type 5 with its length still to come.
    if ((head >> 4) == 15) {
      section_type_ = head & 0x0F;
      return ask(State::SectionLength, 2);
    }
    section_type_ = head >> 4;
    begin_body(head & 0x0F);
  }

  // The length is signed, so zero or a negative value gives an empty body.
  void on_section_length(ByteView b) { begin_body(s16_at(b, 0)); }

  void begin_body(std::int64_t length) {
    // An empty body is handled at once, without another demand.
    if (length > 0) return ask(State::SectionBody, static_cast<std::size_t>(length));
    on_section_body({});
  }

  void on_section_body(ByteView body) {
    // The end section completes the table, and its body is ignored.
    if (section_type_ == 14) return finish_sectioned();
    // Types 0 to 5 are kept, a later duplicate replacing an earlier one; other types are consumed
    // and dropped.
    if (section_type_ <= 5) {
      auto& s = sections_[section_type_];
      s.present = true;
      // In one-go parsing the view into the payload is kept; fed input does not outlive the feed
      // call, so its bytes are copied.
      if (stable_) {
        s.body = body;
      } else {
        s.owned.assign(body.begin(), body.end());
        s.body = s.owned;
      }
    }
    ask(State::SectionHead, 1);
  }

  // A section's body as a field of exactly `size` bytes.
  ByteView field(int type, std::size_t size) const {
    const auto& body = sections_[static_cast<std::size_t>(type)].body;
    // An absent section has an empty body, so it fails here for any nonzero size.
    if (body.size() != size) fail(TIMESERIES_UNPACK_FAILED);
    return body;
  }
  bool has(int type) const { return sections_[static_cast<std::size_t>(type)].present; }

  void finish_sectioned() {
    // Section 0 holds the element and index types and section 1 the shape; without both nothing
    // can be sized.
    if (!has(0) || !has(1)) fail(TIMESERIES_MISSING_SECTION);
    const auto types = field(0, 2);
    dtype_ = types[0];
    index_dtype_ = types[1];
    const auto shape = field(1, 4);
    shape0_ = s16_at(shape, 0);
    shape1_ = s16_at(shape, 2);
    const auto type = column_type_of(dtype_);
    if (!type) fail(TIMESERIES_WRONG_DTYPE);
    if (shape0_ < 0 || shape1_ < 0) fail(TIMESERIES_UNPACK_FAILED);
    std::optional<std::pair<std::int64_t, std::int64_t>> start;
    // Section 4 holds an 8-byte t0 followed by a 4-byte dt, 12 bytes exactly.
    if (has(4)) {
      const auto t = field(4, 12);
      start.emplace(s64_at(t, 0), s32_at(t, 8));
    }
    const auto with_metadata = [&](TimeSeriesTable table) {
      // Id METADATA_ID_NONE leaves the table without a level; METADATA_ID_INVALID becomes the
      // nullopt marker through set_metadata_id.
      if (has(2)) {
        const auto id = read_u32le(field(2, 4), 0);
        if (id != METADATA_ID_NONE) table.set_metadata_id(id);
      }
      return table;
    };
    if (shape0_ * shape1_ == 0) {
      // An empty shape needs no index section: a start time gives a range (row numbers if t0 is
      // negative), otherwise rows are numbered.
      auto index = start ? time_range(start->first, start->second, rows()) : TimeIndex::row_numbers(rows());
      return finish(with_metadata(TimeSeriesTable(std::move(index), empty_columns(*type, rows(), channels()))));
    }
    TimeIndex index;
    // An index section takes precedence over a start time; with only a start time the index type
    // must be DTYPE_NONE.
    if (has(3)) {
      const auto index_type = column_type_of(index_dtype_);
      if (!index_type) fail(TIMESERIES_WRONG_DTYPE);
      index = TimeIndex::array(index_column(*index_type, field(3, rows() * dtype_size(index_dtype_)), rows()));
    } else if (start) {
      if (index_dtype_ != DTYPE_NONE) fail(TIMESERIES_WRONG_DTYPE);
      index = time_range(start->first, start->second, rows());
    } else {
      fail(TIMESERIES_NO_INDEX);
    }
    std::vector<Column> columns;
    const auto element_bytes = rows() * channels() * dtype_size(dtype_);
    if (has(5)) {
      columns = row_major_columns(*type, field(5, element_bytes), rows(), channels());
    } else {
      // No data section: the table gets its shape and nothing is assigned.
      // A data section's body holds at most 32767 bytes, so no series this
      // layout can fill is larger; a bigger shape would make a few header
      // bytes allocate gigabytes, and is refused as a field that cannot fit.
      if (element_bytes > MAX_SECTION_BODY) fail(TIMESERIES_UNPACK_FAILED);
      columns = empty_columns(*type, rows(), channels());
    }
    finish(with_metadata(TimeSeriesTable(std::move(index), std::move(columns))));
  }

  const bool stable_;
  State state_ = State::Layout;
  std::size_t need_ = 1;
  std::optional<TimeSeriesTable> result_;

  std::uint8_t layout_ = 0;
  std::uint8_t dtype_ = 0;
  std::uint8_t index_dtype_ = 0;
  std::int64_t t0_ = -1;
  std::int64_t dt_ = 0;
  std::int64_t shape0_ = 0;
  std::int64_t shape1_ = 0;
  std::int64_t stride0_ = 0;
  std::int64_t stride1_ = 0;
  bool big_endian_ = false;
  std::uint8_t section_type_ = 0;
  // Indexed by section type 0 to 5.
  std::array<Section, 6> sections_;
};

// ---------------------------------------------------------------------------
// Parser

namespace {

// Failures other than the parser's own texts (allocation, internal checks)
// are reported as an unpacking failure.
template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  // Exceptions not derived from std::exception pass through unchanged.
  try {
    return fn();
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception&) {
    throw ValueError(TIMESERIES_UNPACK_FAILED);
  }
}

}  // namespace

TimeSeriesParser::TimeSeriesParser() = default;
TimeSeriesParser::~TimeSeriesParser() = default;
TimeSeriesParser::TimeSeriesParser(TimeSeriesParser&&) noexcept = default;
TimeSeriesParser& TimeSeriesParser::operator=(TimeSeriesParser&&) noexcept = default;

std::optional<TimeSeriesTable> TimeSeriesParser::parse(ByteView payload) {
  // An empty payload returns nullopt before any decoder is made.
  if (payload.empty()) return std::nullopt;
  return guarded([&]() -> std::optional<TimeSeriesTable> {
    // A fresh stable decoder per call, so section bodies point into payload; it is reset once
    // decoding ends.
    decoder_ = std::make_unique<Decoder>(true);
    std::size_t at = 0;
    while (!decoder_->done()) {
      const auto need = decoder_->demand();
      // A demand the rest of the buffer cannot meet goes to end_of_data, which either completes a
      // sectioned table or throws.
      if (need > payload.size() - at) {
        decoder_->end_of_data();
        break;
      }
      decoder_->supply(payload.subspan(at, need));
      at += need;
    }
    auto result = std::move(decoder_->result());
    decoder_.reset();
    // A payload without a result leaves any earlier result_ in place.
    if (result) result_ = result;
    return result;
  });
}

std::size_t TimeSeriesParser::start_async() {
  // Discards any decode in progress; offset_ and pending_ start over for the new payload.
  decoder_ = std::make_unique<Decoder>(false);
  offset_ = 0;
  pending_.clear();
  return decoder_->demand();
}

std::pair<std::size_t, std::size_t> TimeSeriesParser::next(std::optional<std::size_t> max_size) const {
  if (!decoder_ || decoder_->done()) return {offset_, 0};
  // pending_ already holds part of the current demand, so only the rest is owed. Example: demand
  // 23 with 10 bytes pending at offset 11 gives (11, 13).
  std::size_t owed = decoder_->demand() - pending_.size();
  if (max_size) owed = std::min(owed, *max_size);
  return {offset_, owed};
}

bool TimeSeriesParser::feed(ByteView piece) {
  // feed without start_async starts a decode implicitly.
  if (!decoder_) start_async();
  if (decoder_->done()) return false;
  // offset_ counts every fed byte, so next() reports where the following fetch begins.
  offset_ += piece.size();
  return guarded([&] {
    // Serve demands straight from the piece where nothing is held back.
    ByteView input = piece;
    // With bytes held back the piece is appended, so a demand spanning pieces is supplied as one
    // contiguous view.
    if (!pending_.empty()) {
      pending_.insert(pending_.end(), piece.begin(), piece.end());
      input = pending_;
    }
    std::size_t used = 0;
    while (!decoder_->done()) {
      const auto need = decoder_->demand();
      // Stops at the first demand not fully available; its partial bytes are kept in pending_.
      if (need > input.size() - used) break;
      decoder_->supply(input.subspan(used, need));
      used += need;
    }
    if (decoder_->done()) {
      // A result is stored only when the layout was recognised; bytes left after completion are
      // dropped.
      if (decoder_->result()) result_ = std::move(decoder_->result());
      pending_.clear();
      return false;
    }
    // Copied out before the assignment because input may view pending_ itself.
    Bytes rest(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
    pending_ = std::move(rest);
    return true;
  });
}

}  // namespace quarnel_firmware_api
