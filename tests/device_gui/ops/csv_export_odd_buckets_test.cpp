// Buckets that do not fit the rest of a recording: without a time stamp, with
// another column count or another column type. Each must cost only its own
// rows (written without time, or left out), be counted on the row line, and
// leave a file the project's own reader takes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/csv_export.hpp"
#include "device_gui/ops/recording_file.hpp"
#include "firmware_api/core/errors.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;

const std::string NL(ops::LINE_END);

struct UtcZone : velmora::test::ScopedEnv {
  UtcZone() : ScopedEnv{{"TZ", "UTC"}} {}
};

// 2024-01-15 10:00:00 UTC.
constexpr std::int64_t T0 = 1'705'312'800'000'000;
constexpr std::int64_t DT = 400'000;
constexpr std::int64_t NO_TIME = -1;

// One bucket of `rows` rows and `columns` columns of `T` (value = 10 * row +
// column + base); t0 < 0 gives the parser's row-number index.
template <typename T = std::int16_t>
qfa::BucketStreamElement bucket(std::int64_t seq, std::int64_t t0, std::size_t rows, std::size_t columns = 7,
                                int base = 0) {
  std::vector<qfa::Column> cs;
  for (std::size_t j = 0; j < columns; ++j) {
    std::vector<T> values;
    for (std::size_t i = 0; i < rows; ++i) values.push_back(static_cast<T>(base + 10 * static_cast<int>(i) + static_cast<int>(j)));
    cs.emplace_back(std::move(values));
  }
  qfa::BucketStreamElement e;
  e.sensor_id = "cbta:d";
  e.seq = seq;
  e.data = qfa::TimeSeriesTable(t0 < 0 ? qfa::TimeIndex::row_numbers(rows) : qfa::TimeIndex::range(t0, DT, rows),
                                std::move(cs));
  return e;
}

std::vector<std::int64_t> times(const ops::CsvTable& table) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < table.rows(); ++i) out.push_back(table.index.at(i));
  return out;
}

TEST(CsvOddBuckets, TimelessRowsKeepTheirValuesAndPlaceWithAnEmptyTime) {
  UtcZone zone;
  // Newest first, as delivered; the oldest bucket has no time, so the label
  // and the name come from the first timed row.
  std::vector<qfa::BucketStreamElement> elements{bucket(9, T0 + 2 * DT, 1, 9, 200), bucket(7, NO_TIME, 1, 9, 100),
                                                 bucket(5, T0, 2, 9), bucket(2, NO_TIME, 1, 9, 300)};
  auto table = ops::_format_buckets(elements);
  ops::format_df_logging_native_to_csv(table, 0);
  const auto text = ops::csv_text(table, std::nullopt);
  EXPECT_EQ(text, "time [UTC-OFS=+0000],timestamp [us],hf_a0 [counts],temp_a0 [mC],hf_a1 [counts],temp_a1 [mC],ax,"
                  "ay,az,battery_voltage [mV],cbt [mC]" + NL +
                  ",,300,301,302,303,304,305,306,307,308" + NL +
                  "2024-01-15 10:00:00.00,1705312800000000,0,1,2,3,4,5,6,7,8" + NL +
                  "2024-01-15 10:00:00.40,1705312800400000,10,11,12,13,14,15,16,17,18" + NL +
                  ",,100,101,102,103,104,105,106,107,108" + NL +
                  "2024-01-15 10:00:00.80,1705312800800000,200,201,202,203,204,205,206,207,208" + NL);
  EXPECT_EQ(ops::_timestamped_filename(table, "C4:3A:5B:12:AB:34", ops::SENSOR_LOGGING),
            "2024-01-15T10-00-00.000Z_C43A5B12AB34.csv");
  EXPECT_EQ(ops::odd_rows_text(table), "2 row(s) without a time stamp written with an empty time.");

  // The summary counts timed samples; the time the timeless bucket took
  // between them is a gap.
  const auto summary = ops::integrity_summary(table);
  EXPECT_EQ(summary.samples, 3u);
  EXPECT_EQ(summary.first_us, T0);
  EXPECT_EQ(summary.last_us, T0 + 2 * DT);
  EXPECT_EQ(summary.gaps, 0u);

  // The project's reader takes the file: timed rows, the others counted.
  const auto file = ops::parse_recording_text(text);
  EXPECT_EQ(file.time_us, (std::vector<std::int64_t>{T0, T0 + DT, T0 + 2 * DT}));
  EXPECT_EQ(file.rows_without_time, 2u);
  EXPECT_EQ(file.storage_format, 0);
}

TEST(CsvOddBuckets, OddBucketsAreCountedAndNeverFailTheFile) {
  UtcZone zone;
  using E = std::vector<qfa::BucketStreamElement>;
  struct Case {
    const char* name;
    E elements;
    bool preview;
    std::vector<std::int64_t> times;  // of the rows in the file, NO_TIME for a row without
    std::optional<std::string> note;
  };
  // An integer index array (indexed layout) holds no time either.
  auto numbered = bucket(4, T0, 2);
  numbered.data = qfa::TimeSeriesTable(qfa::TimeIndex::array(qfa::Column(std::vector<std::int32_t>{0, 1})),
                                       std::vector<qfa::Column>(numbered.data->columns()));
  const std::vector<Case> cases{
      {"one column fewer in the middle",
       E{bucket(3, T0 + 3 * DT, 1), bucket(2, T0 + 2 * DT, 1, 6), bucket(1, T0, 2)},
       false,
       {T0, T0 + DT, T0 + 3 * DT},
       "1 row(s) with other columns left out."},
      {"32-bit columns in the middle",
       E{bucket(3, T0 + 3 * DT, 1), bucket<std::int32_t>(2, T0 + 2 * DT, 1), bucket(1, T0, 2)},
       false,
       {T0, T0 + DT, T0 + 3 * DT},
       "1 row(s) with other columns left out."},
      {"the oldest buckets odd, most rows ordinary",
       E{bucket(3, T0 + 2 * DT, 3), bucket(2, T0 + DT, 1, 6), bucket(1, T0, 1, 6)},
       false,
       {T0 + 2 * DT, T0 + 3 * DT, T0 + 4 * DT},
       "2 row(s) with other columns left out."},
      {"a tie goes to the newer columns",
       E{bucket(2, T0 + DT, 1, 6), bucket(1, T0, 1)},
       false,
       {T0 + DT},
       "1 row(s) with other columns left out."},
      {"a timeless bucket of other columns",
       E{bucket(2, NO_TIME, 1, 6), bucket(1, T0, 1)},
       false,
       {T0},
       "1 row(s) with other columns left out."},
      {"no row has a time: no rows to name a file by",
       E{bucket(2, NO_TIME, 2), bucket(1, NO_TIME, 1)},
       false,
       {},
       "3 row(s) without a time stamp left out."},
      {"an index of plain numbers",
       E{bucket(5, T0 + 2 * DT, 1), numbered, bucket(1, T0, 1)},
       false,
       {T0, NO_TIME, NO_TIME, T0 + 2 * DT},
       "2 row(s) without a time stamp written with an empty time."},
      {"a preview leaves timeless rows out",
       E{bucket(3, T0 + 2 * DT, 1, 5), bucket(2, NO_TIME, 2, 5), bucket(1, T0, 1, 5)},
       true,
       {T0, T0 + 2 * DT},
       "2 row(s) without a time stamp left out."},
      {"ordinary buckets: no note",
       E{bucket(2, T0 + DT, 1), bucket(1, T0, 1)},
       false,
       {T0, T0 + DT},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::CsvTable table;
    ASSERT_NO_THROW(table = ops::_format_buckets(c.elements));
    if (c.preview) {
      ops::format_df_history(table, 1);
    } else {
      ops::format_df_logging_native_to_csv(table, 1);
    }
    auto expected = c.times;
    for (auto& t : expected)
      if (t == NO_TIME) t = qfa::NAT;
    EXPECT_EQ(times(table), expected);
    EXPECT_EQ(ops::odd_rows_text(table), c.note);
    // The file keeps the ordinary column layout whatever was left out.
    if (!c.preview) {
      EXPECT_EQ(table.columns.size(), ops::COLUMN_NAMES().at(1).csv.size());
    }
  }
}

}  // namespace
