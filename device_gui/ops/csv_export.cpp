/*
 * Turns recorded bucket tables into CSV. `_format_buckets` joins the buckets that share the most
 * common column layout into one CsvTable, with placeholder column names.
 * `format_df_logging_native_to_csv` or `format_df_history` then names the columns by position,
 * converts their values and reorders or filters them for a storage format. `csv_text` and
 * `save_data` write an optional metadata header followed by the table. Row times are written as
 * local time through a per-quarter-hour offset cache and per-day and per-second text caches, and
 * 16-bit values through a ready-made text table, all into one large buffer flushed in chunks.
 * `odd_rows_text` and `integrity_summary` describe the rows that were left out, rows without a
 * time, and gaps in the sampling.
 */
#include "device_gui/ops/csv_export.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "firmware_api/core/value_text.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
namespace stored = quarnel_firmware_api::stored;

// ---------------------------------------------------------------- header

std::string _csv_header(const Metadata& metadata) {
  // Each key of METADATA_HEADER_KEYS gets one "key=value" line, in that order. A key missing from
  // `metadata` is written as "None".
  std::string out(qfa::SEPARATOR_LINE);
  out += LINE_END;
  for (const char* key : METADATA_HEADER_KEYS) {
    out += key;
    out += '=';
    const auto it = metadata.find(key);
    out += it == metadata.end() ? std::string("None") : qfa::value_text(*it);
    out += LINE_END;
  }
  const auto settings = metadata.find("settings_str");
  // The settings text goes out as one line of its own, which is empty when it is absent. The
  // second LINE_END leaves a blank line between the header and the table.
  out += settings == metadata.end() ? std::string() : qfa::value_text(*settings);
  out += LINE_END;
  out += LINE_END;
  return out;
}

// ---------------------------------------------------------------- table

namespace {

constexpr std::int64_t US_PER_S = 1'000'000;
constexpr std::int64_t US_PER_DAY = 86'400 * US_PER_S;
constexpr std::int64_t OFFSET_BLOCK_US = std::int64_t{15} * 60 * US_PER_S;

// Rounds toward negative infinity: -7 / 2 gives -4, where C++ `/` gives -3. This is needed so that
// times before 1970 fall into the previous day or second with a non-negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Civil date of a day number (days since 1970-01-01).
void civil_from_days(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  // Worked example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10. From these, day = 1
  // and month = 1, and year = 1969 + 1 = 1970, so day 0 is 1970-01-01.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

// Writes `v` as two digits, which is only correct for v < 100. For example, 7 gives "07".
inline char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Years 0..9999 get four zero-padded digits (987 gives "0987"). Other years are written unpadded
// with their sign, and 12 bytes hold any int.
inline char* put_year(char* p, int year) {
  if (year >= 0 && year <= 9999) {
    const auto y = static_cast<unsigned>(year);
    p = put2(p, y / 100);
    return put2(p, y % 100);
  }
  return std::to_chars(p, p + 12, year).ptr;
}

// The UTC offset of instants, looked up once per quarter hour: when the
// offset at both ends of a block agrees, no change lies inside it (two
// changes are never 15 minutes apart); otherwise every row of that block is
// looked up.
class OffsetCache {
 public:
  explicit OffsetCache(const qfa::TimeZone& zone) : zone_(zone) {}
  std::int64_t offset_s(std::int64_t utc_us) {
    // Only a time outside the current block triggers new lookups. Example: 10:07 UTC loads the
    // block 10:00 to 10:15.
    if (utc_us < start_ || utc_us >= end_) {
      start_ = floor_div(utc_us, OFFSET_BLOCK_US) * OFFSET_BLOCK_US;
      end_ = start_ + OFFSET_BLOCK_US;
      const auto a = lookup(start_);
      // The offset is compared at the block's first and last microsecond. When the two differ,
      // `uniform_` is false and every row in the block is looked up on its own.
      const auto b = lookup(end_ - 1);
      uniform_ = a == b;
      offset_ = a;
    }
    return uniform_ ? offset_ : lookup(utc_us);
  }

 private:
  std::int64_t lookup(std::int64_t utc_us) const {
    return zone_.utc_offset(qfa::UtcTime{qfa::Microseconds{utc_us}}).count();
  }
  const qfa::TimeZone& zone_;
  // With start_ 1 and end_ 0 the range is empty, so the first call always loads a block.
  std::int64_t start_ = 1;
  std::int64_t end_ = 0;
  std::int64_t offset_ = 0;
  bool uniform_ = true;
};

// "YYYY-MM-DD hh:mm:ss.ff" of local microseconds, the date part cached per day.
class TimeTexts {
 public:
  // The same text, the "YYYY-MM-DD hh:mm:ss." part kept per second (rows a
  // fraction of a second apart share it).
  char* put_fast(char* p, std::int64_t local_us) {
    // Example: local_us 1'234'567 gives second 1. The row then gets the cached "...:01." and "23"
    // for 234'567 µs.
    const std::int64_t second = floor_div(local_us, US_PER_S);
    if (second != second_) {
      second_ = second;
      char* end = put(prefix_, second * US_PER_S);
      // `put` ends with ".00" for a whole second. Cutting the last two characters keeps the text
      // through the dot, and each row adds its own hundredths.
      prefix_len_ = static_cast<std::size_t>(end - prefix_) - 2;
    }
    std::memcpy(p, prefix_, prefix_len_);
    p += prefix_len_;
    return put2(p, static_cast<unsigned>((local_us - second * US_PER_S) / 10'000));
  }

  char* put(char* p, std::int64_t local_us) {
    // Floor division makes a time before 1970 belong to the previous day, so `tod` stays in [0,
    // US_PER_DAY) and the hours stay 00..23.
    const std::int64_t day = floor_div(local_us, US_PER_DAY);
    if (day != day_) {
      day_ = day;
      int y = 0;
      unsigned m = 0;
      unsigned d = 0;
      civil_from_days(day, y, m, d);
      char* q = put_year(date_, y);
      *q++ = '-';
      q = put2(q, m);
      *q++ = '-';
      q = put2(q, d);
      *q++ = ' ';
      date_len_ = static_cast<std::size_t>(q - date_);
    }
    std::memcpy(p, date_, date_len_);
    p += date_len_;
    const std::int64_t tod = local_us - day * US_PER_DAY;
    const auto secs = static_cast<unsigned>(tod / US_PER_S);
    // Hundredths are cut, not rounded: 999'999 µs gives "99".
    const auto hundredths = static_cast<unsigned>((tod % US_PER_S) / 10'000);
    p = put2(p, secs / 3600);
    *p++ = ':';
    p = put2(p, (secs / 60) % 60);
    *p++ = ':';
    p = put2(p, secs % 60);
    *p++ = '.';
    return put2(p, hundredths);
  }

 private:
  // The minimum values match no real day or second, so the first call always fills the caches.
  std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
  char date_[24] = {};
  std::size_t date_len_ = 0;
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  char prefix_[48] = {};
  std::size_t prefix_len_ = 0;
};

// The decimal text of every 16-bit value, 8 bytes each (text, then its
// length in the last byte): one table look-up instead of a conversion.
const std::array<std::array<char, 8>, 65536>& int16_texts() {
  // Built once on first use; C++ static initialisation makes that happen a single time even with
  // several threads. The table takes 65536 × 8 bytes (512 KiB) on the heap.
  static const auto table = [] {
    auto t = std::make_unique<std::array<std::array<char, 8>, 65536>>();
    for (int v = -32768; v <= 32767; ++v) {
      // The index is the value's 16-bit pattern: -1 goes to entry 65535 and 5 to entry 5. Casting
      // the stored int16 the same way finds its text.
      auto& entry = (*t)[static_cast<std::uint16_t>(v)];
      entry.fill(0);
      // The longest text, "-32768", has 6 characters and fits in the 7 bytes. Byte 7 holds the
      // length, for example 2 for "-1".
      const auto end = std::to_chars(entry.data(), entry.data() + 7, v).ptr;
      entry[7] = static_cast<char>(end - entry.data());
    }
    return t;
  }();
  return *table;
}

// The label's offset in whole minutes, cut toward zero (an offset of less
// than a minute west is "+0000").
std::string offset_label(std::int64_t offset_s) { return qfa::utc_offset_text(offset_s / 60 * 60); }

// The first row with a time, if any.
std::optional<std::size_t> first_timed_row(const qfa::TimeIndex& index) {
  // Only an array index can hold NAT, but `at` is used so that any index kind works.
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index.at(i) != qfa::NAT) return i;
  return std::nullopt;
}

std::vector<qfa::ColumnType> column_types(const qfa::TimeSeriesTable& table) {
  std::vector<qfa::ColumnType> types;
  types.reserve(table.column_count());
  for (const auto& c : table.columns()) types.push_back(c.type());
  return types;
}

// The column of that name (mutable), or null.
CsvColumn* find_column(CsvTable& table, std::string_view name) {
  for (auto& c : table.columns)
    if (c.name == name) return &c;
  return nullptr;
}

void name_columns(CsvTable& table, const std::vector<std::string>& names, int storage_format) {
  // Fewer columns than names is allowed, and the extra names go unused. More columns than names
  // throws.
  if (table.columns.size() > names.size()) {
    throw qfa::ValueError(fmt::format("recorded data has {} columns, storage format {} names {}",
                                      table.columns.size(), storage_format, names.size()));
  }
  for (std::size_t j = 0; j < table.columns.size(); ++j) table.columns[j].name = names[j];
}

void check_format(int storage_format) {
  // Only storage formats 0 and 1 are known. Any other value throws before the `.at()` lookups that
  // use it.
  if (storage_format != 0 && storage_format != 1)
    throw qfa::ValueError("Unsupported storage format: " + std::to_string(storage_format));
}

// A new column of `type` with f(value) of every row of `in` (whole numbers,
// 64-bit arithmetic).
template <typename F>
qfa::Column map_column(const qfa::Column& in, qfa::ColumnType type, F f) {
  qfa::Column out(type, in.size());
  std::visit(
      [&](auto& dst) {
        std::visit(
            [&](const auto& src) {
              using D = typename std::decay_t<decltype(dst)>::value_type;
              // Each value goes through f as int64 and is then cast to the output column's type,
              // row for row. The result has as many rows as `in`.
              for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<D>(f(static_cast<std::int64_t>(src[i])));
            },
            in.storage());
      },
      out.storage());
  return out;
}

void replace_values(CsvTable& table, std::string_view name, qfa::ColumnType type,
                    const std::function<std::int64_t(std::int64_t)>& f) {
  // A missing column, or one that is not a values column (row time or empty), is left as it is.
  if (auto* c = find_column(table, name); c && c->kind == CsvColumn::Kind::Values) {
    c->values = map_column(c->values, type, f);
  }
}

// Keeps the rows where keep[i]; the index becomes an array of time stamps.
void filter_rows(CsvTable& table, const std::vector<char>& keep) {
  const std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
  // When every row is kept the table is not changed at all, so a range index stays a range.
  if (kept == table.rows()) return;
  std::vector<std::int64_t> times;
  times.reserve(kept);
  for (std::size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) times.push_back(table.index.at(i));
  for (auto& c : table.columns) {
    if (c.kind != CsvColumn::Kind::Values) continue;
    std::visit(
        [&](auto& v) {
          std::size_t w = 0;
          // Compacts in place and keeps the order: `w` never overtakes `i`, so no row is read
          // after it has been overwritten.
          for (std::size_t i = 0; i < v.size(); ++i)
            if (keep[i]) v[w++] = v[i];
          v.resize(w);
          v.shrink_to_fit();
        },
        c.values.storage());
  }
  table.index = qfa::TimeIndex::array(qfa::Column::timestamps(std::move(times)));
}

// Writes the table's text into `out` in pieces of about `chunk` bytes.
template <typename Out>
void write_table(const CsvTable& table, Out&& out, std::size_t chunk = 1U << 20) {
  // A table without rows writes nothing, not even the header line.
  if (table.rows() == 0) return;
  std::string head = table.row_label();
  for (const auto& c : table.columns) {
    head += ',';
    head += c.name;
  }
  head += LINE_END;
  out(head.data(), head.size());

  // Longest row: time text, then per column a comma and at most 20 digits
  // and a sign.
  const std::size_t row_max = 40 + table.columns.size() * 24 + LINE_END.size();
  // The buffer holds at least four of the longest rows, so even a tiny `chunk` works. The default
  // chunk is 1 MiB (1 << 20).
  const std::size_t capacity = std::max(chunk, row_max * 4);
  std::unique_ptr<char[]> buffer(new char[capacity]);
  char* const begin = buffer.get();
  // A row starts only while `p` is below `limit`, so the full `row_max` is always free after it.
  // This includes the 8-byte copies of the int16 case.
  char* const limit = begin + capacity - row_max;
  char* p = begin;

  OffsetCache offsets(*table.zone);
  TimeTexts texts;
  const bool range = table.index.is_range();
  // A range index computes each row's time as t0 + i·dt. An array index reads its time stamps
  // directly.
  const std::int64_t t0 = range ? table.index.as_range().t0_us : 0;
  const std::int64_t dt = range ? table.index.as_range().dt_us : 0;
  const std::int64_t* times = range ? nullptr : table.index.as_array().timestamp().data();

  // Raw pointers per column for the inner loop.
  struct Source {
    int kind;  // 0 int16, 1 int32, 2 int64 (NAT missing), 3 row time, 4 empty
    const void* data;
  };
  std::vector<Source> sources;
  for (const auto& c : table.columns) {
    if (c.kind == CsvColumn::Kind::RowTime) {
      sources.push_back({3, nullptr});
    } else if (c.kind == CsvColumn::Kind::Empty) {
      sources.push_back({4, nullptr});
    } else {
      switch (c.values.type()) {
        case qfa::ColumnType::Int16: sources.push_back({0, c.values.int16().data()}); break;
        case qfa::ColumnType::Int32: sources.push_back({1, c.values.int32().data()}); break;
        case qfa::ColumnType::Timestamp: sources.push_back({2, c.values.timestamp().data()}); break;
      }
    }
  }

  const auto& small = int16_texts();
  const std::size_t rows = table.rows();
  for (std::size_t i = 0; i < rows; ++i) {
    // Example with a range: t0 = 0 and dt = 250'000 give row 4 the time 1'000'000 µs.
    const std::int64_t t = range ? t0 + static_cast<std::int64_t>(i) * dt : times[i];
    const bool have_time = t != qfa::NAT;
    // The time cell is local time: the UTC time plus the offset in force at that instant. A row
    // without a time leaves the cell empty, so its line begins with ','.
    if (have_time) p = texts.put_fast(p, t + offsets.offset_s(t) * US_PER_S);
    for (const auto& s : sources) {
      *p++ = ',';
      switch (s.kind) {
        case 0: {
          // The full 8-byte entry is copied, but `p` moves on only by the length stored in byte 7.
          // The bytes beyond that are overwritten by the next cell.
          const auto& entry = small[static_cast<std::uint16_t>(static_cast<const std::int16_t*>(s.data)[i])];
          std::memcpy(p, entry.data(), 8);  // the row's slack holds the extra bytes
          p += entry[7];
          break;
        }
        case 1: p = std::to_chars(p, p + 24, static_cast<const std::int32_t*>(s.data)[i]).ptr; break;
        case 2: {
          const auto v = static_cast<const std::int64_t*>(s.data)[i];
          // NAT in a 64-bit column is written as an empty cell.
          if (v != qfa::NAT) p = std::to_chars(p, p + 24, v).ptr;
          break;
        }
        case 3:
          // The row-time column holds the UTC microseconds as a whole number, not the local text
          // of the first cell.
          if (have_time) p = std::to_chars(p, p + 24, t).ptr;
          break;
        default: break;
      }
    }
    for (char c : LINE_END) *p++ = c;
    // Output is flushed only between rows, so a chunk never ends in the middle of a row.
    if (p >= limit) {
      out(begin, static_cast<std::size_t>(p - begin));
      p = begin;
    }
  }
  // Writes the last, partly filled buffer.
  if (p != begin) out(begin, static_cast<std::size_t>(p - begin));
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};

// These errno values become PermissionError in `save_data`; all other errors become IOError.
bool is_permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

}  // namespace

std::size_t CsvTable::rows_without_time() const {
  // A range index always has a time for every row.
  if (index.is_range()) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows(); ++i)
    if (index.at(i) == qfa::NAT) ++n;
  return n;
}

std::string CsvTable::row_label() const {
  std::int64_t offset_s = 0;
  // The whole file is labelled with the offset of the first timed row, even when later rows are
  // converted with a different offset. Without a zone or a timed row the label shows offset 0.
  if (const auto i = first_timed_row(index); i && zone) {
    offset_s = zone->utc_offset(qfa::UtcTime{qfa::Microseconds{index.at(*i)}}).count();
  }
  return "time [UTC-OFS=" + offset_label(offset_s) + "]";
}

const CsvColumn* CsvTable::find(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

CsvTable _format_buckets(const std::vector<qfa::BucketStreamElement>& elements, std::int64_t offset_us) {
  // Null and empty buckets are dropped. The stable sort keeps the incoming order for buckets with
  // the same seq.
  std::vector<const qfa::BucketStreamElement*> sorted;
  for (const auto& e : elements)
    if (e.data && e.data->rows() > 0) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->seq < b->seq; });

  // The columns of the file: those of the most timed rows. A sensor that
  // changed its column set (or wrote one bucket wrongly) must not decide
  // the layout of hours of ordinary data.
  std::vector<std::pair<std::vector<qfa::ColumnType>, std::size_t>> layouts;  // columns, timed rows
  const std::vector<qfa::ColumnType>* main_layout = nullptr;
  std::size_t main_rows = 0;
  for (const auto* e : sorted) {
    // Only buckets with a time vote for the layout, and each one adds its rows to the count of its
    // exact column-type list.
    if (!e->data->index().holds_time()) continue;
    const auto types = column_types(*e->data);
    auto it = std::find_if(layouts.begin(), layouts.end(), [&](const auto& l) { return l.first == types; });
    if (it == layouts.end()) {
      layouts.emplace_back(types, 0);
      it = std::prev(layouts.end());
    }
    it->second += e->data->rows();
  }
  for (const auto& [types, rows] : layouts) {
    // Ties go to the layout met last, that is the newer data.
    if (rows >= main_rows) {
      main_rows = rows;
      main_layout = &types;
    }
  }

  CsvTable out;
  std::vector<const qfa::TimeSeriesTable*> tables;
  tables.reserve(sorted.size());
  std::vector<std::unique_ptr<qfa::TimeSeriesTable>> untimed;  // timeless buckets with NAT times
  for (const auto* e : sorted) {
    const auto& t = *e->data;
    // When no bucket has a time there is no main layout. Every row is then counted as left out
    // without time, and the table stays empty.
    if (!main_layout) {
      out.left_out_without_time += t.rows();
      continue;
    }
    if (column_types(t) != *main_layout) {
      out.left_out_other_columns += t.rows();
      continue;
    }
    if (t.index().holds_time()) {
      tables.push_back(&t);
      continue;
    }
    // A bucket without time but with the main layout is copied with an all-NAT array index, so
    // that `concat` can join it. `untimed` keeps these copies alive until the join is done.
    auto copy = std::make_unique<qfa::TimeSeriesTable>(
        qfa::TimeIndex::array(qfa::Column::timestamps(std::vector<std::int64_t>(t.rows(), qfa::NAT))), t.columns(),
        t.zone());
    tables.push_back(copy.get());
    untimed.push_back(std::move(copy));
  }
  auto joined = qfa::TimeSeriesTable::concat(std::span<const qfa::TimeSeriesTable* const>(tables));
  // Every time is moved by `offset_us`. An empty table is left as it is.
  if (offset_us != 0 && joined.rows() > 0) joined.shift_time(offset_us);

  // When the joined data has no zone, the zone of this machine is used.
  out.zone = joined.zone() ? joined.zone() : qfa::local_zone();
  // An empty result gets a zero-row range index, which never holds NAT.
  out.index = joined.rows() > 0 ? joined.index() : qfa::TimeIndex::range(0, 0, 0);
  // The first column is the row time. Value columns are called "0", "1", … by position until
  // `name_columns` names them.
  out.columns.push_back({std::string(qfa::TIMESTAMP_COLUMN), CsvColumn::Kind::RowTime, qfa::Column()});
  for (std::size_t j = 0; j < joined.column_count(); ++j) {
    out.columns.push_back({std::to_string(j), CsvColumn::Kind::Values, std::move(joined.column(j))});
  }
  return out;
}

void format_df_logging_native_to_csv(CsvTable& table, int storage_format) {
  check_format(storage_format);
  const auto& names = COLUMN_NAMES().at(storage_format);
  name_columns(table, names.fw_native, storage_format);
  // Format 0 only names the columns. The splitting, conversions and reordering below apply to
  // format 1 alone.
  if (storage_format != 1) return;
  using qfa::ColumnType;
  // Whole numbers in 64 bits: the stored values are signed 16-bit words.
  // New columns are built first and added afterwards (adding moves the others).
  std::vector<CsvColumn> added;
  // One stored column holds two quantities: "acc_z_bat" becomes the battery voltage and "az" (its
  // high byte), and "acc_x_y" becomes "ay" (signed low byte) and "ax" (high byte).
  if (const auto* c = find_column(table, "acc_z_bat"); c && c->kind == CsvColumn::Kind::Values) {
    added.push_back({"battery_voltage [mV]", CsvColumn::Kind::Values,
                     map_column(c->values, ColumnType::Int16, stored::battery_voltage)});
    added.push_back({"az", CsvColumn::Kind::Values, map_column(c->values, ColumnType::Int16, stored::high_byte)});
  }
  if (const auto* c = find_column(table, "acc_x_y"); c && c->kind == CsvColumn::Kind::Values) {
    added.push_back({"ay", CsvColumn::Kind::Values, map_column(c->values, ColumnType::Int16, stored::signed_low_byte)});
    added.push_back({"ax", CsvColumn::Kind::Values, map_column(c->values, ColumnType::Int16, stored::high_byte)});
  }
  for (auto& c : added) table.columns.push_back(std::move(c));
  // The packed source columns are removed once the split columns have been added.
  std::erase_if(table.columns, [](const CsvColumn& c) { return c.name == "acc_z_bat" || c.name == "acc_x_y"; });
  replace_values(table, "temp_a0 [mC]", ColumnType::Int32, stored::logging_skin_temperature<std::int64_t>);
  replace_values(table, "cbt [mC]", ColumnType::Int32, stored::unsigned16<std::int64_t>);
  replace_values(table, "status", ColumnType::Int32, stored::unsigned16<std::int64_t>);

  std::vector<CsvColumn> ordered;
  ordered.reserve(names.csv.size());
  // The output follows the order of `names.csv`. A name without a column becomes an Empty column,
  // which gives blank cells, and columns not in `names.csv` are dropped.
  for (const auto& name : names.csv) {
    if (auto* c = find_column(table, name)) {
      ordered.push_back(std::move(*c));
    } else {
      ordered.push_back({name, CsvColumn::Kind::Empty, qfa::Column()});
    }
  }
  table.columns = std::move(ordered);
}

void format_df_history(CsvTable& table, int storage_format) {
  check_format(storage_format);
  name_columns(table, COLUMN_NAMES().at(storage_format).history, storage_format);
  std::vector<char> keep(table.rows());
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const auto t = table.index.at(i);
    // Only rows without a time are counted as left out. Rows before PREVIEW_MIN_TIMESTAMP_US are
    // also dropped, but are not counted anywhere.
    if (t == qfa::NAT) ++table.left_out_without_time;
    keep[i] = t != qfa::NAT && t >= PREVIEW_MIN_TIMESTAMP_US ? 1 : 0;
  }
  filter_rows(table, keep);
  using qfa::ColumnType;
  replace_values(table, "cbt [mC]", ColumnType::Int32, stored::unsigned16<std::int64_t>);
  // The skin temperature is converted differently for each format: format 0 reads it as an
  // unsigned 16-bit value.
  if (storage_format == 0) {
    replace_values(table, "temp_a0 [mC]", ColumnType::Int32, stored::unsigned16<std::int64_t>);
  } else {
    replace_values(table, "temp_a0 [mC]", ColumnType::Int32, stored::preview_skin_temperature<std::int64_t>);
  }
}

std::optional<std::string> odd_rows_text(const CsvTable& table) {
  std::vector<std::string> parts;
  if (const auto written = table.rows_without_time())
    parts.push_back(fmt::format("{} row(s) without a time stamp written with an empty time", written));
  if (table.left_out_without_time)
    parts.push_back(fmt::format("{} row(s) without a time stamp left out", table.left_out_without_time));
  if (table.left_out_other_columns)
    parts.push_back(fmt::format("{} row(s) with other columns left out", table.left_out_other_columns));
  if (parts.empty()) return std::nullopt;
  // Example: "2 row(s) without a time stamp left out; 5 row(s) with other columns left out."
  return fmt::format("{}.", fmt::join(parts, "; "));
}

std::string _timestamped_filename(const CsvTable& table, std::string_view address, std::string_view sensor) {
  const auto first = first_timed_row(table.index);
  // The file is named after its first sample, so a table with no timed row cannot be named.
  if (!first) throw qfa::ValueError("no first sample to name the file by");
  const std::int64_t t = table.index.at(*first);
  const std::int64_t day = floor_div(t, US_PER_DAY);
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(day, y, m, d);
  const std::int64_t tod = t - day * US_PER_DAY;
  const std::int64_t secs = tod / US_PER_S;
  const std::int64_t ms = (tod % US_PER_S) / 1000;
  // Example: first time 0, address "AA:BB:CC" and the preview sensor give
  // "1970-01-01T00-00-00.000Z_AABBCC_PREVIEW.csv". The colons are removed from the address, and
  // the time is the UTC time with milliseconds.
  std::string name = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}Z_", y, m, d, secs / 3600, (secs / 60) % 60,
                                 secs % 60, ms);
  for (char c : address)
    if (c != ':') name.push_back(c);
  if (sensor == SENSOR_PREVIEW) name += "_PREVIEW";
  name += ".csv";
  return name;
}

std::string csv_text(const CsvTable& table, const std::optional<Metadata>& metadata) {
  std::string out;
  if (metadata) out = _csv_header(*metadata);
  // Gives the same text `save_data` writes, only held in memory.
  write_table(table, [&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

void save_data(const CsvTable& table, const std::filesystem::path& file, const std::optional<Metadata>& metadata) {
  std::error_code ec;
  if (file.has_parent_path()) {
    // Only permission errors stop the run here. Any other failure to create the directory shows up
    // when `fopen` fails below.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec && is_permission_errno(ec.value()))
      throw PermissionError("Permission denied: '" + file.parent_path().string() + "'");
  }
  // errno is cleared so that a failed `fopen` reports its own errno and not an older one.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "wb"));
  if (!f) {
    const int e = errno;
    if (is_permission_errno(e)) throw PermissionError("Permission denied: '" + file.string() + "'");
    throw qfa::IOError("Cannot open '" + file.string() + "': " + std::strerror(e));
  }
  // Our own buffer feeds the file in large pieces.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  auto put = [&](const char* data, std::size_t size) {
    // A short write throws at once. Permission errno values give PermissionError, all others
    // IOError.
    if (std::fwrite(data, 1, size, f.get()) != size) {
      const int e = errno;
      if (is_permission_errno(e)) throw PermissionError("Permission denied: '" + file.string() + "'");
      throw qfa::IOError(std::strerror(e));
    }
  };
  if (metadata) {
    const auto header = _csv_header(*metadata);
    put(header.data(), header.size());
  }
  try {
    write_table(table, put);
  } catch (const PermissionError&) {
    throw;
  } catch (const std::exception& e) {
    throw qfa::IOError(std::string("Error while writing data to csv: '") + e.what() + "'");
  }
  // `release` hands the FILE over to `fclose` here, so FileCloser does not close it a second time.
  // A failing close is reported as a write error.
  if (std::fclose(f.release()) != 0) {
    throw qfa::IOError(std::string("Error while writing data to csv: '") + std::strerror(errno) + "'");
  }
}

std::string local_time_text(std::int64_t utc_us, std::int64_t offset_s) {
  char buffer[40];
  TimeTexts texts;
  // A fresh TimeTexts has empty caches, so every call formats the full text. Example: utc_us 0
  // with offset 3600 gives "1970-01-01 01:00:00.00".
  char* end = texts.put(buffer, utc_us + offset_s * US_PER_S);
  return std::string(buffer, end);
}

IntegritySummary integrity_summary(const CsvTable& table) {
  IntegritySummary s;
  // A range index has no gaps, and its step is taken as the interval.
  if (table.index.is_range()) {
    s.samples = table.rows();
    if (s.samples == 0) return s;
    s.first_us = table.index.at(0);
    s.last_us = table.index.at(s.samples - 1);
    s.interval_us = table.index.as_range().dt_us;
    return s;
  }
  // The steps between timed rows: rows without a time are no samples in
  // time, and the time they took shows as a gap.
  std::unordered_map<std::int64_t, std::size_t> steps;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < table.rows(); ++i) {
    const auto t = table.index.at(i);
    if (t == qfa::NAT) continue;
    // Steps are counted from one timed row to the next, so NAT rows in between add their time to
    // the following step.
    if (previous) ++steps[t - *previous];
    if (!previous) s.first_us = t;
    s.last_us = t;
    previous = t;
    ++s.samples;
  }
  std::size_t best = 0;
  for (const auto& [step, count] : steps) {
    // The interval is the most frequent positive step, with ties going to the smaller step.
    // Example: times 0, 10, 20, 50, 60 give three steps of 10 and one of 30, so the interval is
    // 10.
    if (step > 0 && (count > best || (count == best && step < s.interval_us))) {
      best = count;
      s.interval_us = step;
    }
  }
  if (s.interval_us > 0) {
    // A gap is a step longer than twice the interval. In the example above, the step of 30 is
    // longer than 20, which makes 1 gap.
    for (const auto& [step, count] : steps)
      if (step > 2 * s.interval_us) s.gaps += count;
  }
  return s;
}

std::string IntegritySummary::text(const qfa::TimeZone& zone) const {
  auto at = [&](std::int64_t t) {
    // A missing time is shown as "?". All other times are shown in the zone's local time at that
    // instant.
    if (t == qfa::NAT) return std::string("?");
    return local_time_text(t, zone.utc_offset(qfa::UtcTime{qfa::Microseconds{t}}).count());
  };
  if (samples == 0) return "0 samples";
  // The gap threshold is printed as twice the interval, converted to seconds.
  return fmt::format("{} samples, {} to {}, {} gaps > {} s", samples, at(first_us), at(last_us), gaps,
                     qfa::real_text(2.0 * static_cast<double>(interval_us) / 1e6));
}

}  // namespace device_gui::ops
