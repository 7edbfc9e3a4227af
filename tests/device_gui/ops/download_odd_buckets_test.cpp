// A download from a simulated sensor (emulated BLED112, the real BLE,
// transmission and REST stack) whose storage holds a bucket without a time
// stamp and a bucket with one column fewer in the middle of the recording.
// The saved file, read back with the project's own reader, must hold every
// timed row of the ordinary buckets as the sensor stores them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/recording_file.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/sensor_link.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

// Fixture shared by the test: one emulated dongle, a simulated sensor with data already recorded,
// mock upload servers, and a save folder under the temp directory.
struct OddBucketRoom : ::testing::Test {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world{[] {
    sim::LinkModel link;
    link.time_scale = 0.1;
    return link;
  }()};
  std::shared_ptr<qfa::BleBlueGigaClient> central;
  std::unique_ptr<sim::SimulatedSensor> sensor;
  sim::MockServers servers;
  std::filesystem::path dir;
  ops::DownloadSettings settings;
  ops::CancelFlag cancel{false};
  velmora::test::PostedLines out;

  void SetUp() override {
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    servers.start();
    // The process id keeps the folder apart from other runs; removing it first means files left by
    // an earlier run with the same id cannot affect this one.
    dir = std::filesystem::temp_directory_path() / ("download_odd_buckets_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    settings.folder = dir / "out";
    // A short retry wait keeps any reconnect quick.
    settings.retry_wait_s = 0.01;
    settings.progress_interval_s = 0.0;
    settings.upload_url = servers.upload_url();
    settings.device.connect_timeout = 2.0;
    settings.device.connect_retries = 1;
    settings.device.transmission_serial_settings =
        std::make_shared<const qfa::TransmissionSettings>(velmora::test::quick_transmission());

    sim::SensorConfig config;
    config.seed = 11;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 512;
    storage.preview_samples_per_bucket = 3;  // a preview bucket every 3 native ones
    config.storage = storage;
    // The sensor starts logging so storage fills while the manual clock advances six minutes.
    config.initial_status = sim::DeviceStatus::LOGGING;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    clock->advance(6min);
    // Switching to DOWNLOAD_READY through the sensor's own REST handler makes the logging download
    // allowed; a failed switch stops SetUp.
    auto answer = model().handle(sim::Method::PUT, "/info/settings",
                                 {{"s", static_cast<int>(sim::DeviceStatus::DOWNLOAD_READY)}});
    ASSERT_EQ(answer.status, 200) << answer.message;
  }
  void TearDown() override {
    central->close();
    sensor.reset();
    std::filesystem::remove_all(dir);
  }

  // The model behind the simulated sensor, used for its name, address, status and storage.
  sim::SensorModel& model() { return *sensor->model(); }

  // Runs one download of `sensor_id`: `open` builds a fresh channel to the sensor through the
  // shared dongle client and `restart` reopens that client, so retries after a lost link reuse the
  // same dongle.
  ops::DeviceDownloadResult download(const char* sensor_id) {
    ops::DownloadLink link;
    link.open = [this] { return ops::device_channel_for_address(*central, model().address_text(), settings.device); };
    link.restart = [this] { central->reopen(); };
    return ops::download_device_data(link, {model().name(), model().address_text(), {}}, sensor_id, settings,
                                     out.notify(), cancel);
  }
};

// Both signals are downloaded in turn from the same storage, preview before logging, each with its
// own two faulty buckets.
TEST_F(OddBucketRoom, TimelessAndReshapedBucketsInTheMiddleCostOnlyTheirOwnRows) {
  struct Signal {
    const char* sensor;
    int endpoint;
    const char* hr_column;
    int columns;                // of an ordinary bucket
    const char* timeless_rows;  // how the file holds them
  };
  // The preview first: the logging download ends the sensor's "Download ready".
  for (const auto& s : {Signal{ops::SENSOR_PREVIEW, sim::SignalStorageModel::ENDPOINT_PREVIEW, "hr [bpm]", 5, "left out"},
                        Signal{ops::SENSOR_LOGGING, sim::SignalStorageModel::ENDPOINT_NATIVE, "hr", 7,
                               "written with an empty time"}}) {
    SCOPED_TRACE(s.sensor);
    // The ordinary buckets' rows, oldest first, as the sensor stores them.
    std::vector<std::int64_t> times;
    std::vector<double> hr;
    // Row counts of the two faulty buckets, used to build the expected summary line.
    int timeless_rows = 0;
    int reshaped_rows = 0;
    // Faults are injected before the expected rows are collected, so the expectation reads the
    // same damaged storage the download will read.
    model().with_storage([&](sim::SignalStorageModel& storage) {
      auto chain = storage.chain(s.endpoint);
      // At least ten buckets make the indices size/2 and size/3 differ and fall inside the chain;
      // with 12 buckets they are 6 and 4.
      ASSERT_GE(chain.size(), 10u);
      const auto timeless = chain[chain.size() / 2];
      const auto reshaped = chain[chain.size() / 3];
      storage.inject_fault(timeless, sim::BucketFault::Timeless);
      storage.inject_fault(reshaped, sim::BucketFault::Reshaped);
      // The chain is reversed only after both faulty sequence numbers are picked, so the picks
      // refer to its original order.
      std::reverse(chain.begin(), chain.end());
      for (auto seq : chain) {
        const auto series = velmora::testing::read_timeseries(storage.find(seq)->payload);
        ASSERT_TRUE(series);
        if (seq == timeless) {
          // A bucket without a time stamp reads back with a negative start time.
          EXPECT_LT(series->t0_us, 0);
          timeless_rows = series->rows;
          continue;
        }
        if (seq == reshaped) {
          EXPECT_EQ(series->channels, s.columns - 1);
          reshaped_rows = series->rows;
          continue;
        }
        EXPECT_EQ(series->channels, s.columns);
        for (int i = 0; i < series->rows; ++i) {
          times.push_back(series->index.at(static_cast<std::size_t>(i)));
          // Column 2 of each ordinary bucket is kept as the expected content of the file's hr
          // column.
          hr.push_back(static_cast<double>(series->at(i, 2)));
        }
      }
    });

    // Cleared so `out.has` sees only this download's lines.
    out.lines.clear();
    const auto result = download(s.sensor);
    ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
    EXPECT_TRUE(out.has(std::to_string(timeless_rows) + " row(s) without a time stamp " + s.timeless_rows + "; " +
                        std::to_string(reshaped_rows) + " row(s) with other columns left out."))
        << ::testing::PrintToString(out.lines);

    const auto file = ops::read_recording_file(result.file->string());
    EXPECT_EQ(file.storage_format, 1);
    // Only rows of ordinary buckets carry times, so the time column must match them exactly, in
    // the same oldest-first order.
    EXPECT_EQ(file.time_us, times);
    const auto column = file.column_index(s.hr_column);
    ASSERT_TRUE(column);
    EXPECT_EQ(file.columns[*column], hr);
    // Only the logging file writes timeless rows, with an empty time; the preview file leaves them
    // out, so its count must be zero.
    const bool written = std::string(s.sensor) == ops::SENSOR_LOGGING;
    EXPECT_EQ(file.rows_without_time, written ? static_cast<std::size_t>(timeless_rows) : 0u);
    if (written) {
      // The logging download also reports the reshaped rows as kept on the device.
      EXPECT_TRUE(out.has(std::to_string(reshaped_rows) + " " + std::string(ops::KEPT_ON_DEVICE_TEXT)))
          << ::testing::PrintToString(out.lines);
    }
  }
  // The re-shaped bucket's rows are in no file: READY would erase them.
  EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);
}

}  // namespace
