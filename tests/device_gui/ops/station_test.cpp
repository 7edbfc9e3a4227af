// The station over emulated dongles and simulated sensors: the back-off
// schedule, and one pass (`once`) per state asked for afterwards, which
// leaves the sensor in that state with one file, one upload and one ledger
// row, and a second pass that finds nothing to do again.
#include "device_gui/ops/station.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "device_gui/ops/csv_export.hpp"
#include "device_gui/ops/download_journal.hpp"
#include "device_gui/ops/ledger.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ops = device_gui::ops;
namespace sim = velmora::sim;

// No failures means no wait. Otherwise the wait is first_s doubled once per failure after the
// first, capped at max_s. For example, 5 failures give 60*16 = 960, and 6 give 60*32 = 1920,
// capped to 1800. 1000 failures must still give the cap. With first 0.05, 4 failures give 0.05*8 =
// 0.4.
TEST(StationBackoff, DoublesFromTheFirstWaitUpToTheLongest) {
  struct Case {
    int failures;
    double first_s;
    double max_s;
    double wait_s;
  };
  const Case cases[] = {
      {0, 60, 1800, 0},      {1, 60, 1800, 60},      {2, 60, 1800, 120},  {3, 60, 1800, 240},
      {5, 60, 1800, 960},    {6, 60, 1800, 1800},    {7, 60, 1800, 1800}, {1000, 60, 1800, 1800},
      {1, 0.05, 0.4, 0.05},  {4, 0.05, 0.4, 0.4},    {3, 0.05, 0.4, 0.2},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ops::backoff_s(c.failures, c.first_s, c.max_s), c.wait_s)
        << c.failures << " failures, first " << c.first_s << ", max " << c.max_s;
  }
}

// One dongle and one sensor with 0.05 hours recorded, waiting for its download. The folder name
// holds the process id and the test name, so separate runs and tests do not share files.
struct StationPass : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<sim::Simulation> simulation;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("station_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run under the same name are removed before use.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "out");
    sim::SimulationOptions options;
    options.dongles = 1;
    sim::SensorSetup setup;
    setup.status = sim::DeviceStatus::DOWNLOAD_READY;
    setup.recorded_hours = 0.05;
    options.sensors.push_back(setup);
    simulation = std::make_unique<sim::Simulation>(options);
  }
  void TearDown() override {
    simulation.reset();
    std::filesystem::remove_all(dir);
  }

  // once makes run_station return after a single pass. The short retry wait keeps the test fast.
  // Uploads go to the simulated server, and the journal, the pending-upload list and the ledger
  // all live under `dir`.
  ops::StationSettings settings(ops::AfterDownload after) {
    ops::StationSettings s;
    s.download.folder = dir / "out";
    s.download.after = after;
    s.download.retry_wait_s = 0.05;
    s.download.upload_url = simulation->servers().upload_url();
    s.download.journal_dir = dir / "journal";
    s.download.pending_uploads = dir / "pending_uploads.txt";
    s.once = true;
    s.scan_s = 1.0;
    s.ledger_file = dir / "station.db";
    return s;
  }

  // Runs one pass on this thread. Events are collected under a mutex, since the callback may run
  // on the executor's threads. A pass must end with no failures and without being stopped.
  std::vector<ops::StationEvent> pass(const ops::StationSettings& s) {
    std::mutex mutex;
    std::vector<ops::StationEvent> events;
    const auto ports = simulation->world().ports();
    // The executor's factory returns a copy of the simulated ports captured here.
    ops::BleWorkExecutor pool([ports] { return ports; });
    ops::CancelFlag stop{false};
    const auto summary = ops::run_station(
        pool, s,
        [&](const ops::StationEvent& e) {
          std::lock_guard lock(mutex);
          events.push_back(e);
        },
        stop);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_FALSE(summary.stopped);
    return events;
  }

  std::size_t count(const std::vector<ops::StationEvent>& events, ops::StationEventKind kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
  }
};

TEST_F(StationPass, LeavesTheSensorInTheStateAskedForWithOneFileAndUploadOnce) {
  struct Case {
    ops::AfterDownload after;
    sim::DeviceStatus state;
    std::string state_event;  // the StateSet event's text; empty: none
  };
  // AfterDownload::None leaves the sensor in DOWNLOADING and sends no StateSet event.
  const Case cases[] = {
      {ops::AfterDownload::Ready, sim::DeviceStatus::READY, "ready"},
      {ops::AfterDownload::Logging, sim::DeviceStatus::LOGGING, "logging"},
      {ops::AfterDownload::None, sim::DeviceStatus::DOWNLOADING, ""},
  };
  auto sensor = simulation->sensors().at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_event.empty() ? "none" : c.state_event);
    // Back to data waiting for its download (a fresh recording).
    simulation->servers().clear_uploads();
    // The output files, the ledger database and its two side files are removed, so each case
    // starts with no file and no ledger rows.
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::remove(dir / "station.db");
    std::filesystem::remove(dir / "station.db-wal");
    std::filesystem::remove(dir / "station.db-shm");
    // The sensor is stepped through READY and then LOGGING, skipping a step it is already in, so
    // it can record again. It is then set to DOWNLOAD_READY.
    for (const auto step : {sim::DeviceStatus::READY, sim::DeviceStatus::LOGGING}) {
      if (sensor->status() == step) continue;
      sensor->handle(sim::Method::PUT, "/info/settings", sim::Json{{"s", static_cast<int>(step)}});
    }
    simulation->record(0, 0.05);
    ASSERT_TRUE(sensor->handle(sim::Method::PUT, "/info/settings",
                               sim::Json{{"s", static_cast<int>(sim::DeviceStatus::DOWNLOAD_READY)}})
                    .is_ok());

    const auto s = settings(c.after);
    const auto events = pass(s);
    EXPECT_EQ(sensor->status(), c.state);
    EXPECT_EQ(count(events, ops::StationEventKind::Arrived), 1u);
    EXPECT_EQ(count(events, ops::StationEventKind::Saved), 1u);
    EXPECT_EQ(count(events, ops::StationEventKind::Uploaded), 1u);
    const auto state_set = std::find_if(events.begin(), events.end(),
                                        [](const auto& e) { return e.kind == ops::StationEventKind::StateSet; });
    if (c.state_event.empty()) {
      EXPECT_EQ(state_set, events.end());
    } else {
      ASSERT_NE(state_set, events.end());
      EXPECT_EQ(state_set->text, c.state_event);
    }
    EXPECT_EQ(simulation->servers().uploads().size(), 1u);
    {
      // The ledger is opened in its own scope, so it is closed before the second pass uses the
      // same file.
      ops::Ledger ledger(*s.ledger_file);
      const auto downloads = ledger.downloads();
      ASSERT_EQ(downloads.size(), 1u);
      EXPECT_EQ(downloads[0].outcome, "saved");
      EXPECT_GT(downloads[0].buckets, 0);
      EXPECT_GT(downloads[0].rows, 0);
      ASSERT_TRUE(ledger.upload(downloads[0].file));
      EXPECT_EQ(ledger.upload(downloads[0].file)->outcome, "sent");
      ASSERT_TRUE(ledger.sensor(sensor->address_text()));
    }

    // A second pass finds nothing of its own: no second file, upload or row
    // (also for a sensor left in Downloading).
    const auto again = pass(s);
    EXPECT_EQ(count(again, ops::StationEventKind::Saved), 0u);
    EXPECT_EQ(sensor->status(), c.state);
    EXPECT_EQ(simulation->servers().uploads().size(), 1u);
    std::size_t files = 0;
    // Names starting with "." are skipped, so only saved data files are counted.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out"))
      if (!entry.path().filename().string().starts_with(".")) ++files;
    EXPECT_EQ(files, 1u);
    // A sensor left in DOWNLOADING gets a second ledger row on the second pass, though no second
    // file or upload. The other states keep one row.
    EXPECT_EQ(ops::Ledger(*s.ledger_file).downloads().size(), c.state == sim::DeviceStatus::DOWNLOADING ? 2u : 1u);
  }
}

}  // namespace

namespace {

// A sensor whose every link breaks fails each time; the station tries it
// again after its back-off while it stays in reach. Two healthy sensors are
// brought in one after the other once it has failed: a free dongle takes a
// queued sensor before it scans again, so by the time the second of them is
// saved a due retry has started. With a long back-off none has; with a
// short one it has.
TEST(StationRetry, AFailedSensorWaitsForItsBackoffWhileInReach) {
  struct Case {
    const char* name;
    double backoff_s;
    bool retried;
  };
  const Case cases[] = {{"long back-off", 3600.0, false}, {"short back-off", 0.05, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name includes the case's flag, so the two cases use different folders.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("station_retry_test_" + std::to_string(::getpid()) + "_" + std::to_string(c.retried));
    std::filesystem::remove_all(dir);
    sim::SimulationOptions options;
    options.dongles = 1;
    for (int i = 0; i < 3; ++i) {
      sim::SensorSetup setup;
      setup.status = sim::DeviceStatus::DOWNLOAD_READY;
      setup.recorded_hours = 0.02;
      // Only the first sensor breaks its link after 400 bytes, so every download of it fails.
      if (i == 0) setup.faults.link_loss_after_bytes = 400;
      options.sensors.push_back(setup);
    }
    sim::Simulation simulation(options);
    // The address bytes are reversed into the order that set_reach takes.
    auto radio = [&](std::size_t i) {
      const auto bytes = simulation.sensors()[i]->address();
      return sim::BdAddr{bytes[5], bytes[4], bytes[3], bytes[2], bytes[1], bytes[0]};
    };
    // Sensors 1 and 2 start out of reach, so at first the failing sensor is the only one the
    // dongle sees.
    simulation.world().set_reach(0, radio(1), {false, -60});
    simulation.world().set_reach(0, radio(2), {false, -60});
    const auto failing = simulation.sensors()[0]->address_text();

    ops::StationSettings s;
    s.download.folder = dir / "out";
    // With one attempt, a single link loss ends the download as Failed.
    s.download.attempts = 1;
    s.download.retry_wait_s = 0.05;
    s.download.journal_dir = dir / "journal";
    s.scan_s = 1.0;
    // Setting the first and the longest back-off to the same value makes every wait exactly
    // backoff_s.
    s.backoff_first_s = c.backoff_s;
    s.backoff_max_s = c.backoff_s;
    std::mutex mutex;
    std::condition_variable changed;
    int started_failing = 0;
    int failed = 0;
    std::set<std::string> saved;
    ops::CancelFlag stop{false};
    const auto ports = simulation.world().ports();
    ops::BleWorkExecutor pool([ports] { return ports; });
    // once is not set, so the station keeps running until `stop`; it runs on its own thread while
    // the test changes reach.
    std::thread station([&] {
      ops::run_station(
          pool, s,
          [&](const ops::StationEvent& e) {
            std::lock_guard lock(mutex);
            // Starts and failures are counted only for the failing sensor; saves are recorded for
            // every address.
            if (e.address == failing && e.kind == ops::StationEventKind::Started) ++started_failing;
            if (e.address == failing && e.kind == ops::StationEventKind::Failed) ++failed;
            if (e.kind == ops::StationEventKind::Saved) saved.insert(e.address);
            changed.notify_all();
          },
          stop);
    });
    // Waits up to 60 seconds for the condition, holding the mutex that the callback takes. It
    // returns false on timeout, which the EXPECT reports.
    auto wait_for = [&](const std::function<bool()>& done) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60), done);
    };
    EXPECT_TRUE(wait_for([&] { return failed >= 1; }));
    for (std::size_t i : {1u, 2u}) {
      simulation.world().set_reach(0, radio(i), {true, -60});
      const auto address = simulation.sensors()[i]->address_text();
      EXPECT_TRUE(wait_for([&] { return saved.count(address) == 1; })) << address;
    }
    {
      std::lock_guard lock(mutex);
      // More than one start of the failing sensor means a retry began before the second healthy
      // sensor was saved.
      EXPECT_EQ(started_failing > 1, c.retried) << started_failing << " starts";
    }
    // The thread is stopped and joined before the loop's locals go out of scope, because its
    // lambdas refer to them.
    stop = true;
    station.join();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

namespace {

// A sensor carried out of reach in the middle of its download fails; when
// it is back, the station goes on from what the journal kept, and the file
// holds every stored row once.
TEST(StationReach, ASensorCutOffMidDownloadGoesOnFromItsJournalWhenBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("station_reach_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  sim::SimulationOptions options;
  options.dongles = 1;
  sim::SensorSetup setup;
  setup.status = sim::DeviceStatus::DOWNLOAD_READY;
  // Half an hour of data makes the download long enough to be cut off part way through.
  setup.recorded_hours = 0.5;
  options.sensors.push_back(setup);
  sim::Simulation simulation(options);
  auto sensor = simulation.sensors()[0];
  const auto bytes = sensor->address();
  const sim::BdAddr radio{bytes[5], bytes[4], bytes[3], bytes[2], bytes[1], bytes[0]};
  // The table straight from the stored buckets, before READY frees them.
  std::vector<quarnel_firmware_api::BucketStreamElement> elements;
  // The expected rows are built straight from the stored buckets, each parsed the way a download
  // would be. The saved file can then be compared with data that did not come through the station.
  sensor->with_storage([&](sim::SignalStorageModel& storage) {
    for (auto seq : storage.chain(sim::SignalStorageModel::ENDPOINT_NATIVE)) {
      quarnel_firmware_api::BucketStreamElement e;
      e.seq = seq;
      e.data = quarnel_firmware_api::TimeSeriesParser().parse(storage.find(seq)->payload);
      elements.push_back(std::move(e));
    }
  });
  auto table = ops::_format_buckets(elements);
  ops::format_df_logging_native_to_csv(table, sensor->traits().storage_format);
  // The expected CSV body is rendered with std::nullopt as the second argument, for comparison
  // with the saved file's text below its header.
  const auto expected = ops::csv_text(table, std::nullopt);

  ops::StationSettings s;
  s.download.folder = dir / "out";
  s.download.attempts = 1;
  s.download.retry_wait_s = 0.05;
  // A 1-second connect timeout with no retries makes a sensor out of reach fail quickly.
  s.download.device.connect_timeout = 1.0;
  s.download.device.connect_retries = 0;
  s.download.journal_dir = dir / "journal";
  s.scan_s = 1.0;
  s.backoff_first_s = 0.05;
  s.backoff_max_s = 0.05;
  // The state file of this sensor's logging-data journal. Its data_bytes shows how much of the
  // download has been kept.
  const auto state_file = ops::DownloadJournal(dir / "journal", sensor->address_text(), ops::SENSOR_LOGGING).folder() /
                          "state.json";
  velmora::test::LogCapture log;
  std::mutex mutex;
  std::condition_variable changed;
  int failed = 0;
  std::optional<std::filesystem::path> file;
  ops::CancelFlag stop{false};
  const auto ports = simulation.world().ports();
  ops::BleWorkExecutor pool([ports] { return ports; });
  std::thread station([&] {
    ops::run_station(
        pool, s,
        [&](const ops::StationEvent& e) {
          std::lock_guard lock(mutex);
          if (e.kind == ops::StationEventKind::Failed) ++failed;
          if (e.kind == ops::StationEventKind::Saved) file = e.file;
          changed.notify_all();
        },
        stop);
  });
  // Returns 0 while the file is missing or cannot be parsed, since parse is called with exceptions
  // off and a failed parse is not an object. The polling loop then keeps waiting.
  auto journal_bytes = [&]() -> std::uint64_t {
    std::ifstream in(state_file);
    if (!in) return 0;
    std::stringstream text;
    text << in.rdbuf();
    const auto state = nlohmann::json::parse(text.str(), nullptr, false);
    return state.is_object() ? state.value("data_bytes", std::uint64_t{0}) : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms, for up to 60 seconds, until the journal holds data. The sensor is then
  // moved out of reach mid-download.
  while (journal_bytes() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(journal_bytes(), 0u);
  simulation.world().set_reach(0, radio, {false, -60});
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return failed >= 1; }));
    EXPECT_FALSE(file);
  }
  // After the failure the sensor is still DOWNLOADING, so its data is still there when it comes
  // back into reach.
  EXPECT_EQ(sensor->status(), sim::DeviceStatus::DOWNLOADING);
  simulation.world().set_reach(0, radio, {true, -60});
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return file.has_value(); }));
  }
  stop = true;
  station.join();
  ASSERT_TRUE(file);
  std::ifstream in(*file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Everything after the first blank line of the saved file must equal the expected rows. Any row
  // fetched twice across the break would make the text differ.
  const std::string blank = std::string(ops::LINE_END) + std::string(ops::LINE_END);
  const auto text = content.str();
  EXPECT_EQ(text.substr(text.find(blank) + blank.size()), expected);
  EXPECT_EQ(sensor->status(), sim::DeviceStatus::READY);
  const auto messages = log.messages();
  // The log shows that the second download resumed from the journal rather than starting over.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("Resuming an interrupted download") != std::string::npos;
  }));
  std::filesystem::remove_all(dir);
}

}  // namespace
