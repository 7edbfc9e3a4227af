// Files the Download tab's writer makes from a simulated sensor's storage
// (storage formats 0 and 1, logging and preview data) read back equal to
// the values written: every time stamp and every value of every column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "device_gui/ops/csv_export.hpp"
#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/recording_file.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/physiology.hpp"
#include "simulator/signal_storage.hpp"

namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

namespace {

// 20 minutes of recording of one simulated wearer, as the storage stream
// delivers it: one element per bucket of `endpoint`, newest first.
std::vector<qfa::BucketStreamElement> recorded_elements(int storage_format, int endpoint) {
  // START is in microseconds. The model idles 2 s before recording starts and stops 20 minutes
  // after START.
  constexpr std::int64_t START = 1'700'000'000'000'000;
  // Built once with the same argument, so every call, whatever the format or endpoint, simulates
  // the same wearer.
  static const sim::Physiology physiology(11);
  sim::StorageConfig config;
  config.storage_format = storage_format;
  sim::SignalStorageModel storage(config, physiology, START);
  storage.advance(START + 2'000'000, 0);
  storage.start();
  storage.advance(START + 20 * 60'000'000LL, 0);
  storage.stop();
  std::vector<qfa::BucketStreamElement> elements;
  for (const auto seq : storage.chain(endpoint)) {
    // A new parser for each bucket, so each payload is parsed on its own.
    qfa::TimeSeriesParser parser;
    qfa::BucketStreamElement element;
    element.sensor_id = sim::SignalStorageModel::endpoint_id(endpoint);
    element.seq = seq;
    // find's result is used without a check, so every seq that chain yields must be stored in the
    // model.
    element.data = parser.parse(storage.find(seq)->payload);
    elements.push_back(std::move(element));
  }
  return elements;
}

// Covers all four pairs of storage format 0 or 1 with logging or preview data. Each runs through
// the Download tab's shaping steps and is written as CSV text with metadata, then read back with
// parse_recording_text.
TEST(RecordingFileRoundTrip, DownloadFilesReadBackEqualToTheValuesWritten) {
  for (const int format : {0, 1}) {
    for (const bool preview : {false, true}) {
      SCOPED_TRACE("format " + std::to_string(format) + (preview ? " preview" : " logging"));
      // Preview data comes from the preview endpoint and is shaped by format_df_history; logging
      // data comes from the native endpoint and is shaped by format_df_logging_native_to_csv.
      auto table = ops::_format_buckets(recorded_elements(format, preview ? sim::SignalStorageModel::ENDPOINT_PREVIEW
                                                                          : sim::SignalStorageModel::ENDPOINT_NATIVE));
      if (preview) {
        ops::format_df_history(table, format);
      } else {
        ops::format_df_logging_native_to_csv(table, format);
      }
      ops::Metadata metadata = {{"ble_address", "C4:3A:5B:12:AB:34"}, {"device_id", "0123"},
                                {"measurement_id", "M-1"},           {"storage_format", format},
                                {"settings_str", preview ? ops::PREVIEW_SETTINGS_STR : "a=1"}};
      const auto file = ops::parse_recording_text(ops::csv_text(table, metadata),
                                                  preview ? "x_PREVIEW.csv" : "x.csv");
      EXPECT_EQ(file.kind, preview ? ops::RecordingKind::Preview : ops::RecordingKind::Logging);
      EXPECT_EQ(file.storage_format, format);
      EXPECT_EQ(*file.metadata_value("ble_address"), "C4:3A:5B:12:AB:34");
      // More than 10 rows keeps the comparisons below from passing on a nearly empty table.
      ASSERT_GT(table.rows(), 10u);
      ASSERT_EQ(file.rows(), table.rows());
      for (std::size_t i = 0; i < table.rows(); ++i) ASSERT_EQ(file.time_us[i], table.index.at(i)) << "row " << i;
      for (const auto& column : table.columns) {
        // The time text column is skipped; its instants are already checked through time_us.
        if (column.kind == ops::CsvColumn::Kind::RowTime) continue;
        const auto j = file.column_index(column.name);
        ASSERT_TRUE(j) << column.name;
        const auto& values = file.columns[*j];
        for (std::size_t i = 0; i < table.rows(); ++i) {
          if (column.kind == ops::CsvColumn::Kind::Empty) {
            ASSERT_TRUE(std::isnan(values[i])) << column.name << " row " << i;
          } else {
            // Exact equality: each written value, cast to double, must come back unchanged.
            ASSERT_EQ(values[i], static_cast<double>(column.values.at(i))) << column.name << " row " << i;
          }
        }
      }
      const auto report = ops::check_integrity(file);
      EXPECT_TRUE(report.gaps.empty());
      // On failure, the last report line is printed to show what was out of range.
      EXPECT_TRUE(report.out_of_range.empty()) << ops::report_lines(report).back();
    }
  }
}

}  // namespace
