/*
 * Tests that check_integrity, fed through parse_recording_text, reports a recording's sample
 * count, time span, median interval, gaps, duplicate and backward timestamps, out-of-range values
 * and dropped rows, and that report_lines, report_json and the time and duration helpers render
 * those figures. Most cases build a preview table with no metadata from Row values spaced at a
 * regular step, then change a few rows to create one fault. The last case rebuilds a full logging
 * file from simulated sensor storage, so a recording that was stopped and restarted is checked end
 * to end.
 */
#include "device_gui/ops/integrity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "device_gui/ops/recording_file.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/physiology.hpp"
#include "simulator/signal_storage.hpp"

namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

namespace {

// Microseconds since the epoch. The quarter-second fraction is what the ".25" and ".250000" in the
// expected texts check.
constexpr std::int64_t T0 = 1520237730250000;  // 2018-03-05 08:15:30.25 UTC

// A preview file (no metadata) of rows (time, skin mC, core mC, hr, heat flux).
struct Row {
  std::int64_t t;
  // The defaults sit inside every sensible range, so a row is out of range only where a test sets
  // it. The temperatures are in milli-degrees, as the header's [mC] units say.
  double skin = 33500, core = 37000, hr = 70, hf = 20;
};
std::string preview_text(const std::vector<Row>& rows) {
  // The header's offset is +0000, and each row's text time uses offset 0, so the text column
  // agrees with the timestamp column.
  std::string text = "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n";
  for (const auto& r : rows) {
    text += ops::file_time_text(r.t, 0) + "," + std::to_string(r.t) + "," + std::to_string(r.skin) + "," +
            std::to_string(r.core) + "," + std::to_string(r.hr) + "," + std::to_string(r.hf) + "\n";
  }
  return text;
}

// Evenly spaced rows starting at T0. For example, n = 3 with the default step gives T0, T0 +
// 400000 and T0 + 800000.
std::vector<Row> regular(std::size_t n, std::int64_t step_us = 400000) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({T0 + static_cast<std::int64_t>(i) * step_us});
  return rows;
}

ops::IntegrityReport report_of(const std::vector<Row>& rows) {
  // Runs the whole path from text to parse to check. The file name is only a label.
  return ops::check_integrity(ops::parse_recording_text(preview_text(rows), "p.csv"));
}

TEST(Integrity, CleanRecordingIsSoundWithItsTimesAndInterval) {
  const auto report = report_of(regular(100));
  // gtest builds the streamed message only when the expectation fails.
  EXPECT_TRUE(report.sound()) << report.problems().front();
  EXPECT_EQ(report.samples, 100u);
  EXPECT_EQ(report.first_us, T0);
  EXPECT_EQ(report.last_us, T0 + 99 * 400000);
  // Duration is last minus first: 99 steps of 0.4 s, which is 39.6 s.
  EXPECT_EQ(report.duration_us, 99 * 400000);
  EXPECT_EQ(report.median_interval_us, 400000);
  EXPECT_TRUE(report.gaps.empty());
  const auto lines = ops::report_lines(report);
  EXPECT_EQ(lines.back(), "Verdict: sound");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "First: 2018-03-05 08:15:30.25 (UTC+0000)"), lines.end());
}

TEST(Integrity, GapsLongerThanTwiceTheMedianAreReportedWithStartAndLength) {
  auto rows = regular(50);
  // 2.5 intervals late: a gap; 1.9 intervals: jitter, no gap.
  for (std::size_t i = 20; i < rows.size(); ++i) rows[i].t += 600000;
  for (std::size_t i = 40; i < rows.size(); ++i) rows[i].t += 360000;
  const auto report = report_of(rows);
  ASSERT_EQ(report.gaps.size(), 1u);
  // The gap starts at the last row before the silence (row 19), while row names the first row
  // after it (row 20).
  EXPECT_EQ(report.gaps[0].start_us, T0 + 19 * 400000);
  EXPECT_EQ(report.gaps[0].length_us, 1000000);
  EXPECT_EQ(report.gaps[0].row, 20u);
  EXPECT_FALSE(report.sound());
  EXPECT_EQ(report.problems(), std::vector<std::string>{"1 gap"});
}

TEST(Integrity, DuplicateAndBackwardTimesAreCountedApart) {
  auto rows = regular(30);
  // Row 10 repeats row 9, giving a zero interval. Row 20 falls 50 ms before row 19. Each is
  // counted in its own tally, and the median is unaffected because the other intervals are
  // regular.
  rows[10].t = rows[9].t;           // duplicate
  rows[20].t = rows[19].t - 50000;  // backward
  const auto report = report_of(rows);
  EXPECT_EQ(report.duplicate_count, 1u);
  EXPECT_EQ(report.backward_count, 1u);
  ASSERT_EQ(report.backward.size(), 1u);
  EXPECT_EQ(report.backward[0].row, 20u);
  EXPECT_EQ(report.median_interval_us, 400000);
  EXPECT_FALSE(report.sound());
}

TEST(Integrity, ValuesOutsideTheirSensibleRangeAreCountedPerSignal) {
  auto rows = regular(10);
  // Values in mC are compared and reported in °C: 50000 becomes 50.0 and 20000 becomes 20.0, and
  // these two give the core entry its count, min and max.
  rows[2].core = 50000;  // 50 °C
  rows[3].core = 20000;
  rows[4].skin = 5000;
  rows[5].hr = 0;  // no monitor: not out of range
  rows[6].hr = 300;
  const auto report = report_of(rows);
  // One entry per signal with any bad value, in the order core, skin, heart rate, as asserted
  // below. A heart rate of 0 adds nothing.
  ASSERT_EQ(report.out_of_range.size(), 3u);
  EXPECT_EQ(report.out_of_range[0].signal, ops::Signal::CoreTemperature);
  EXPECT_EQ(report.out_of_range[0].count, 2u);
  EXPECT_DOUBLE_EQ(report.out_of_range[0].min, 20.0);
  EXPECT_DOUBLE_EQ(report.out_of_range[0].max, 50.0);
  EXPECT_EQ(report.out_of_range[0].first_time_us, rows[2].t);
  EXPECT_EQ(report.out_of_range[1].signal, ops::Signal::SkinTemperature);
  EXPECT_EQ(report.out_of_range[2].signal, ops::Signal::HeartRate);
  EXPECT_EQ(report.out_of_range[2].count, 1u);
}

TEST(Integrity, EmptyTablesAndDroppedRowsAreNotSound) {
  // Metadata, a blank line and no table give has_table false and zero samples. The device still
  // comes from the ble_address line.
  const auto empty = ops::check_integrity(ops::parse_recording_text("sep=,\nble_address=AA\n\n", "e.csv"));
  EXPECT_EQ(empty.samples, 0u);
  EXPECT_FALSE(empty.has_table);
  EXPECT_EQ(empty.problems(), std::vector<std::string>{"no samples"});
  EXPECT_EQ(empty.device, "AA");

  const auto dropped = ops::check_integrity(ops::parse_recording_text(
      preview_text(regular(3)) + "2018-03-05 08:15:31.45,,1,2,3,4\n", "d.csv"));
  EXPECT_EQ(dropped.rows_dropped, 1u);
  EXPECT_FALSE(dropped.sound());
}

TEST(Integrity, JsonCarriesTheFiguresAndTheVerdict) {
  auto rows = regular(20);
  // Shifting the last ten rows by one hour makes the step from row 9 to row 10 3600 s plus the
  // regular 0.4 s, which is the 3600.4 checked below.
  for (std::size_t i = 10; i < rows.size(); ++i) rows[i].t += 3600000000LL;
  const auto json = ops::report_json(report_of(rows));
  EXPECT_EQ(json["samples"], 20);
  EXPECT_EQ(json["first"]["local"], "2018-03-05T08:15:30.250000+00:00");
  EXPECT_EQ(json["first"]["us"], T0);
  ASSERT_EQ(json["gaps"].size(), 1u);
  EXPECT_DOUBLE_EQ(json["gaps"][0]["length_s"].get<double>(), 3600.4);
  EXPECT_EQ(json["sound"], false);
}

TEST(Integrity, TextHelpers) {
  EXPECT_EQ(ops::duration_text(400000), "0.4 s");
  EXPECT_EQ(ops::duration_text(3723LL * 1000000), "01:02:03");
  EXPECT_EQ(ops::duration_text((2 * 86400 + 5) * 1000000LL), "2 d 00:00:05");
  // The offset of 3600 s moves the clock one hour ahead. The extra 9999 us does not turn .25 into
  // .26, so the fraction is cut to two digits, not rounded.
  EXPECT_EQ(ops::file_time_text(T0 + 9999, 3600), "2018-03-05 09:15:30.25");
  // One microsecond before the epoch shows .99 of the previous second, so negative times round
  // down rather than toward zero.
  EXPECT_EQ(ops::file_time_text(-1, 0), "1969-12-31 23:59:59.99");
}

// ------------------------------------------------ simulated recordings

// The logging data of a simulated sensor's storage (format 1), written the
// way the download writes it: oldest bucket first, the format-1 columns.
std::string logging_text_from_storage(const sim::SignalStorageModel& storage) {
  // The chain is reversed so that the oldest bucket comes first. Payloads that fail to parse are
  // skipped, not stopped on.
  auto chain = storage.chain(sim::SignalStorageModel::ENDPOINT_NATIVE);
  std::reverse(chain.begin(), chain.end());
  std::vector<qfa::TimeSeriesTable> tables;
  for (const auto seq : chain) {
    qfa::TimeSeriesParser parser;
    auto table = parser.parse(storage.find(seq)->payload);
    if (table) tables.push_back(std::move(*table));
  }
  const auto all = qfa::TimeSeriesTable::concat(tables);
  std::string text =
      "sep=,\nble_address=C4:3A:5B:12:AB:34\n\n"
      "time [UTC-OFS=+0000],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,battery_voltage [mV],"
      "cbt [mC]\n";
  for (std::size_t i = 0; i < all.rows(); ++i) {
    const auto t = all.index().at(i);
    const auto v = [&](std::size_t j) { return all.column(j).at(i); };
    // Columns 3 and 4 each pack two bytes. xy gives ax (high byte) and ay (low byte, read as
    // signed: 200 becomes -56). zb gives az (high byte) and the battery field, which is low byte *
    // 10 + 2500: 100 becomes 3500.
    const auto xy = static_cast<std::int32_t>(v(3));
    const auto zb = static_cast<std::int32_t>(v(4));
    const auto ay = xy & 255;
    // Maps a negative value to its unsigned 16-bit form, so -1 becomes 65535. It is used for the
    // status and cbt columns.
    const auto wrap = [](std::int64_t x) { return x < 0 ? x + 65536 : x; };
    char row[256];
    std::snprintf(row, sizeof row, "%s,%lld,%lld,%lld,%lld,%lld,%d,%d,%d,%d,%lld\n",
                  ops::file_time_text(t, 0).c_str(), static_cast<long long>(t), static_cast<long long>(v(0)),
                  static_cast<long long>(v(1) * 2 + 24536), static_cast<long long>(wrap(v(6))),
                  static_cast<long long>(v(2)), xy >> 8, ay > 127 ? ay - 256 : ay, zb >> 8, (zb & 255) * 10 + 2500,
                  static_cast<long long>(wrap(v(5))));
    text += row;
  }
  return text;
}

TEST(Integrity, SimulatedRecordingStoppedAndRestartedShowsTheGapOnly) {
  // START is in microseconds, and MINUTE is 60 s in microseconds.
  constexpr std::int64_t START = 1'700'000'000'000'000;
  constexpr std::int64_t MINUTE = 60'000'000;
  const sim::Physiology physiology(7);
  sim::StorageConfig config;
  config.storage_format = 1;
  sim::SignalStorageModel storage(config, physiology, START);
  // Advancing the storage before start() gives it a start time after START. Status 200 means the
  // start was accepted.
  storage.advance(START + 2'000'000, 0);
  ASSERT_EQ(storage.start().status, 200);
  storage.advance(START + 10 * MINUTE, 0);
  storage.stop();
  // The first session alone must be sound, sampled at the configured native interval, and long
  // enough (over 1000 samples) for the median to be meaningful.
  const auto clean = ops::check_integrity(ops::parse_recording_text(logging_text_from_storage(storage), "a.csv"));
  EXPECT_TRUE(clean.sound()) << (clean.problems().empty() ? "" : clean.problems().front());
  EXPECT_EQ(clean.median_interval_us, config.native_interval_us);
  EXPECT_GT(clean.samples, 1000u);

  const auto stopped_at = storage.chain(sim::SignalStorageModel::ENDPOINT_NATIVE).size();
  // Five idle minutes after the stop, then a second ten-minute session. The chain must have grown,
  // or the second file would show no restart.
  storage.advance(START + 15 * MINUTE, 0);
  ASSERT_EQ(storage.start().status, 200);
  storage.advance(START + 25 * MINUTE, 0);
  storage.stop();
  ASSERT_GT(storage.chain(sim::SignalStorageModel::ENDPOINT_NATIVE).size(), stopped_at);
  const auto file = ops::parse_recording_text(logging_text_from_storage(storage), "b.csv");
  const auto report = ops::check_integrity(file);
  ASSERT_EQ(report.gaps.size(), 1u) << ops::report_lines(report).back();
  // The later file still holds the first session, so the only gap opens at the first session's
  // last sample.
  EXPECT_EQ(report.gaps[0].start_us, clean.last_us);
  // Recording resumed five minutes after it stopped (to within one sample).
  EXPECT_NEAR(static_cast<double>(report.gaps[0].length_us), 5.0 * MINUTE, static_cast<double>(config.native_interval_us));
  EXPECT_TRUE(report.out_of_range.empty());
  EXPECT_EQ(report.backward_count, 0u);
  EXPECT_EQ(report.problems(), std::vector<std::string>{"1 gap"});
}

}  // namespace
