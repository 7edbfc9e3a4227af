// How a run over several sensors ends: the closing line says when a sensor
// failed or the run was cancelled, and a run that fails as a whole ends only
// once no sensor is being worked on any more. Against emulated dongles (the
// real BLE work pool) and a simulated sensor.
#include "device_gui/ops/device_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/utility_action.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

TEST(RunResultText, TheSystemsTextOnlyWhenEverySensorSucceeded) {
  const ops::RunTexts download{"Download finished", "Download finished", "Download cancelled"};
  const ops::RunTexts update{"Update complete", "Update finished", "Update cancelled", "not updated"};
  const ops::RunTexts status{"Status setting finished", "Status setting finished", {}};
  struct Case {
    ops::RunTexts texts;
    ops::RunTally tally;
    std::string text;
  };
  const std::vector<Case> cases{
      {download, {2, {}, false}, "Download finished"},
      {download, {2, {"A"}, false}, "Download finished: 1 of 2 devices failed"},
      {download, {1, {"A"}, false}, "Download finished: 1 of 1 device failed"},
      {download, {2, {}, true}, "Download cancelled"},
      {download, {3, {"A"}, true}, "Download cancelled: 1 of 3 devices failed"},
      {update, {3, {"A", "B"}, false}, "Update finished: 2 of 3 devices not updated"},
      {update, {3, {}, false}, "Update complete"},
      // a run that cannot be cancelled says nothing of it
      {status, {2, {}, true}, "Status setting finished"},
      {status, {2, {"B"}, false}, "Status setting finished: 1 of 2 devices failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::run_result_text(c.texts, c.tally), c.text);
}

// Two emulated dongles, a sensor on the air and an address no sensor has.
struct TwoDongleRoom : ::testing::Test {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world{[] {
    sim::LinkModel link;
    link.time_scale = 0.1;
    return link;
  }()};
  std::unique_ptr<sim::SimulatedSensor> sensor;
  std::shared_ptr<ops::NimbaDevice> present;
  std::shared_ptr<ops::NimbaDevice> absent;
  qfa::DeviceSettings device_settings;

  void SetUp() override {
    world.add_dongle();
    world.add_dongle();
    sim::SensorConfig config;
    config.initial_status = sim::DeviceStatus::LOGGING;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 1024;
    storage.preview_samples_per_bucket = 6;
    config.storage = storage;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    clock->advance(10min);
    // Device objects as the scan list holds them; the pool borrows the dongles.
    auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    present = ops::as_nimba(central->device_from_address(sensor->model()->address_text()));
    absent = ops::as_nimba(central->device_from_address("C6:00:00:00:0A:0B"));
    central->close();
    device_settings.connect_timeout = 0.5;
    device_settings.connect_retries = 0;
    device_settings.transmission_serial_settings =
        std::make_shared<const qfa::TransmissionSettings>(velmora::test::quick_transmission());
  }
};

// A sensor that cannot be reached fails its download; the run says so and
// names it. A cancelled run says it was cancelled.
TEST_F(TwoDongleRoom, TheDownloadJobSaysWhichSensorsFailedAndWhenItWasCancelled) {
  const auto dir = std::filesystem::temp_directory_path() / ("run_outcome_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto settings = ops::DownloadSettings{};
  settings.folder = dir;
  settings.device = device_settings;
  settings.attempts = 1;
  settings.retry_wait_s = 0.01;
  ops::BleWorkExecutor pool([this] { return world.ports(); });
  velmora::test::PostedLines out;
  const auto job = ops::run_download_job(out.notify(), {present, absent}, pool, settings, true,
                                         std::make_shared<const ops::CancelFlag>(false));
  EXPECT_EQ(job.files.size(), 1u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(job.text, "Download Preview finished: 1 of 2 devices failed");
  EXPECT_EQ(job.failed, std::vector<std::string>{absent->address()});

  const auto cancelled = ops::run_download_job({}, {present}, pool, settings, false,
                                               std::make_shared<const ops::CancelFlag>(true));
  EXPECT_EQ(cancelled.text, "Download cancelled");
  EXPECT_TRUE(cancelled.failed.empty());
  std::filesystem::remove_all(dir);
}

// The first sensor's call fails outside its own error handling (its
// progress cannot be delivered) while the second sensor is still being
// worked on: the job fails only after the second sensor's sequence has
// ended, so the window is not given back while a sensor is still busy.
TEST_F(TwoDongleRoom, AFailedRunEndsOnlyWhenEverySensorsSequenceHasEnded) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_failed = false;
  bool second_done = false;
  const ops::Notify notify = [&](qfa::ProgressUpdate update) {
    const qfa::DeviceRef* device = nullptr;
    if (const auto* m = std::get_if<qfa::DeviceMessage>(&update)) device = &m->device;
    if (const auto* f = std::get_if<qfa::DeviceFailure>(&update)) device = &f->device;
    if (!device) return;
    std::unique_lock lock(mutex);
    if (device->address == present->address()) {
      first_failed = true;
      changed.notify_all();
      throw qfa::RuntimeError("progress cannot be delivered");
    }
    if (std::holds_alternative<qfa::DeviceMessage>(update)) {
      // The second sensor connects only once the first has failed.
      changed.wait(lock, [&] { return first_failed; });
    } else {
      second_done = true;  // its failure to connect: the last it posts
    }
  };
  ops::BleWorkExecutor pool([this] { return world.ports(); });
  ASSERT_EQ(pool.worker_count(), 2u);
  const ops::DeviceSequence sequence = [](qfa::JsonRestClient&, const qfa::DeviceRef&, const ops::Notify&) {};
  EXPECT_THROW(ops::run_utility_job(notify, {present, absent}, pool, device_settings, sequence, "Done", "job"),
               qfa::RuntimeError);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(second_done);
}

// A run stopped before its devices' turn (the window went) touches none of
// them, and its closing line does not read as if all were done.
TEST_F(TwoDongleRoom, AStoppedUtilityRunSaysItStoppedAndTouchesNoDevice) {
  ops::BleWorkExecutor pool([this] { return world.ports(); });
  std::atomic<int> sequences{0};
  const ops::DeviceSequence sequence = [&](qfa::JsonRestClient&, const qfa::DeviceRef&, const ops::Notify&) {
    ++sequences;
  };
  const auto report = ops::run_utility_job({}, {present, present}, pool, device_settings, sequence, "Done", "job",
                                           [] { return true; });
  EXPECT_EQ(report.text, ops::STOPPED_BEFORE_EVERY_DEVICE);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(sequences.load(), 0);
}

}  // namespace
