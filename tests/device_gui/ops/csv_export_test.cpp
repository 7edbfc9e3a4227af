// The CSV files: exact texts of whole small files (header, row label, time
// texts, conversions of both storage formats), the file name, the writer on
// disk against the in-memory text, and the one-line integrity summary.
#include "device_gui/ops/csv_export.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "firmware_api/core/errors.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;

// The writer's line end, used to build every expected text.
const std::string NL(ops::LINE_END);

// Sets TZ for one test and restores it afterwards.
struct ZoneGuard : velmora::test::ScopedEnv {
  // Local time texts and the offset in the time header depend on TZ.
  explicit ZoneGuard(const char* value) : ScopedEnv{{"TZ", value}} {}
};

// One bucket: `rows` samples from t0 every dt, int16 columns given row-wise.
qfa::BucketStreamElement bucket(std::int64_t seq, std::int64_t t0, std::int64_t dt,
                                const std::vector<std::vector<std::int16_t>>& rows) {
  // The column count comes from the first row; with no rows there are no columns.
  std::vector<std::vector<std::int16_t>> columns(rows.empty() ? 0 : rows.front().size());
  for (const auto& r : rows)
    for (std::size_t j = 0; j < r.size(); ++j) columns[j].push_back(r[j]);
  std::vector<qfa::Column> cs;
  for (auto& c : columns) cs.emplace_back(std::move(c));
  qfa::BucketStreamElement e;
  e.sensor_id = "cbta:d";
  e.seq = seq;
  e.data = qfa::TimeSeriesTable(qfa::TimeIndex::range(t0, dt, rows.size()), std::move(cs));
  return e;
}

// 2024-01-15 10:00:00 UTC.
constexpr std::int64_t T0 = 1'705'312'800'000'000;

// Every line, the last included, ends with NL.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + NL;
  return out;
}

// In format 1 the fourth column packs ax in its high byte and ay in its low byte, read signed, so
// 5*256+251 gives 5 and -5. The fifth packs az high and a battery byte low, read unsigned, so 100
// gives 2500 + 10*100 = 3500. temp becomes 24536 + 2*raw (-20 gives 24496), and cbt and status are
// read unsigned (-1 gives 65535). The older bucket's rows come first.
TEST(CsvExport, LoggingFormat1ConvertsAndOrdersColumnsOldestBucketFirst) {
  ZoneGuard zone("Europe/Berlin");
  // hf, temp, hr, acc_x_y (5 | 251), acc_z_bat (254 | 100), cbt, status
  const std::int16_t xy = static_cast<std::int16_t>(5 * 256 + 251);
  const std::int16_t zb = static_cast<std::int16_t>(-2 * 256 + 100);
  std::vector<qfa::BucketStreamElement> elements;
  // Newest first, as the readout delivers them; an element without data is skipped.
  elements.push_back(bucket(9, T0 + 800'000, 400'000, {{3, -20, 60, xy, zb, -1, -32768}}));
  qfa::BucketStreamElement no_data;
  no_data.seq = 8;
  elements.push_back(no_data);
  // 37000 - 65536 is 37000 stored as int16; the output shows it as 37000 again.
  elements.push_back(bucket(4, T0 + 3'999, 400'000, {{1, 100, 70, 0, 0, 37000 - 65536, 0}, {2, 0, 71, -1, -1, 5, 1}}));
  auto table = ops::_format_buckets(elements);
  ops::format_df_logging_native_to_csv(table, 1);
  EXPECT_EQ(ops::csv_text(table, std::nullopt),
            lines({"time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,"
                   "battery_voltage [mV],cbt [mC]",
                   "2024-01-15 11:00:00.00,1705312800003999,1,24736,0,70,0,0,0,2500,37000",
                   "2024-01-15 11:00:00.40,1705312800403999,2,24536,1,71,-1,-1,-1,5050,5",
                   "2024-01-15 11:00:00.80,1705312800800000,3,24496,32768,60,5,-5,-2,3500,65535"}));
}

TEST(CsvExport, LoggingFormat0KeepsNativeNamesAndMissingColumnsStayEmpty) {
  ZoneGuard zone("UTC");
  std::vector<qfa::BucketStreamElement> elements{bucket(1, T0, 1'000'000, {{1, 2, 3, 4, 5, 6, 7, 8, 9}})};
  auto table = ops::_format_buckets(elements);
  ops::format_df_logging_native_to_csv(table, 0);
  // Format 0 writes its nine columns in input order under native names, with no conversion.
  EXPECT_EQ(ops::csv_text(table, std::nullopt),
            lines({"time [UTC-OFS=+0000],timestamp [us],hf_a0 [counts],temp_a0 [mC],hf_a1 [counts],temp_a1 [mC],ax,"
                   "ay,az,battery_voltage [mV],cbt [mC]",
                   "2024-01-15 10:00:00.00,1705312800000000,1,2,3,4,5,6,7,8,9"}));

  // Format 1 without the status column: the file still has every column.
  std::vector<qfa::BucketStreamElement> short_rows{bucket(1, T0, 1'000'000, {{1, 2, 3, 4, 5, 6}})};
  auto partial = ops::_format_buckets(short_rows);
  ops::format_df_logging_native_to_csv(partial, 1);
  // Six columns in format 1: the missing status cell stays empty. ax_ay = 4 gives ax 0 and ay 4,
  // and az_bat = 5 gives az 0 and battery 2550.
  EXPECT_EQ(ops::csv_text(partial, std::nullopt),
            lines({"time [UTC-OFS=+0000],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,"
                   "battery_voltage [mV],cbt [mC]",
                   "2024-01-15 10:00:00.00,1705312800000000,1,24540,,3,0,4,0,2550,6"}));
}

TEST(CsvExport, UnsupportedStorageFormatsFail) {
  std::vector<qfa::BucketStreamElement> elements{bucket(1, T0, 1'000'000, {{1, 2, 3}})};
  // Both format functions reject each of these formats, and the message names the number.
  for (int format : {-1, 2, 7}) {
    auto table = ops::_format_buckets(elements);
    try {
      ops::format_df_logging_native_to_csv(table, format);
      ADD_FAILURE() << format;
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported storage format: " + std::to_string(format));
    }
    EXPECT_THROW(ops::format_df_history(table, format), qfa::ValueError);
  }
}

TEST(CsvExport, HistoryDropsRowsBefore2018AndFixesValues) {
  ZoneGuard zone("UTC");
  const std::int64_t limit = ops::PREVIEW_MIN_TIMESTAMP_US;
  // temp, cbt, hr, hf, status; rows one second apart across the limit.
  std::vector<qfa::BucketStreamElement> elements{
      bucket(2, limit - 2'000'000, 1'000'000, {{-1, -2, 60, 7, 1}, {-3, -4, 61, 8, 2}, {3650, -28536, 62, 9, 3}})};
  auto f1 = ops::_format_buckets(elements);
  ops::format_df_history(f1, 1);
  EXPECT_EQ(ops::csv_text(f1, std::nullopt),
            lines({"time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status",
                   "2018-01-02 00:00:00.00,1514851200000000,36500,37000,62,9,3"}));
  const std::int16_t neg = -28536;  // 37000 as unsigned
  std::vector<qfa::BucketStreamElement> unsigned_temp{bucket(2, limit, 1'000'000, {{neg, neg, 60, 7}})};
  auto g0 = ops::_format_buckets(unsigned_temp);
  // Format 0 reads temp as unsigned too (-28536 gives 37000), with no factor of 10, and names the
  // last column hf_a0.
  ops::format_df_history(g0, 0);
  EXPECT_EQ(ops::csv_text(g0, std::nullopt),
            lines({"time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]",
                   "2018-01-02 00:00:00.00,1514851200000000,37000,37000,60,7"}));
  // Every row before the limit: nothing left, and nothing written.
  std::vector<qfa::BucketStreamElement> old{bucket(1, limit - 10'000'000, 1'000'000, {{1, 2, 3, 4, 5}})};
  auto none = ops::_format_buckets(old);
  ops::format_df_history(none, 1);
  EXPECT_EQ(none.rows(), 0u);
  // With no rows left, csv_text gives an empty string; not even the column header is written.
  EXPECT_EQ(ops::csv_text(none, std::nullopt), "");
}

TEST(CsvExport, OffsetShiftsBothTimeColumnsAndLabelFollowsTheFirstRowAcrossDaylightSaving) {
  ZoneGuard zone("Europe/Berlin");
  // 2024-03-31 00:59:59.999 UTC: clocks go from +0100 to +0200 at 01:00 UTC.
  const std::int64_t before_change = 1'711'846'799'999'000;
  std::vector<qfa::BucketStreamElement> elements{bucket(1, before_change, 1'000, {{1}, {2}})};
  // The 1 s offset moves both time columns: 00:59:59.999 UTC becomes 01:00:00.999 UTC, which falls
  // after the change, so the label reads +0200.
  auto table = ops::_format_buckets(elements, 1'000'000);
  ops::format_df_history(table, 1);
  EXPECT_EQ(ops::csv_text(table, std::nullopt),
            lines({"time [UTC-OFS=+0200],timestamp [us],temp_a0 [mC]", "2024-03-31 03:00:00.99,1711846800999000,10",
                   "2024-03-31 03:00:01.00,1711846801000000,20"}));
  auto unshifted = ops::_format_buckets(elements, 0);
  ops::format_df_history(unshifted, 1);
  // Without the offset, the label follows the first row (+0100), while each row's time text uses
  // that row's own offset, so the second row shows 03:00:00.00.
  EXPECT_EQ(ops::csv_text(unshifted, std::nullopt),
            lines({"time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC]", "2024-03-31 01:59:59.99,1711846799999000,10",
                   "2024-03-31 03:00:00.00,1711846800000000,20"}));
}

TEST(CsvExport, TimeTextsTruncateToHundredths) {
  struct Case {
    std::int64_t utc_us;
    std::int64_t offset_s;
    const char* text;
  };
  // The hundredths are cut, not rounded: 999999 µs gives .99 and 9999 µs gives .00. -1 µs falls
  // back to the previous second, .99. offset_s is added in seconds, so -5.5 h turns 10:00 into
  // 04:30.
  for (const auto& c : std::vector<Case>{{0, 0, "1970-01-01 00:00:00.00"},
                                         {999'999, 0, "1970-01-01 00:00:00.99"},
                                         {9'999, 0, "1970-01-01 00:00:00.00"},
                                         {-1, 0, "1969-12-31 23:59:59.99"},
                                         {T0 + 123'456, 3600, "2024-01-15 11:00:00.12"},
                                         {T0, -5 * 3600 - 1800, "2024-01-15 04:30:00.00"},
                                         {951'782'400'000'000, 0, "2000-02-29 00:00:00.00"}}) {
    EXPECT_EQ(ops::local_time_text(c.utc_us, c.offset_s), c.text) << c.utc_us;
  }
}

TEST(CsvExport, HeaderWritesEveryKeyInOrderWithPlainValueTexts) {
  ops::Metadata m = ops::Metadata::object();
  m["settings_str"] = "S0=1.5,hrthr=120,on=False";
  m["firmware_channel"] = "";
  m["ble_address"] = "C6:55:44:33:AB:CD";
  m["device_id"] = "abc";
  m["measurement_id"] = false;
  m["core_temp"] = 1;
  m["age"] = 30;
  m["weight"] = 70.0;
  m["height"] = 1.8;
  m["gender"] = nullptr;
  m["position"] = 2;
  m["permission_level"] = "A";
  m["firmware_version"] = "0.5.1";
  m["storage_format"] = 1;
  // The keys come out in a fixed order, not insertion order, with "sep=," first. settings_str is
  // written raw without its key, followed by an empty line. false becomes False, null becomes
  // None, and 70.0 keeps its decimal.
  EXPECT_EQ(ops::_csv_header(m),
            lines({"sep=,", "ble_address=C6:55:44:33:AB:CD", "device_id=abc", "measurement_id=False", "core_temp=1",
                   "age=30", "weight=70.0", "height=1.8", "gender=None", "position=2", "permission_level=A",
                   "firmware_version=0.5.1", "firmware_channel=", "S0=1.5,hrthr=120,on=False", ""}));
}

TEST(CsvExport, FileNameIsTheFirstRowsUtcTimeInMilliseconds) {
  ZoneGuard zone("Europe/Berlin");
  // 2018-03-05 08:15:30.250999 UTC.
  std::vector<qfa::BucketStreamElement> elements{bucket(1, 1'520'237'730'250'999, 1'000, {{1}})};
  auto table = ops::_format_buckets(elements);
  // The first row's UTC time is cut to milliseconds (.250999 gives .250), and the address loses
  // its colons. Preview files get _PREVIEW, and a trailing P on the address is kept as it is.
  EXPECT_EQ(ops::_timestamped_filename(table, "C4:3A:5B:12:AB:34", ops::SENSOR_PREVIEW),
            "2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW.csv");
  EXPECT_EQ(ops::_timestamped_filename(table, "C4:3A:5B:12:AB:34P", ops::SENSOR_LOGGING),
            "2018-03-05T08-15-30.250Z_C43A5B12AB34P.csv");
  ops::CsvTable empty;
  // An empty table has no first row to name the file by.
  EXPECT_THROW(ops::_timestamped_filename(empty, "C4:3A:5B:12:AB:34", ops::SENSOR_LOGGING), qfa::ValueError);
}

TEST(CsvExport, SaveWritesTheSameBytesAsTheTextAndReplacesAFile) {
  ZoneGuard zone("Europe/Berlin");
  // The process id keeps the directory apart from other test processes running at the same time.
  const auto dir = std::filesystem::temp_directory_path() / ("csv_export_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto file = dir / "sub" / "a.csv";
  // Enough rows to go through the writer's buffer several times.
  std::vector<std::vector<std::int16_t>> rows;
  for (int i = 0; i < 60'000; ++i)
    rows.push_back({static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i), 1, 2, 3, 4, 5});
  std::vector<qfa::BucketStreamElement> elements{bucket(1, T0, 400'000, rows)};
  auto table = ops::_format_buckets(elements);
  ops::format_df_logging_native_to_csv(table, 1);
  ops::Metadata m = ops::Metadata::object();
  m["settings_str"] = "x=1";
  std::filesystem::create_directories(file.parent_path());
  // The longer old content must be truncated, or its tail would remain after the new bytes.
  std::ofstream(file) << "an older, longer file that must be replaced entirely\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
  ops::save_data(table, file, m);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), ops::csv_text(table, m));
  // The metadata has no ble_address, so the header writes ble_address=None.
  EXPECT_EQ(bytes.str().rfind("sep=," + NL + "ble_address=None" + NL, 0), 0u);
  std::filesystem::remove_all(dir);
}

TEST(CsvExport, IntegritySummaryCountsGapsLongerThanTwiceTheInterval) {
  ZoneGuard zone("UTC");
  // The rows sit at T0 + 0, 0.4, 0.8, 1.2, 1.6, 10.0 and 10.4 s. Only the 1.6 to 10.0 s step is
  // longer than 2 × 0.4 s, so there is one gap.
  std::vector<qfa::BucketStreamElement> elements{bucket(3, T0 + 10'000'000, 400'000, {{1}, {2}}),
                                                 bucket(2, T0 + 800'000, 400'000, {{1}, {2}, {3}}),
                                                 bucket(1, T0, 400'000, {{1}, {2}})};
  auto table = ops::_format_buckets(elements);
  const auto s = ops::integrity_summary(table);
  EXPECT_EQ(s.samples, 7u);
  EXPECT_EQ(s.interval_us, 400'000);
  EXPECT_EQ(s.gaps, 1u);
  EXPECT_EQ(s.text(*table.zone), "7 samples, 2024-01-15 10:00:00.00 to 2024-01-15 10:00:10.40, 1 gaps > 0.8 s");
}

}  // namespace
