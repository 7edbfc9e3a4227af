/*
 * Reads a recording, from a file or from text in memory, into a RecordingFile. read_lines cuts the
 * incoming bytes into lines and feeds them in order to a Reader, which is a phase machine: an
 * optional separator line and metadata header come first, then the table header, then one data row
 * per line. The table header fixes the UTC offset, the column names and the number of fields a row
 * must have. Each row becomes one time in microseconds plus one double per column, with NaN where
 * a value is missing. A short last line without its line end is noted as a cut and left out; any
 * other bad line throws RecordingFileError naming the file and line. finish() then trims spare
 * capacity and, for Record tab files, renames and converts the raw columns.
 */
#include "device_gui/ops/recording_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "device_gui/ops/csv_export.hpp"
#include "firmware_api/sensor/storage_format.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
namespace stored = quarnel_firmware_api::stored;

namespace {

// Marks a missing value: an empty field parses to it, each staged slot starts as it, and the
// Record conversion gives it for a missing packed word.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Start of a download file's time label, as in "time [UTC-OFS=+0100]"; the offset lies between it
// and the closing ']'.
constexpr std::string_view TIME_LABEL_PREFIX = "time [UTC-OFS=";
// A Record tab file's time label is this prefix and the offset alone, as in "UTC-OFS=+0100";
// seeing it switches the Reader to record mode.
constexpr std::string_view RECORD_LABEL_PREFIX = "UTC-OFS=";
constexpr std::string_view PREVIEW_SETTINGS_PREFIX = "PREVIEW FILE";
// Longest line accepted (16 MiB): read_lines doubles its buffer up to this size and fails when one
// line fills it.
constexpr std::size_t MAX_LINE_BYTES = 16u << 20;
// Time stamps further than this from 1970 (about 316 years) are not ours;
// keeping them out keeps every time difference within 64 bits.
constexpr std::int64_t MAX_TIME_US = 10'000'000'000'000'000;

// Column sets of the files, without "timestamp [us]".
std::vector<std::string> value_columns(const std::vector<std::string>& names) {
  // Needs at least one name in the list; a list of three gives its last two.
  return {names.begin() + 1, names.end()};
}
// Built once at static initialisation; classify and convert_record_columns match a header's
// columns, or just their count, against these sets.
const std::vector<std::string> HISTORY_0 = value_columns(qfa::COLUMN_NAMES().at(0).history);
const std::vector<std::string> HISTORY_1 = value_columns(qfa::COLUMN_NAMES().at(1).history);
const std::vector<std::string> NATIVE_0 = value_columns(qfa::COLUMN_NAMES().at(0).fw_native);
const std::vector<std::string> NATIVE_1 = value_columns(qfa::COLUMN_NAMES().at(1).fw_native);
const std::vector<std::string> CSV_1 = value_columns(qfa::COLUMN_NAMES().at(1).csv);

// Files with CR LF line ends reach here with the '\r' still attached; only one is removed.
std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Cuts after the last '/' or '\\', so both path styles work; a name with neither comes back whole.
std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A piece of the file for an error text: what is not printable ASCII (a
// binary file, a terminal's control sequences) as \xNN, a back slash
// doubled, and at most 40 characters of it, an escape never split.
std::string quote_piece(std::string_view text) {
  // LIMIT counts output characters, not input bytes: a control byte costs four ("\x01"), a back
  // slash two.
  constexpr std::size_t LIMIT = 40;
  std::string out = "\"";
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char piece[8];
    if (byte == '\\') {
      std::snprintf(piece, sizeof piece, "\\\\");
    } else if (byte >= 0x20 && byte < 0x7F) {
      piece[0] = static_cast<char>(byte);
      piece[1] = '\0';
    } else {
      std::snprintf(piece, sizeof piece, "\\x%02X", byte);
    }
    const std::size_t length = std::strlen(piece);
    // An escape that would pass the limit ends the quote with "..." instead of being split: 38
    // used plus a four-character escape stops here.
    if (used + length > LIMIT) {
      out += "...";
      break;
    }
    out += piece;
    used += length;
  }
  return out + "\"";
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of a year and January and February
  // belong to the year before. Check for the first day of 1970: era 4, yoe 369, doy 306, doe
  // 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // For negative years this rounds the division toward minus infinity, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  // Fails before reading anything when the text is too short; after a failure value may hold a
  // partial number.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // A byte below '0' wraps around to a huge unsigned value, so this one comparison rejects '/'
    // and ':' alike.
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

// "YYYY-MM-DD hh:mm:ss[.f...]" (up to six fraction digits) as microseconds
// of the wall clock since 1970-01-01 00:00.
std::optional<std::int64_t> parse_local_time(std::string_view text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first digits call fails on texts shorter than four bytes; the size check then runs before
  // any fixed index from 4 to 18 is read.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != ' ' && text[10] != 'T') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A second of 60 is let through, for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t micro = 0;
  // Anything past 19 characters must be '.' and one to six digits, scaled up to six places: ".5"
  // becomes 500000 µs, ".123" becomes 123000 µs.
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20 || text.size() > 26) return std::nullopt;
    unsigned fraction = 0;
    const std::size_t count = text.size() - 20;
    if (!digits(text, 20, count, fraction)) return std::nullopt;
    micro = fraction;
    for (std::size_t i = count; i < 6; ++i) micro *= 10;
  }
  // Wall-clock time with no offset applied; row() subtracts the file's UTC offset afterwards.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return seconds * 1'000'000 + micro;
}

// "+0100" / "-0530" → seconds east of UTC.
std::optional<std::int32_t> parse_offset(std::string_view text) {
  unsigned hours = 0, minutes = 0;
  // Exactly a sign and four digits; minutes stop at 59, hours have no upper bound.
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-') || !digits(text, 1, 2, hours) ||
      !digits(text, 3, 2, minutes) || minutes > 59) {
    return std::nullopt;
  }
  // "-0530" gives 5·3600 + 30·60 = 19800, negated to -19800.
  const auto value = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  return text[0] == '-' ? -value : value;
}

// One value field at `p` (up to ',' or `end`): whole numbers on a fast path,
// anything else through from_chars; empty is NaN. Returns where the field
// ends, or null when it is no number.
inline const char* parse_value(const char* p, const char* end, double& out) {
  const char* const start = p;
  // A leading '-' is taken here so the fast path can also handle negative whole numbers.
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* const first_digit = p;
  std::uint64_t value = 0;
  while (p < end && static_cast<unsigned>(*p - '0') < 10u) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  // Up to 18 digits fit in 64 bits without overflow. "-42" ends at the comma as -42.0; more
  // digits, a '.' or an exponent go to from_chars instead.
  if ((p == end || *p == ',') && p - first_digit <= 18) {
    if (p != first_digit) {
      out = negative ? -static_cast<double>(value) : static_cast<double>(value);
      return p;
    }
    // An empty field is a missing value; a field that is just '-' is rejected.
    if (!negative) {
      out = NaN;
      return p;
    }
    return nullptr;
  }
  // The slow path parses the whole field again from its start, sign included, and from_chars must
  // use all of it: "1.5" and "2e3" pass, "1.5x" and an infinite result do not.
  const char* field_end = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
  if (!field_end) field_end = end;
  const auto [ptr, ec] = std::from_chars(start, field_end, out);
  if (ec != std::errc{} || ptr != field_end || std::isinf(out)) return nullptr;
  return field_end;
}

// A whole number field (the "timestamp [us]" column): the value, or no value
// for an empty field. Returns where the field ends, or null for anything else.
inline const char* parse_integer(const char* p, const char* end, std::optional<std::int64_t>& out) {
  // An empty timestamp means the row has no time; row() counts such rows in rows_without_time and
  // stores none of their values.
  if (p == end || *p == ',') {
    out.reset();
    return p;
  }
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(p, end, value);
  if (ec != std::errc{} || (ptr != end && *ptr != ',')) return nullptr;
  // An out-of-range time is treated like any text that is no number: the row fails, or counts as a
  // cut at the end of the file.
  if (value < -MAX_TIME_US || value > MAX_TIME_US) return nullptr;
  out = value;
  return ptr;
}

std::size_t count_fields(std::string_view line) {
  // Commas plus one, with no quoting: an empty line is one field and "1,2," is three.
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

// Which signal a Record tab file holds, from its name ("..._cbta-d.csv",
// also with "_INCOMPLETE_DATA" or "_N" after it).
enum class RecordSignal { Unknown, Native, Preview };
// Only the base name is searched, so directory names do not count; "_cbta-d" is tested first and
// wins when both markers appear.
RecordSignal record_signal_of(const std::string& name) {
  const auto base = base_name(name);
  if (base.find("_cbta-d") != std::string::npos) return RecordSignal::Native;
  if (base.find("_cbta-h") != std::string::npos) return RecordSignal::Preview;
  return RecordSignal::Unknown;
}

// Call line() once per line in file order, then finish() once; the RecordingFile is built up in
// file_ along the way.
class Reader {
 public:
  // total_bytes is 0 when the size is unknown; progress reports and row reservation are then
  // skipped.
  Reader(std::string name, std::uint64_t total_bytes, const ReadOptions& options)
      : name_(std::move(name)), total_bytes_(total_bytes), options_(options) {
    file_.path = name_;
    file_.file_bytes = total_bytes;
  }

  // One line without its '\n' (a '\r' before it is still there).
  void line(std::string_view text, bool terminated, std::uint64_t offset_after) {
    // Counted before any check, so every error names the line being read, 1 for the first.
    ++line_number_;
    text = trim_cr(text);
    // Once the table header has been read, every later line is a row and header_line is no longer
    // called.
    if (phase_ == Phase::Table) {
      // An empty line (a trailing one, say) is no row.
      if (!text.empty()) row(text, terminated, offset_after);
      return;
    }
    header_line(text, terminated);
  }

  RecordingFile finish() {
    // No line was fed at all, meaning the source delivered no bytes.
    if (line_number_ == 0) fail_at(1, "the file is empty");
    // Only Metadata is an error here; a file ending after the metadata's empty line, before any
    // table header, comes back with no columns.
    if (phase_ == Phase::Metadata) fail_at(line_number_, "the file ends inside its metadata header (cut short)");
    if (phase_ == Phase::Table) {
      // Trims only when more than a quarter plus 1024 slots are unused: 10000 rows are trimmed in
      // a capacity above 13524, and a smaller surplus is kept to avoid a copy.
      const bool oversized = file_.time_us.capacity() > file_.time_us.size() + file_.time_us.size() / 4 + 1024;
      if (oversized) {
        file_.time_us.shrink_to_fit();
        for (auto& column : file_.columns) column.shrink_to_fit();
      }
      // Runs after trimming, on the finished columns, because the conversion reads and rewrites
      // whole columns.
      if (record_) convert_record_columns();
    }
    return std::move(file_);
  }

  bool report_progress(std::uint64_t done_bytes) {
    // With no callback, or an unknown size, reading goes on.
    if (!options_.progress || total_bytes_ == 0) return true;
    // The fraction is capped at 1.0; a false return from the callback makes read_lines cancel the
    // read.
    return options_.progress(std::min(1.0, static_cast<double>(done_bytes) / static_cast<double>(total_bytes_)));
  }

  std::size_t line_number() const { return line_number_; }
  [[noreturn]] void fail_at(std::size_t line, const std::string& what) const {
    throw RecordingFileError(base_name(name_) + ", line " + std::to_string(line) + ": " + what);
  }

 private:
  // Start is the first line; Metadata runs from the separator line to an empty line; AfterMetadata
  // skips empty lines until the table header; Table holds the data rows.
  enum class Phase { Start, Metadata, AfterMetadata, Table };

  [[noreturn]] void fail(const std::string& what) const { fail_at(line_number_, what); }

  void header_line(std::string_view text, bool terminated) {
    switch (phase_) {
      case Phase::Start:
        // A file may begin with the separator line and a metadata header, or directly with its
        // table header.
        if (text == qfa::SEPARATOR_LINE) {
          phase_ = Phase::Metadata;
          return;
        }
        if (starts_with(text, TIME_LABEL_PREFIX)) {
          table_header(text, terminated);
          return;
        }
        fail("not a recording of this tool: the first line is neither \"sep=,\" nor a table header (" +
             quote_piece(text) + ")");
      case Phase::Metadata:
        // Only the first line after the separator is checked: a Record tab file has its table
        // header there, a download file its ble_address item.
        if (file_.metadata.empty() && file_.settings_str.empty() && !seen_metadata_line_) {
          seen_metadata_line_ = true;
          if (starts_with(text, RECORD_LABEL_PREFIX)) {
            table_header(text, terminated);
            return;
          }
          if (!starts_with(text, "ble_address=")) {
            fail("not a recording of this tool: expected \"ble_address=...\" or \"UTC-OFS=...\" after \"sep=,\", found " +
                 quote_piece(text));
          }
        }
        // An empty line ends the metadata only when a line end follows it; at the very end of the
        // file it means the header was cut.
        if (text.empty()) {
          if (!terminated) fail("the file ends inside its metadata header (cut short)");
          phase_ = Phase::AfterMetadata;
          return;
        }
        metadata_line(text);
        return;
      case Phase::AfterMetadata:
        if (text.empty()) return;
        if (!starts_with(text, TIME_LABEL_PREFIX)) {
          fail("expected the table's header row \"time [UTC-OFS=+hhmm],...\", found " + quote_piece(text));
        }
        table_header(text, terminated);
        return;
      case Phase::Table:
        return;
    }
  }

  void metadata_line(std::string_view text) {
    const auto eq = text.find('=');
    if (eq != std::string_view::npos) {
      const auto key = text.substr(0, eq);
      // Known keys become metadata items, each key allowed once; any other line is taken as the
      // settings line.
      if (std::find(METADATA_HEADER_KEYS.begin(), METADATA_HEADER_KEYS.end(), key) != METADATA_HEADER_KEYS.end()) {
        if (file_.metadata_value(key)) fail("metadata item \"" + std::string(key) + "\" given twice");
        file_.metadata.push_back({std::string(key), std::string(text.substr(eq + 1))});
        return;
      }
      // A "settings_str=" line keeps only what follows the '='; any other unknown key=value line
      // is kept whole as the settings.
      if (key == "settings_str") text.remove_prefix(eq + 1);
    }
    // One settings line at most; a second unrecognised line fails.
    if (seen_settings_) fail("unexpected line in the metadata header: " + quote_piece(text));
    seen_settings_ = true;
    file_.settings_str = std::string(text);
  }

  void table_header(std::string_view text, bool terminated) {
    // Without its line end the header may lack columns: nothing after it
    // could be read right.
    if (!terminated) fail("the file ends inside its table header (cut short)");
    std::vector<std::string> fields;
    // Splits on every comma with no quoting and keeps empty fields, so "a,,b" gives three fields
    // and the empty one is rejected below.
    for (std::size_t start = 0;;) {
      const auto comma = text.find(',', start);
      fields.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    const std::string& label = fields.front();
    std::string_view offset_text;
    // "time [UTC-OFS=+0100]" yields "+0100"; a label with this prefix but no closing ']' also
    // fails the Record check and is rejected.
    if (starts_with(label, TIME_LABEL_PREFIX) && label.back() == ']') {
      offset_text = std::string_view(label).substr(TIME_LABEL_PREFIX.size(), label.size() - TIME_LABEL_PREFIX.size() - 1);
    } else if (starts_with(label, RECORD_LABEL_PREFIX)) {
      offset_text = std::string_view(label).substr(RECORD_LABEL_PREFIX.size());
      record_ = true;
    } else {
      fail("bad table header " + quote_piece(label));
    }
    const auto offset = parse_offset(offset_text);
    if (!offset) fail("bad UTC offset " + quote_piece(offset_text) + " in the table header");
    file_.time_label = label;
    file_.utc_offset_s = *offset;
    file_.table_header_line = line_number_;
    fields.erase(fields.begin());
    // Only download files can have the timestamp column, and only as the first column after the
    // time; row() then takes the time from it.
    if (!record_ && !fields.empty() && fields.front() == qfa::TIMESTAMP_COLUMN) {
      file_.has_timestamp_column = true;
      fields.erase(fields.begin());
    }
    if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
      fail("the table header has an empty column name");
    }
    // Fields each row must have: the value columns, the time text and the timestamp when present;
    // 9 value columns plus a timestamp column give 11.
    field_count_ = fields.size() + (file_.has_timestamp_column ? 2 : 1);
    file_.column_names = std::move(fields);
    file_.columns.assign(file_.column_names.size(), {});
    // One slot per column, reused for every row, so a row reaches the columns only after all its
    // fields have parsed.
    staged_.assign(file_.column_names.size(), NaN);
    // classify needs the final column names, so it runs after they are set.
    classify();
    phase_ = Phase::Table;
  }

  void classify() {
    const auto& names = file_.column_names;
    if (record_) {
      file_.kind = RecordingKind::Record;
      return;
    }
    // The storage format comes from an exact match of the whole column list; a list matching none
    // leaves storage_format unchanged.
    if (names == NATIVE_0) file_.storage_format = 0;
    if (names == CSV_1) file_.storage_format = 1;
    if (names == HISTORY_0) file_.storage_format = 0;
    if (names == HISTORY_1) file_.storage_format = 1;
    // Any one sign makes the file a preview: the settings line, a history column set, or
    // "_PREVIEW" in the file name.
    const bool preview = starts_with(file_.settings_str, PREVIEW_SETTINGS_PREFIX) || names == HISTORY_0 ||
                         names == HISTORY_1 || base_name(name_).find("_PREVIEW") != std::string::npos;
    file_.kind = preview ? RecordingKind::Preview : RecordingKind::Logging;
  }

  void row(std::string_view text, bool terminated, std::uint64_t offset_after) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // A last line without its line end that stops short of a whole row
    // (or inside its last value) is where writing stopped: the row is left
    // out and the cut is noted; the rows before it stand. Anywhere else a
    // short or long row is not ours. Returns only for such a cut.
    const auto cut_or_fail = [&](bool inside_last_value = false) {
      const auto found = count_fields(text);
      if (!terminated && (found < field_count_ || (inside_last_value && found == field_count_))) {
        file_.cut_last_row = RecordingFile::CutRow{line_number_, found, field_count_};
        return;
      }
      fail(std::to_string(found) + " fields where the header has " + std::to_string(field_count_));
    };

    // No comma means the line holds only a time field, which is too few fields.
    const char* comma = static_cast<const char*>(std::memchr(p, ',', text.size()));
    if (!comma) return cut_or_fail();
    const std::string_view time_text(p, static_cast<std::size_t>(comma - p));
    p = comma + 1;
    std::optional<std::int64_t> time;
    // With a timestamp column its integer is the time, and the local time text is ignored, even
    // when it is not a valid time.
    if (file_.has_timestamp_column) {
      const char* after = parse_integer(p, end, time);
      if (!after) {
        const char* field_end = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        // A bad timestamp on an unterminated last line with no comma after it is taken as writing
        // that stopped mid-value.
        if (!terminated && !field_end) return cut_or_fail(true);
        fail("column \"timestamp [us]\": not a time stamp in microseconds: " +
             quote_piece(std::string_view(p, static_cast<std::size_t>((field_end ? field_end : end) - p))));
      }
      p = after;
      if (p == end) return cut_or_fail();
      ++p;
    } else if (!time_text.empty()) {
      const auto local = parse_local_time(time_text);
      if (!local) fail("not a time: " + quote_piece(time_text));
      // Local wall time minus the offset gives UTC: with "+0100", 3600·10^6 µs are subtracted.
      time = *local - static_cast<std::int64_t>(file_.utc_offset_s) * 1'000'000;
    }

    const std::size_t n = staged_.size();
    for (std::size_t j = 0; j < n; ++j) {
      const char* after = parse_value(p, end, staged_[j]);
      if (!after) {
        const char* field_end = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        if (!terminated && !field_end) return cut_or_fail(true);
        fail("column " + quote_piece(file_.column_names[j]) + ": not a number: " +
             quote_piece(std::string_view(p, static_cast<std::size_t>((field_end ? field_end : end) - p))));
      }
      p = after;
      // Every value but the last must be followed by a comma; reaching the end earlier makes the
      // row short.
      if (j + 1 < n) {
        if (p == end) return cut_or_fail();
        ++p;
      }
    }
    // Anything left after the last value is an extra field, so the row is too long.
    if (p != end) return cut_or_fail();
    // A complete row on an unterminated last line is kept, and the missing line end is noted.
    if (!terminated) file_.unterminated_last_line = true;
    // Rows without a time are only counted; their values never enter the columns.
    if (!time) {
      ++file_.rows_without_time;
      return;
    }
    // The first stored row sets the reservation; the 2 adds back the line end ('\r' and '\n' at
    // most) stripped before the row arrived.
    if (file_.time_us.empty()) reserve_rows(text.size() + 2, offset_after);
    file_.time_us.push_back(*time);
    for (std::size_t j = 0; j < n; ++j) file_.columns[j].push_back(staged_[j]);
  }

  // Room for the rows the rest of the file will hold, judged by the first
  // row, so the columns do not grow by copying.
  void reserve_rows(std::size_t row_bytes, std::uint64_t offset_after) {
    // Nothing is reserved when the size is unknown (0) or no bytes remain after this row.
    if (total_bytes_ <= offset_after) return;
    const auto rest = static_cast<double>(total_bytes_ - offset_after);
    // With 1,000,000 bytes left and a 50-byte first row this gives 20000 rows, plus 10% and 16, so
    // 22016.
    const auto rows = static_cast<std::size_t>(rest / static_cast<double>(row_bytes) * 1.1) + 16;
    file_.time_us.reserve(rows);
    for (auto& column : file_.columns) column.reserve(rows);
  }

  // Record tab files hold the raw values; name them like a download file and
  // apply the download's conversions when the file's name and column count
  // tell which signal and storage format they are.
  void convert_record_columns() {
    // When the name names no signal or the column count matches no known set, nothing changes and
    // the raw names stay.
    const auto signal = record_signal_of(name_);
    const std::size_t n = file_.columns.size();
    auto& c = file_.columns;
    const auto unsign16 = [](std::vector<double>& column) {
      for (auto& v : column) v = stored::unsigned16(v);
    };
    // Native format 0 values need no conversion, only the download file's names.
    if (signal == RecordSignal::Native && n == NATIVE_0.size()) {
      file_.column_names = NATIVE_0;
      file_.storage_format = 0;
    } else if (signal == RecordSignal::Native && n == NATIVE_1.size()) {
      // hf_a0, temp_a0, hr, acc_x_y, acc_z_bat, cbt, status into the
      // download file's columns: hf_a0, temp_a0, status, hr, ax, ay, az,
      // battery, cbt
      const std::size_t rows = file_.rows();
      std::vector<std::vector<double>> out(CSV_1.size());
      for (auto& column : out) column.resize(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const double xy = c[3][i];
        const double zb = c[4][i];
        const bool have_xy = !std::isnan(xy);
        const bool have_zb = !std::isnan(zb);
        // NaN is checked before the integer cast because converting NaN to an integer is
        // undefined; a missing packed word then gives NaN in both of its output columns through
        // word().
        const auto ixy = have_xy ? static_cast<std::int64_t>(xy) : 0;
        const auto izb = have_zb ? static_cast<std::int64_t>(zb) : 0;
        const auto word = [](bool have, std::int64_t value) { return have ? static_cast<double>(value) : NaN; };
        out[0][i] = c[0][i];
        out[1][i] = stored::logging_skin_temperature(c[1][i]);
        out[2][i] = stored::unsigned16(c[6][i]);
        out[3][i] = c[2][i];
        out[4][i] = word(have_xy, stored::high_byte(ixy));
        out[5][i] = word(have_xy, stored::signed_low_byte(ixy));
        out[6][i] = word(have_zb, stored::high_byte(izb));
        out[7][i] = word(have_zb, stored::battery_voltage(izb));
        out[8][i] = stored::unsigned16(c[5][i]);
      }
      file_.columns = std::move(out);
      file_.column_names = CSV_1;
      file_.storage_format = 1;
    } else if (signal == RecordSignal::Preview && (n == HISTORY_0.size() || n == HISTORY_1.size())) {
      // The column count tells format 1 from format 0; column 1 is unsigned 16-bit in both, while
      // column 0 is a skin temperature in format 1.
      const bool format1 = n == HISTORY_1.size();
      unsign16(c[1]);
      if (format1) {
        for (auto& v : c[0]) v = stored::preview_skin_temperature(v);
      } else {
        unsign16(c[0]);
      }
      file_.column_names = format1 ? HISTORY_1 : HISTORY_0;
      file_.storage_format = format1 ? 1 : 0;
    }
  }

  std::string name_;
  std::uint64_t total_bytes_;
  // A reference, so the ReadOptions passed in must outlive the Reader.
  const ReadOptions& options_;
  RecordingFile file_;
  Phase phase_ = Phase::Start;
  std::size_t line_number_ = 0;
  std::size_t field_count_ = 0;
  // Set on the first metadata line, so the check on that first line runs once.
  bool seen_metadata_line_ = false;
  bool seen_settings_ = false;
  // Set by a "UTC-OFS=" table label: it means no timestamp column, the Record kind, and the
  // conversion in finish().
  bool record_ = false;
  // Holds one row's values until the whole row is known to be good.
  std::vector<double> staged_;
};

// Feeds `reader` the lines of what `fill` delivers piece by piece (`fill`
// writes up to `room` bytes at `into` and returns how many; 0 at the end).
template <typename Fill>
RecordingFile read_lines(Reader& reader, std::size_t piece_bytes, Fill fill) {
  // A piece size of 0 becomes 1, so doubling can still grow the buffer.
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  std::vector<char> buffer(piece_bytes);
  std::size_t have = 0;
  std::uint64_t consumed = 0;  // bytes before buffer[0]
  for (;;) {
    // A full buffer with no line end in it grows by doubling, up to MAX_LINE_BYTES; a line that
    // still fills it fails.
    if (have == buffer.size()) {
      if (buffer.size() >= MAX_LINE_BYTES) reader.fail_at(reader.line_number() + 1, "line too long for a recording");
      buffer.resize(std::min(buffer.size() * 2, MAX_LINE_BYTES));
    }
    const std::size_t got = fill(buffer.data() + have, buffer.size() - have);
    if (got == 0) break;
    have += got;
    const char* start = buffer.data();
    const char* const end = start + have;
    // Each complete line goes out with the byte offset just past its '\n'; a partial last line
    // stays in the buffer.
    while (const char* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)))) {
      reader.line(std::string_view(start, static_cast<std::size_t>(nl - start)), true,
                  consumed + static_cast<std::uint64_t>(nl + 1 - buffer.data()));
      start = nl + 1;
    }
    const auto used = static_cast<std::size_t>(start - buffer.data());
    consumed += used;
    have -= used;
    // The unfinished tail moves to the front so the next fill appends to it.
    if (used != 0 && have != 0) std::memmove(buffer.data(), start, have);
    // Progress counts only the bytes of complete lines and is checked after each piece; a callback
    // returning false aborts with CancelledError.
    if (!reader.report_progress(consumed)) throw qfa::CancelledError("Reading cancelled");
  }
  // Bytes after the last '\n' form a final line passed as unterminated, so a cut last row can be
  // recognised.
  if (have != 0) reader.line(std::string_view(buffer.data(), have), false, consumed + have);
  return reader.finish();
}

}  // namespace

const char* to_string(RecordingKind kind) {
  switch (kind) {
    case RecordingKind::Logging:
      return "logging";
    case RecordingKind::Preview:
      return "preview";
    case RecordingKind::Record:
      return "record";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

const char* to_string(Signal signal) {
  switch (signal) {
    case Signal::CoreTemperature:
      return "Core temperature";
    case Signal::SkinTemperature:
      return "Skin temperature";
    case Signal::HeartRate:
      return "Heart rate";
    case Signal::HeatFlux:
      return "Heat flux";
    case Signal::Battery:
      return "Battery";
  }
  return "?";
}

// If a name appears twice in the header, the first one wins.
std::optional<std::size_t> RecordingFile::column_index(std::string_view name) const {
  const auto it = std::find(column_names.begin(), column_names.end(), name);
  if (it == column_names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - column_names.begin());
}

// metadata_line refuses a repeated key, so a file read here has at most one match.
const std::string* RecordingFile::metadata_value(std::string_view key) const {
  for (const auto& item : metadata) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

std::optional<SignalColumn> RecordingFile::signal_column(Signal signal) const {
  struct Candidate {
    const char* name;
    double scale;
    const char* unit;
  };
  // Candidates are tried in order and the first column present wins: a file with both "hr [bpm]"
  // and "hr" uses "hr [bpm]". The scale turns file units into the unit shown, so 36500 mC × 0.001
  // is 36.5 °C.
  std::vector<Candidate> candidates;
  switch (signal) {
    case Signal::CoreTemperature:
      candidates = {{"cbt [mC]", 0.001, "°C"}};
      break;
    case Signal::SkinTemperature:
      candidates = {{"temp_a0 [mC]", 0.001, "°C"}};
      break;
    case Signal::HeartRate:
      candidates = {{"hr [bpm]", 1.0, "bpm"}, {"hr", 1.0, "bpm"}};
      break;
    case Signal::HeatFlux:
      candidates = {{"hf [W/m2]", 1.0, "W/m²"}, {"hf_a0 [W/m2]", 1.0, "W/m²"}, {"hf_a0 [counts]", 1.0, "counts"}};
      break;
    case Signal::Battery:
      candidates = {{"battery_voltage [mV]", 0.001, "V"}};
      break;
  }
  for (const auto& candidate : candidates) {
    if (const auto index = column_index(candidate.name)) {
      return SignalColumn{signal, *index, candidate.scale, candidate.unit};
    }
  }
  return std::nullopt;
}

// Follows ALL_SIGNALS order and leaves out signals that have no column in the file.
std::vector<SignalColumn> RecordingFile::signal_columns() const {
  std::vector<SignalColumn> out;
  for (const auto signal : ALL_SIGNALS) {
    if (auto column = signal_column(signal)) out.push_back(std::move(*column));
  }
  return out;
}

RecordingFile read_recording_file(const std::string& path, const ReadOptions& options) {
  // Binary mode keeps each '\r' in the bytes; trim_cr removes it line by line.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw qfa::IOError("Cannot open '" + path + "': " + std::strerror(errno));
  // Unbuffered, since read_lines already reads in pieces of its own size.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::uint64_t size = 0;
  // The size only drives progress and row reservation; if seeking fails or ftell gives 0 or an
  // error, it stays 0.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(file.get());
    if (end > 0) size = static_cast<std::uint64_t>(end);
    std::fseek(file.get(), 0, SEEK_SET);
  }
  Reader reader(path, size, options);
  return read_lines(reader, options.piece_bytes, [&](char* into, std::size_t room) {
    const std::size_t got = std::fread(into, 1, room, file.get());
    // fread returning 0 means the end unless the error flag is set, which becomes an IOError with
    // errno's text.
    if (got == 0 && std::ferror(file.get())) throw qfa::IOError("Cannot read '" + path + "': " + std::strerror(errno));
    return got;
  });
}

RecordingFile parse_recording_text(std::string_view text, const std::string& name, const ReadOptions& options) {
  Reader reader(name, text.size(), options);
  std::size_t at = 0;
  return read_lines(reader, options.piece_bytes, [&](char* into, std::size_t room) {
    // Copies the next piece of the text, and returns 0 once all of it has been given, which ends
    // read_lines.
    const std::size_t n = std::min(room, text.size() - at);
    if (n != 0) std::memcpy(into, text.data() + at, n);
    at += n;
    return n;
  });
}

}  // namespace device_gui::ops
