// The CSV files of recorded data: the column layouts of the sensor's storage
// formats, the conversions from the stored values to the file's columns, the
// metadata header, the file name, and one fast writer.
//
// File format (what a reader of these files may rely on):
//
//   sep=,                                   (only with metadata, as is every
//   ble_address=C6:55:44:33:AB:CD            line up to the empty line)
//   device_id=...
//   measurement_id=...
//   core_temp=... age=... weight=... height=... gender=... position=...
//   permission_level=... firmware_version=... firmware_channel=...
//                                           (each "key=value" on a line of its own, in this order)
//   <settings_str>                          (one line: "k=v,k=v,..." or the preview note)
//   <empty line>
//   time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],...
//   2024-03-05 09:15:30.25,1709626530250000,123,...
//
// - Every line, header and table alike, ends with the platform's text line
//   end (CR LF on Windows, LF elsewhere): `LINE_END`. Bytes are written as
//   they are (texts in the system's encoding).
// - The table is omitted when there are no rows. Fields are unquoted (none
//   contains a comma); a missing value is an empty field; a column named in
//   the layout but not delivered by the sensor is empty on every row.
// - Odd buckets never cost the file. A bucket without a time stamp (the
//   sensor wrote t0 = -1, or an index of plain numbers) keeps its place in
//   the sequence and its values, with an empty time text and an empty
//   "timestamp [us]" (readers skip and count such rows). Preview files leave
//   them out, as they leave out every row before 2018-01-02. When no bucket
//   has a time there is nothing to name or place the file by: no file. A
//   bucket whose columns differ in count or type from the buckets that hold
//   most of the timed rows is left out. The download's row line counts both
//   (`odd_rows_text`).
// - The first field of a row is the sample's local time (in the zone the
//   data was parsed in, the machine's local zone) as YYYY-MM-DD hh:mm:ss.ff:
//   hundredths of a second, truncated, not rounded. The row label gives the
//   UTC offset of the first row's local time as sign, hh, mm. Later rows keep
//   their own local time (a daylight-saving change shows in the times, not
//   in the label).
// - "timestamp [us]" is the same instant as an integer: microseconds since
//   1970-01-01 UTC. Both include the clock-offset correction of a preview
//   read from a measuring sensor.
// - Metadata values: integers in decimal, reals in the shortest form that
//   reads back the same ("1.0", "36.6", "1e-05"), booleans "True"/"False",
//   null "None", texts as they are (`quarnel_firmware_api::value_text`).
// - File name: the first row's UTC time as YYYY-MM-DDThh-mm-ss.mmm (ms,
//   truncated), "Z_", the BLE address without colons, "_PREVIEW" for preview
//   data, ".csv": 2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW.csv.
//
// Writer: numbers with std::to_chars, dates from a per-day cache, the zone's
// offset looked up once per quarter hour of data; the text is built in one
// 1 MiB buffer that goes to the file in large writes.
//
// Threads: pure functions over values; call them from any thread. A
// `CsvTable` is a value (copy or move it between threads; mutate it from one).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/sensor/storage_format.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace device_gui::ops {

inline constexpr const char* SENSOR_PREVIEW = "cbta:h";
inline constexpr const char* SENSOR_LOGGING = "cbta:d";

#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// Preview rows before 2018-01-02 00:00:00 UTC are left out.
inline constexpr std::int64_t PREVIEW_MIN_TIMESTAMP_US = 1'514'851'200'000'000;

inline constexpr const char* PREVIEW_SETTINGS_STR =
    "PREVIEW FILE: heat flux and temperature calibration already applied and data downsampled.";

// A file that may not be written (open elsewhere, read-only): ends the run.
QFA_DECLARE_ERROR(PermissionError, public quarnel_firmware_api::IOError);

// The column names of the storage formats 0 and 1.
using quarnel_firmware_api::COLUMN_NAMES;
using quarnel_firmware_api::ColumnNames;

// The metadata record: a JSON object; the header writes the keys of
// `METADATA_HEADER_KEYS` in that order (a missing key gives "key=None"),
// then "settings_str".
using Metadata = nlohmann::ordered_json;
inline constexpr std::array<const char*, 12> METADATA_HEADER_KEYS{
    "ble_address", "device_id",        "measurement_id",   "core_temp",       "age",     "weight",
    "height",      "gender",           "position",         "permission_level", "firmware_version",
    "firmware_channel"};

// "sep=," and the metadata lines, the settings line and the empty line, each
// ending with LINE_END.
std::string _csv_header(const Metadata& metadata);

// One column of the file: values of one type, the row times (the
// "timestamp [us]" column, taken from the index), or empty on every row.
struct CsvColumn {
  enum class Kind { Values, RowTime, Empty };
  std::string name;
  Kind kind = Kind::Values;
  quarnel_firmware_api::Column values;  // Kind::Values only
};

// The table of one file: row times (UTC microseconds in the index, NAT where
// missing) expressed in `zone`, and the columns in file order.
struct CsvTable {
  quarnel_firmware_api::TimeIndex index;
  std::shared_ptr<const quarnel_firmware_api::TimeZone> zone;
  std::vector<CsvColumn> columns;

  // Rows of the recording that are not in the file: without a time stamp
  // (in a file with no timed row, or a preview), and of buckets whose
  // columns differ from the file's.
  std::size_t left_out_without_time = 0;
  std::size_t left_out_other_columns = 0;

  std::size_t rows() const { return index.size(); }
  // Rows in the file without a time stamp (NAT in the index).
  std::size_t rows_without_time() const;
  // "time [UTC-OFS=+0100]" from the first row with a time ("+0000" without).
  std::string row_label() const;
  // The column of that name, or null.
  const CsvColumn* find(std::string_view name) const;
};

// Sorts the elements with data by "seq" (oldest first) and joins their
// tables; shifts every row time by `offset_us` when it is not zero; the
// first column is the row time, the others are named "0", "1", ... (the
// stored column numbers) until a format names them. The file's columns are
// those (count and types) of the buckets holding most timed rows (a tie goes
// to the newer buckets, which the storage format read at the end
// describes); buckets with other columns are left out and counted. Rows
// without a time stamp stay, with NAT as their time, when any row has a
// time; otherwise they are left out and counted. Never fails over the
// tables' shapes.
CsvTable _format_buckets(const std::vector<quarnel_firmware_api::BucketStreamElement>& elements,
                         std::int64_t offset_us = 0);

// Logging data ("cbta:d") to the file's columns (see the source for the
// format-1 arithmetic). ValueError "Unsupported storage format: N".
void format_df_logging_native_to_csv(CsvTable& table, int storage_format);
// Preview data ("cbta:h"): names, rows before 2018-01-02 UTC dropped, the
// value fixes of the format. ValueError "Unsupported storage format: N".
void format_df_history(CsvTable& table, int storage_format);

// The row line for rows of the recording that are not ordinary rows of the
// file, e.g. "24 row(s) without a time stamp written with an empty time; 24
// row(s) with other columns left out."; nullopt when there are none.
std::optional<std::string> odd_rows_text(const CsvTable& table);

// The file name from the first row with a time (see the top); ValueError
// for a table without such a row.
std::string _timestamped_filename(const CsvTable& table, std::string_view address, std::string_view sensor);

// Writes the CSV file: missing folders created, the header (with metadata),
// then the table. PermissionError when the file may not be written; any
// other failure writing the table is IOError "Error while writing data to
// csv: '<text>'".
void save_data(const CsvTable& table, const std::filesystem::path& file, const std::optional<Metadata>& metadata);

// The same text in memory (for tests and the upload of small files).
std::string csv_text(const CsvTable& table, const std::optional<Metadata>& metadata);

// "YYYY-MM-DD hh:mm:ss.ff" of a UTC time at a UTC offset (seconds).
std::string local_time_text(std::int64_t utc_us, std::int64_t offset_s);

// What a saved file holds, for its one-line summary: its rows with a time
// (rows without one are in the odd-rows line).
struct IntegritySummary {
  std::size_t samples = 0;
  std::int64_t first_us = 0;
  std::int64_t last_us = 0;
  std::int64_t interval_us = 0;  // the most common step between rows
  std::size_t gaps = 0;          // steps longer than twice that
  // "21600 samples, 2024-03-05 09:15:30.25 to 2024-03-06 09:15:29.85, 0 gaps > 0.8 s".
  std::string text(const quarnel_firmware_api::TimeZone& zone) const;
};
IntegritySummary integrity_summary(const CsvTable& table);

}  // namespace device_gui::ops
