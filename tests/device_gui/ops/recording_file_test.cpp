/*
 * Checks parse_recording_text and read_recording_file against each file layout listed in
 * layout_cases. These are logging and preview files with and without the metadata header, record
 * tab files with numbered columns and raw values, and CR LF line ends. Each case holds a text
 * together with the kind, storage format, column names, timestamps and values expected, and
 * expect_layout compares a parsed RecordingFile against it. The same cases are read whole, in
 * pieces of 1 to 33 bytes and from disk. Further tests cover metadata items, signals, dropped
 * rows, files without a table or a final line end, refusals naming file and line, and the UTC
 * offset text.
 */
#include "device_gui/ops/recording_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

namespace {

const std::string METADATA =
    "sep=,\n"
    "ble_address=C4:3A:5B:12:AB:34\n"
    "device_id=0123456789\n"
    "measurement_id=M-17\n"
    "core_temp=True\n"
    "age=41\n"
    "weight=72.5\n"
    "height=180\n"
    "gender=1\n"
    "position=2\n"
    "permission_level=3\n"
    "firmware_version=1.4.0\n"
    "firmware_channel=\n";

// 2018-03-05 08:15:30.25 UTC shown at +0100.
constexpr std::int64_t T0 = 1520237730250000;

struct LayoutCase {
  const char* name;
  std::string file_name;
  std::string text;
  ops::RecordingKind kind;
  std::optional<int> format;
  std::vector<std::string> columns;
  std::vector<std::int64_t> times;
  std::vector<std::vector<double>> rows;  // values per row, NaN for missing
  bool metadata;
};

// Marks a missing value in the expected rows; it is compared with isnan, because NaN never equals
// itself.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Worked values in the later cases. Offset -0530 turns 02:45:30.25 into 08:15:30.25 UTC, which is
// T0 again. The preview reads '1e-3' as 0.001, and its second row is 9.6 s later. Record tab cases
// read negative values as unsigned 16-bit: -28524 becomes 65536 - 28524 = 37012, and -1 becomes
// 65535. The preview's temp_a0 3350 becomes 33500. Unknown columns keep the labels '0' and '1',
// with no storage format.
std::vector<LayoutCase> layout_cases() {
  return {
      {"logging format 1, CR LF",
       "2018-03-05T08-15-30.250Z_C43A5B12AB34.csv",
       [] {
         // 09:15:30.25 at +0100 is 08:15:30.25 UTC, which is T0. The second row is 0.4 s later,
         // and its empty battery field reads as NaN.
         std::string text = METADATA + "a=1,b=0.5\n\n"
                                       "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,"
                                       "az,battery_voltage [mV],cbt [mC]\n"
                                       "2018-03-05 09:15:30.25,1520237730250000,-120,33502,65535,0,5,-5,-2,3500,37012\n"
                                       "2018-03-05 09:15:30.65,1520237730650000,-118,33504,2,71,4,-6,-2,,37013\n";
         // Puts a CR before every LF, so this case is read with CR LF line ends.
         std::string crlf;
         for (char c : text) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         return crlf;
       }(),
       ops::RecordingKind::Logging,
       1,
       {"hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az", "battery_voltage [mV]", "cbt [mC]"},
       {T0, T0 + 400000},
       {{-120, 33502, 65535, 0, 5, -5, -2, 3500, 37012}, {-118, 33504, 2, 71, 4, -6, -2, NaN, 37013}},
       true},
      {"logging format 0",
       "x.csv",
       METADATA + "alpha=1\n\n"
                  "time [UTC-OFS=-0530],timestamp [us],hf_a0 [counts],temp_a0 [mC],hf_a1 [counts],temp_a1 [mC],ax,ay,az,"
                  "battery_voltage [mV],cbt [mC]\n"
                  "2018-03-05 02:45:30.25,1520237730250000,1,2,3,4,5,6,7,3900,36999\n",
       ops::RecordingKind::Logging,
       0,
       {"hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]", "temp_a1 [mC]", "ax", "ay", "az", "battery_voltage [mV]",
        "cbt [mC]"},
       {T0},
       {{1, 2, 3, 4, 5, 6, 7, 3900, 36999}},
       true},
      {"preview format 1 with real numbers",
       "2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW.csv",
       METADATA + "PREVIEW FILE: heat flux and temperature calibration already applied and data downsampled.\n\n"
                  "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status\n"
                  "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,-12.75,4\n"
                  "2018-03-05 09:15:39.85,1520237739850000,33510,37020,65,1e-3,3\n",
       ops::RecordingKind::Preview,
       1,
       {"temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf [W/m2]", "status"},
       {T0, T0 + 9600000},
       {{33500, 37010, 64, -12.75, 4}, {33510, 37020, 65, 0.001, 3}},
       true},
      {"preview format 0 without metadata",
       "p.csv",
       "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n"
       "2018-03-05 08:15:30.25,1520237730250000,33500,37010,64,20.5\n",
       ops::RecordingKind::Preview,
       0,
       {"temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf_a0 [W/m2]"},
       {T0},
       {{33500, 37010, 64, 20.5}},
       false},
      {"record tab native format 1: raw values converted",
       "160305_1407_run_NIMBA_C43A5B12AB34_cbta-d.csv",
       "sep=,\n"
       "UTC-OFS=+0100,0,1,2,3,4,5,6\n"
       // acc_x_y: high byte 5, low byte 251; acc_z_bat: high byte 254 (-2), low byte 100.
       "2018-03-05 09:15:30.250000,-120,4483,72,1531,-412,-28524,-1\n"
       "2018-03-05 09:15:30.650000,-118,4484,0,1531,-412,28000,3\n",
       ops::RecordingKind::Record,
       1,
       {"hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az", "battery_voltage [mV]", "cbt [mC]"},
       {T0, T0 + 400000},
       {{-120, 4483 * 2 + 24536, 65535, 72, 5, -5, -2, 3500, 37012},
        {-118, 4484 * 2 + 24536, 3, 0, 5, -5, -2, 3500, 28000}},
       false},
      {"record tab preview format 1",
       "160305_1407__NIMBA_C43A5B12AB34_cbta-h_INCOMPLETE_DATA_1.csv",
       "sep=,\n"
       "UTC-OFS=+0100,0,1,2,3,4\n"
       "2018-03-05 09:15:30.250000,3350,-28524,64,-12,4\n",
       ops::RecordingKind::Record,
       1,
       {"temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf [W/m2]", "status"},
       {T0},
       {{33500, 37012, 64, -12, 4}},
       false},
      {"record tab file of an unknown signal keeps its labels",
       "160305_1407_x.csv",
       "sep=,\n"
       "UTC-OFS=+0100,0,1\n"
       "2018-03-05 09:15:30.25,7,8\n",
       ops::RecordingKind::Record,
       std::nullopt,
       {"0", "1"},
       {T0},
       {{7, 8}},
       false},
  };
}

// Compares position by position; an expected NaN requires a NaN, which == could not check.
void expect_same_values(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << what << " [" << i << "]";
    } else {
      EXPECT_EQ(actual[i], expected[i]) << what << " [" << i << "]";
    }
  }
}

// file.columns holds one vector per column, so a row is gathered across them with at(), which
// throws if a column is shorter than the expected rows.
void expect_layout(const ops::RecordingFile& file, const LayoutCase& c) {
  EXPECT_EQ(file.kind, c.kind);
  EXPECT_EQ(file.storage_format, c.format);
  EXPECT_EQ(file.column_names, c.columns);
  EXPECT_EQ(file.time_us, c.times);
  ASSERT_EQ(file.columns.size(), c.columns.size());
  for (std::size_t row = 0; row < c.rows.size(); ++row) {
    std::vector<double> actual;
    for (const auto& column : file.columns) actual.push_back(column.at(row));
    expect_same_values(actual, c.rows[row], "row " + std::to_string(row));
  }
  EXPECT_EQ(!file.metadata.empty(), c.metadata);
  EXPECT_FALSE(file.unterminated_last_line);
  EXPECT_EQ(file.rows_without_time, 0u);
}

TEST(RecordingFile, ReadsEveryLayoutBackToTheValuesWritten) {
  for (const auto& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    expect_layout(ops::parse_recording_text(c.text, c.file_name), c);
  }
}

// The same texts read in pieces of 1, 2, 7 and 33 bytes must match the whole read. A size of 1
// splits every CR from its LF and every field from its separator.
TEST(RecordingFile, PiecesCutAnywhereGiveTheSameResult) {
  for (const auto& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {1u, 2u, 7u, 33u}) {
      SCOPED_TRACE(piece);
      ops::ReadOptions options;
      options.piece_bytes = piece;
      expect_layout(ops::parse_recording_text(c.text, c.file_name, options), c);
    }
  }
}

// Items keep file order, and 'sep=,' is not one of them. An empty value stays an empty string. The
// settings line becomes settings_str, and +0100 becomes 3600 s.
TEST(RecordingFile, MetadataHeaderKeepsItsItemsInOrder) {
  const auto file = ops::parse_recording_text(layout_cases().front().text, "a.csv");
  ASSERT_EQ(file.metadata.size(), 12u);
  EXPECT_EQ(file.metadata.front(), (ops::MetadataItem{"ble_address", "C4:3A:5B:12:AB:34"}));
  EXPECT_EQ(file.metadata.back(), (ops::MetadataItem{"firmware_channel", ""}));
  EXPECT_EQ(*file.metadata_value("weight"), "72.5");
  EXPECT_EQ(file.settings_str, "a=1,b=0.5");
  EXPECT_EQ(file.time_label, "time [UTC-OFS=+0100]");
  EXPECT_EQ(file.utc_offset_s, 3600);
  EXPECT_EQ(file.table_header_line, 16u);
}

// The CR LF logging case yields five signal columns: cbt first in °C, hf_a0 fourth, and a fifth in
// volts. The preview has no battery column, and its heat flux unit is W/m².
TEST(RecordingFile, SignalsAreFoundByColumnWithTheirUnits) {
  const auto cases = layout_cases();
  const auto logging = ops::parse_recording_text(cases[0].text, cases[0].file_name);
  const auto signals = logging.signal_columns();
  ASSERT_EQ(signals.size(), 5u);
  EXPECT_EQ(logging.column_names[signals[0].column], "cbt [mC]");
  EXPECT_EQ(signals[0].unit, "°C");
  EXPECT_EQ(logging.column_names[signals[3].column], "hf_a0 [counts]");
  EXPECT_EQ(signals[4].unit, "V");
  const auto preview = ops::parse_recording_text(cases[2].text, cases[2].file_name);
  EXPECT_FALSE(preview.signal_column(ops::Signal::Battery));
  EXPECT_EQ(preview.signal_column(ops::Signal::HeatFlux)->unit, "W/m²");
}

// A row with an empty timestamp field is dropped and counted, even if its time text is present. An
// empty value in a kept row reads as NaN, here temp_a0 of the second kept row.
TEST(RecordingFile, RowsWithoutTimeAreDroppedAndCounted) {
  const auto file = ops::parse_recording_text(
      "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n"
      "2018-03-05 08:15:30.25,1520237730250000,1,2,3,4\n"
      ",,,,,\n"
      "2018-03-05 08:15:39.85,,1,2,3,4\n"
      "2018-03-05 08:15:49.45,1520237749450000,,2,3,4\n");
  EXPECT_EQ(file.rows(), 2u);
  EXPECT_EQ(file.rows_without_time, 2u);
  EXPECT_TRUE(std::isnan(file.columns[0][1]));
}

// Metadata alone gives a file with no table; a table header alone, ending in its line end, gives a
// table with no rows.
TEST(RecordingFile, HeaderWithoutTableIsAFileWithoutData) {
  const auto file = ops::parse_recording_text(METADATA + "settings\n\n");
  EXPECT_FALSE(file.has_table());
  EXPECT_EQ(file.rows(), 0u);
  EXPECT_EQ(file.metadata.size(), 12u);
  const auto header_only = ops::parse_recording_text(
      "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n");
  EXPECT_TRUE(header_only.has_table());
  EXPECT_EQ(header_only.rows(), 0u);
}

// A whole row that lacks only its final line end is kept, unlike a row cut short of its fields.
TEST(RecordingFile, LastRowWithoutLineEndIsKeptAndFlagged) {
  const auto file = ops::parse_recording_text(
      "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n"
      "2018-03-05 08:15:30.25,1520237730250000,1,2,3,4");
  EXPECT_EQ(file.rows(), 1u);
  EXPECT_TRUE(file.unterminated_last_line);
}

TEST(RecordingFile, FilesThatAreNotOursOrBreakOffFailNamingTheLine) {
  const std::string table_header =
      "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n";
  const std::string row = "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,20\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty file", "", "f.csv, line 1: the file is empty"},
      {"foreign csv", "a,b,c\n1,2,3\n", "f.csv, line 1: not a recording of this tool"},
      {"foreign key-value file", "sep=,\nname=x\n", "f.csv, line 2: not a recording of this tool"},
      {"cut inside the metadata", METADATA.substr(0, 60), "f.csv, line 4: the file ends inside its metadata header"},
      {"metadata without its empty line", METADATA + "settings", "line 14: the file ends inside its metadata header"},
      {"second unknown header line", METADATA + "settings\nmore\n\n", "line 15: unexpected line in the metadata header"},
      {"no table header after the metadata", METADATA + "s\n\n1,2,3\n", "line 16: expected the table's header row"},
      {"bad offset", "time [UTC-OFS=+01],timestamp [us],x\n", "line 1: bad UTC offset \"+01\""},
      {"cut inside the table header", table_header.substr(0, 40), "f.csv, line 1: the file ends inside its table header"},
      {"row with too many fields", table_header + row + row.substr(0, row.size() - 1) + ",5\n" + row,
       "line 3: 7 fields where the header has 6"},
      {"row with too few fields", table_header + "2018-03-05 09:15:30.25,1520237730250000,1,2\n",
       "line 2: 4 fields where the header has 6"},
      {"value that is no number", table_header + row + "2018-03-05 09:15:39.85,1520237739850000,33500,abc,64,20\n",
       "line 3: column \"cbt [mC]\": not a number: \"abc\""},
      {"time stamp that is no whole number", table_header + "2018-03-05 09:15:39.85,1.5e15,1,2,3,4\n",
       "line 2: column \"timestamp [us]\": not a time stamp in microseconds: \"1.5e15\""},
      {"time stamp out of range", table_header + "2018-03-05 09:15:39.85,-9223372036854775807,1,2,3,4\n",
       "line 2: column \"timestamp [us]\": not a time stamp in microseconds"},
      {"infinite value", table_header + "2018-03-05 09:15:39.85,1520237739850000,inf,2,3,4\n",
       "line 2: column \"temp_a0 [mC]\": not a number: \"inf\""},
      {"record tab time that is no time", "sep=,\nUTC-OFS=+0100,0\n2018-13-05 09:15:30.25,1\n",
       "line 3: not a time: \"2018-13-05 09:15:30.25\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ops::parse_recording_text(c.text, "/some/dir/f.csv");
      ADD_FAILURE() << "no error";
    } catch (const ops::RecordingFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), "RecordingFileError");
    }
  }
}

TEST(RecordingFile, ReadsFromDiskWithoutTouchingTheFileAndReportsProgress) {
  // The process id keeps the directories of runs in parallel apart.
  const auto dir = std::filesystem::temp_directory_path() / ("recording_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "2018-03-05T08-15-30.250Z_C43A5B12AB34.csv";
  const auto cases = layout_cases();
  const auto& c = cases.front();
  {
    std::ofstream out(path, std::ios::binary);
    out << c.text;
  }
  // Owner read only: the read must succeed without write access, and afterwards the write time and
  // contents show that the file is as written.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  const auto before = std::filesystem::last_write_time(path);
  std::vector<double> fractions;
  ops::ReadOptions options;
  // 64-byte pieces give several progress calls, whose fractions must never fall and must end at
  // exactly 1.0.
  options.piece_bytes = 64;
  options.progress = [&](double f) {
    fractions.push_back(f);
    return true;
  };
  const auto file = ops::read_recording_file(path.string(), options);
  expect_layout(file, c);
  EXPECT_EQ(file.file_bytes, c.text.size());
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  // A progress callback that returns false cancels the read with CancelledError; a missing file
  // gives IOError.
  options.progress = [](double) { return false; };
  EXPECT_THROW(ops::read_recording_file(path.string(), options), qfa::CancelledError);
  EXPECT_THROW(ops::read_recording_file((dir / "missing.csv").string()), qfa::IOError);
  // Write access is restored before the directory is removed.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// Seconds east of UTC become a sign, hours and minutes: -19800 s is -5 h 30 min, written -0530,
// and zero takes a plus sign.
TEST(RecordingFile, UtcOffsetText) {
  EXPECT_EQ(ops::utc_offset_text(3600), "+0100");
  EXPECT_EQ(ops::utc_offset_text(-19800), "-0530");
  EXPECT_EQ(ops::utc_offset_text(0), "+0000");
}

}  // namespace
