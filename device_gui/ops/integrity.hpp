// The integrity report of one recording file: what a researcher checks
// before trusting a download. Device and measurement from the header, the
// number of samples, first and last time, duration, the median sample
// interval, gaps (two samples further apart than twice the median interval),
// duplicate and backward time stamps, values outside their sensible range,
// and rows or values missing.
//
// A file is sound when it has samples, no gaps, no backward or duplicate times, no
// value out of range, no dropped rows and does not end inside a row (a file
// cut in its last row is read up to the cut, and the cut is a fault).
// `velmora-cli inspect` prints the report and sets its exit status from it;
// the data viewer shows it beside the plots.
//
// Threads: pure functions over a `RecordingFile`; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_gui/ops/recording_file.hpp"

namespace device_gui::ops {

// Sensible ranges, in display units (°C, bpm, V). A heart rate of 0 is the
// sensor's "no monitor" reading and counts as missing, not out of range.
struct SensibleRange {
  Signal signal;
  double low;
  double high;
};
inline constexpr SensibleRange SENSIBLE_RANGES[] = {
    {Signal::CoreTemperature, 30.0, 44.0},
    {Signal::SkinTemperature, 10.0, 45.0},
    {Signal::HeartRate, 25.0, 250.0},
    {Signal::Battery, 3.0, 4.4},
};

// Two samples further apart than `GAP_FACTOR` × the median interval.
inline constexpr double GAP_FACTOR = 2.0;

struct Gap {
  std::int64_t start_us;   // time of the last sample before the gap
  std::int64_t length_us;  // time from that sample to the next
  std::size_t row;         // row index of the sample after the gap
};

// Time stamps that do not move forward.
struct TimeFault {
  std::int64_t time_us;     // the offending time stamp
  std::int64_t previous_us;  // the one before it
  std::size_t row;
};

struct OutOfRange {
  Signal signal;
  std::string column;
  std::string unit;
  double low = 0;
  double high = 0;
  std::size_t count = 0;
  double min = 0;  // of the values out of range, display units
  double max = 0;
  std::int64_t first_time_us = 0;
};

struct MissingValues {
  std::string column;
  std::size_t count = 0;
};

struct IntegrityReport {
  std::string file;
  std::string kind;
  std::optional<int> storage_format;
  std::string device;          // BLE address, or "" without header
  std::string device_id;       // "" without header
  std::string measurement_id;  // "" without header
  std::int32_t utc_offset_s = 0;
  std::size_t samples = 0;
  std::optional<std::int64_t> first_us;
  std::optional<std::int64_t> last_us;
  std::int64_t duration_us = 0;
  std::optional<std::int64_t> median_interval_us;
  std::vector<Gap> gaps;  // in file order
  std::int64_t gap_total_us = 0;
  std::size_t duplicate_count = 0;
  std::size_t backward_count = 0;
  // The first few of each, for the text.
  std::vector<TimeFault> duplicates;
  std::vector<TimeFault> backward;
  std::vector<OutOfRange> out_of_range;
  std::size_t rows_dropped = 0;  // rows without time
  std::vector<MissingValues> missing;
  bool unterminated_last_line = false;
  // The file ends inside its last row, which is left out.
  std::optional<RecordingFile::CutRow> cut_last_row;
  bool has_table = false;

  // Samples, and no gaps, backward or duplicate times, out-of-range values,
  // dropped rows, last line without line end or cut last row.
  bool sound() const;
  // One short line per problem (empty when sound).
  std::vector<std::string> problems() const;
};

// How many duplicates and backward times the report keeps as examples.
inline constexpr std::size_t TIME_FAULT_EXAMPLES = 10;

IntegrityReport check_integrity(const RecordingFile& file);

// The report as text lines for people; times in the file's local time
// (its header offset).
std::vector<std::string> report_lines(const IntegrityReport& report);
// The report as JSON (times as ISO text with offset and as microseconds).
nlohmann::ordered_json report_json(const IntegrityReport& report);

// "2024-03-05 14:07:09.25" for a UTC time stamp seen at `offset_s`
// (hundredths, truncated, like the files).
std::string file_time_text(std::int64_t time_us, std::int32_t offset_s);
// "3 d 04:05:06", "04:05:06", "12.4 s".
std::string duration_text(std::int64_t duration_us);

}  // namespace device_gui::ops
