// The sensor's storage formats as the host sees them: the columns each
// format stores, the columns of the CSV files made of them, and the
// whole-number arithmetic that turns stored values into the files' values.
// The download's CSV writer, the Record tab's writer and the reader of
// recordings all take them from here, so a file and its reading agree.
//
// Threads: constants and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_firmware_api {

// The column names of one storage format.
struct ColumnNames {
  std::vector<std::string> history;
  std::vector<std::string> fw_native;
  std::vector<std::string> csv;  // empty: the native names are used
};
// Storage formats 0 and 1.
const std::map<int, ColumnNames>& COLUMN_NAMES();

// The first line of every CSV file of recordings (it tells spreadsheet
// programs the separator).
inline constexpr std::string_view SEPARATOR_LINE = "sep=,";

// The first column of every list above: the row's time.
inline constexpr std::string_view TIMESTAMP_COLUMN = "timestamp [us]";

// From stored values to the files' values. The stored values are signed
// 16-bit words; the arithmetic is on whole numbers: `T` is a 64-bit integer
// where the download converts the sensor's columns, and a double where the
// raw values of a Record tab file are read back (they are whole numbers,
// and NaN for a missing one stays NaN).
namespace stored {

// A word the files show unsigned: "cbt [mC]", "status", and format 0's
// preview "temp_a0 [mC]".
template <typename T>
constexpr T unsigned16(T word) {
  return word < 0 ? word + 65536 : word;
}
// Format 1 logging "temp_a0 [mC]".
template <typename T>
constexpr T logging_skin_temperature(T word) {
  return word * 2 + 24536;
}
// Format 1 preview "temp_a0 [mC]".
template <typename T>
constexpr T preview_skin_temperature(T word) {
  return word * 10;
}

// Format 1 packs two values into a word: "acc_x_y" holds "ax" (high byte)
// and "ay" (low byte), "acc_z_bat" holds "az" (high byte) and the battery
// (low byte).
// The high byte with its sign ("ax", "az").
constexpr std::int64_t high_byte(std::int64_t word) { return word >> 8; }
// The low byte as a signed byte ("ay").
constexpr std::int64_t signed_low_byte(std::int64_t word) {
  const std::int64_t low = word & 255;
  return low > 127 ? low - 256 : low;
}
// "battery_voltage [mV]" from the low byte.
constexpr std::int64_t battery_voltage(std::int64_t word) { return (word & 255) * 10 + 2500; }

}  // namespace stored

// "+0100" for 3600 s, "-0530" for -19800 s: the UTC offset in the files'
// time labels (sign of the offset, two-digit hours, two-digit minutes;
// seconds dropped).
std::string utc_offset_text(std::int64_t offset_s);

}  // namespace quarnel_firmware_api
