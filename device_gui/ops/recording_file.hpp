// Reading the CSV files of recorded data that this tool writes, for the data
// viewer, the integrity report and `velmora-cli inspect`.
//
// Files understood:
//  - Download files (logging and preview data, storage formats 0 and 1):
//    optionally a metadata header ("sep=,", one "key=value" line per item,
//    the settings line, one empty line), then the table: a header row
//    "time [UTC-OFS=+hhmm],timestamp [us],<column names>" and one row per
//    sample "YYYY-MM-DD hh:mm:ss.ff,<microseconds UTC>,<values>". The
//    "timestamp [us]" column is the exact time of a row (the local-time text
//    is cut to hundredths and carries one offset for the whole file), so
//    rows are timed by it. A header without table is a file without data.
//  - Record tab files: "sep=,", a header row "UTC-OFS=+hhmm,0,1,..." and
//    rows "YYYY-MM-DD hh:mm:ss.ffffff,<values>", raw sensor values. Their
//    time is the local-time text read with the header's offset. When the
//    file name names the signal ("..._cbta-d.csv", "..._cbta-h.csv") and the
//    column count fits a storage format, the raw columns get the download
//    file's names and units (the same conversions the download applies).
// Lines may end in LF or CR LF. Missing values are empty fields (NaN here);
// a row without a time is dropped and counted.
//
// Reading streams the file once in fixed-size pieces (the text is never held
// whole), keeps one column of doubles per value column and one of UTC
// microseconds for the time, and never writes to the file. A file that is
// not one of ours, or that breaks off inside its header, fails with
// `RecordingFileError` whose text names the file and the line (and quotes at
// most 40 printable characters of it, other bytes as \xNN); a file that
// cannot be opened fails with IOError. A file that ends inside its last row
// (a download interrupted while writing, a copy still in progress) keeps
// every complete row and says where it was cut (`cut_last_row`).
//
// Threads: the functions are reentrant; a `RecordingFile` is a value (read it
// from any thread once made). The progress callback runs on the calling
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/storage_format.hpp"

namespace device_gui::ops {

QFA_DECLARE_ERROR(RecordingFileError, public quarnel_firmware_api::ValueError);

enum class RecordingKind { Logging, Preview, Record };
// "logging", "preview", "record".
const char* to_string(RecordingKind kind);

// The signals the viewer plots and the integrity report checks, by meaning.
enum class Signal { CoreTemperature, SkinTemperature, HeartRate, HeatFlux, Battery };
inline constexpr std::size_t SIGNAL_COUNT = 5;
inline constexpr Signal ALL_SIGNALS[SIGNAL_COUNT] = {Signal::CoreTemperature, Signal::SkinTemperature,
                                                    Signal::HeartRate, Signal::HeatFlux, Signal::Battery};
// "Core temperature", "Skin temperature", "Heart rate", "Heat flux", "Battery".
const char* to_string(Signal signal);

struct MetadataItem {
  std::string key;
  std::string value;
  friend bool operator==(const MetadataItem&, const MetadataItem&) = default;
};

// Where a signal lives in a file and how its values become display units:
// display value = file value × scale.
struct SignalColumn {
  Signal signal;
  std::size_t column;  // index into RecordingFile::columns
  double scale;
  std::string unit;  // "°C", "bpm", "W/m²", "counts", "V"
};

struct RecordingFile {
  std::string path;
  RecordingKind kind = RecordingKind::Logging;
  // 0 or 1 when the column set is one of the storage formats' sets.
  std::optional<int> storage_format;
  // The metadata header in file order (empty when the file has none).
  std::vector<MetadataItem> metadata;
  std::string settings_str;
  // The first field of the table's header row ("time [UTC-OFS=+0100]").
  std::string time_label;
  // The offset named there, seconds east of UTC.
  std::int32_t utc_offset_s = 0;
  // The value columns in file order and their values (NaN where missing).
  // Neither the time text nor "timestamp [us]" is among them: `time_us` is
  // the row time.
  std::vector<std::string> column_names;
  std::vector<std::vector<double>> columns;
  // The time of each row, microseconds since 1970-01-01 UTC: the
  // "timestamp [us]" column when the file has it, else the time text read
  // with `utc_offset_s`.
  std::vector<std::int64_t> time_us;
  // Rows left out because they had no time.
  std::size_t rows_without_time = 0;
  // Line number of the table's header row (0 when the file has no table).
  std::size_t table_header_line = 0;
  // Whether the file has a "timestamp [us]" column.
  bool has_timestamp_column = false;
  // The last row had no line end (a cut that happened to fall on a field
  // boundary looks like this).
  bool unterminated_last_line = false;
  // The file ends inside its last row: that row is left out.
  struct CutRow {
    std::size_t line = 0;           // its line number
    std::size_t fields = 0;         // the fields it has (the last one maybe partial)
    std::size_t header_fields = 0;  // the fields a row has
  };
  std::optional<CutRow> cut_last_row;
  std::uint64_t file_bytes = 0;

  std::size_t rows() const { return time_us.size(); }
  bool has_table() const { return table_header_line != 0; }
  // Index of the column of that name.
  std::optional<std::size_t> column_index(std::string_view name) const;
  // The metadata value of `key`, or null.
  const std::string* metadata_value(std::string_view key) const;
  // The plotted signals this file holds, in `ALL_SIGNALS` order.
  std::vector<SignalColumn> signal_columns() const;
  std::optional<SignalColumn> signal_column(Signal signal) const;
};

struct ReadOptions {
  // Called now and then with the fraction of the file read; returning false
  // stops the read with CancelledError "Reading cancelled".
  std::function<bool(double fraction)> progress;
  // Bytes read per piece (tests use small pieces to cut lines anywhere).
  std::size_t piece_bytes = 1 << 20;
};

// Reads a file (see the header comment). IOError "Cannot open '<path>':
// <reason>" when it cannot be opened; RecordingFileError "<name>, line N:
// <what>" when it is not one of ours or breaks off inside its header.
RecordingFile read_recording_file(const std::string& path, const ReadOptions& options = {});

// The same from text in memory; `name` stands for the file in errors and
// names the signal for Record tab files.
RecordingFile parse_recording_text(std::string_view text, const std::string& name = "<text>",
                                   const ReadOptions& options = {});

// "+0100" for 3600 s (sign, two-digit hours, two-digit minutes).
using quarnel_firmware_api::utc_offset_text;

}  // namespace device_gui::ops
