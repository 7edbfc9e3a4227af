// The per-device download end to end: a simulated sensor on an emulated
// BLED112 (the real BLE, transmission and REST stack), the mock upload
// endpoint on loopback, files in a temporary folder. The files are compared
// byte for byte with the CSV built straight from the buckets the sensor
// stores, so a lost, doubled or reordered bucket shows.
#include "device_gui/ops/download.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/download_journal.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using Lines = velmora::test::PostedLines;

constexpr int NATIVE = sim::SignalStorageModel::ENDPOINT_NATIVE;
constexpr int PREVIEW = sim::SignalStorageModel::ENDPOINT_PREVIEW;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sim::StorageConfig small_storage() {
  sim::StorageConfig c;
  c.init_duration_us = 0;
  c.bucket_count = 1024;
  c.preview_samples_per_bucket = 6;  // a preview bucket every 6 native ones
  return c;
}

struct DownloadRoom : ::testing::Test {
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
  Lines out;
  std::function<void()> on_restart;
  int restarts = 0;

  void SetUp() override {
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    servers.start();
    dir = std::filesystem::temp_directory_path() /
          ("download_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    settings.folder = dir / "out";
    settings.retry_wait_s = 0.01;
    settings.progress_interval_s = 0.0;
    settings.upload_url = servers.upload_url();
    settings.journal_dir = dir / "journal";
    settings.device.connect_timeout = 2.0;
    settings.device.connect_retries = 1;
    settings.device.transmission_serial_settings =
        std::make_shared<const qfa::TransmissionSettings>(velmora::test::quick_transmission());
  }
  void TearDown() override {
    central->close();
    sensor.reset();
    std::filesystem::remove_all(dir);
  }

  // A sensor that recorded for `recorded` and is then put into `status`.
  sim::SensorModel& start_sensor(sim::DeviceStatus status, std::chrono::minutes recorded,
                                 std::uint64_t seed = 7) {
    sim::SensorConfig config;
    config.seed = seed;
    config.storage = small_storage();
    // Data comes from logging (or measuring, for the preview alone); READY holds none.
    config.initial_status = status == sim::DeviceStatus::MEASURING || status == sim::DeviceStatus::READY
                                ? status
                                : sim::DeviceStatus::LOGGING;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    clock->advance(recorded);
    auto& model = *sensor->model();
    if (status != model.status()) {
      auto answer = model.handle(sim::Method::PUT, "/info/settings", {{"s", static_cast<int>(status)}});
      EXPECT_EQ(answer.status, 200) << answer.message;
    }
    return model;
  }
  sim::SensorModel& model() { return *sensor->model(); }
  qfa::DeviceRef ref() { return {model().name(), model().address_text(), {}}; }

  std::unique_ptr<qfa::JsonRestClient> channel() {
    return ops::device_channel_for_address(*central, model().address_text(), settings.device);
  }
  ops::DownloadLink link() {
    ops::DownloadLink l;
    l.open = [this] { return channel(); };
    l.restart = [this] {
      ++restarts;
      if (on_restart) on_restart();
      central->reopen();
    };
    return l;
  }
  ops::DeviceDownloadResult download(const char* sensor_id) {
    return ops::download_device_data(link(), ref(), sensor_id, settings, out.notify(), cancel);
  }

  ops::Metadata metadata(const char* sensor_id) {
    auto c = channel();
    auto scope = c->scoped();
    auto m = ops::_read_metadata(*c, model().address_text());
    if (std::string(sensor_id) == ops::SENSOR_PREVIEW) m["settings_str"] = ops::PREVIEW_SETTINGS_STR;
    return m;
  }

  // The file a download must write: the stored buckets of the signal,
  // formatted directly (no link involved).
  std::string expected_csv(const char* sensor_id, std::int64_t offset_us = 0) {
    const auto m = metadata(sensor_id);
    std::vector<qfa::BucketStreamElement> elements;
    model().with_storage([&](sim::SignalStorageModel& s) {
      const int endpoint = std::string(sensor_id) == ops::SENSOR_PREVIEW ? PREVIEW : NATIVE;
      for (auto seq : s.chain(endpoint)) {
        qfa::BucketStreamElement e;
        e.seq = seq;
        e.data = qfa::TimeSeriesParser().parse(s.find(seq)->payload);
        elements.push_back(std::move(e));
      }
    });
    auto table = ops::_format_buckets(elements, offset_us);
    if (std::string(sensor_id) == ops::SENSOR_PREVIEW) {
      ops::format_df_history(table, m["storage_format"].get<int>());
    } else {
      ops::format_df_logging_native_to_csv(table, m["storage_format"].get<int>());
    }
    return ops::csv_text(table, m);
  }

  std::size_t stored(int endpoint) {
    std::size_t n = 0;
    model().with_storage([&](sim::SignalStorageModel& s) { n = s.chain(endpoint).size(); });
    return n;
  }
};

TEST_F(DownloadRoom, PreviewThenLoggingWriteTheStoredDataUploadItAndEndReady) {
  start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 30min);
  ASSERT_GT(stored(NATIVE), 150u);
  const auto preview_expected = expected_csv(ops::SENSOR_PREVIEW);
  const auto logging_expected = expected_csv(ops::SENSOR_LOGGING);

  const auto preview = download(ops::SENSOR_PREVIEW);
  ASSERT_EQ(preview.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(read_file(*preview.file), preview_expected);
  EXPECT_TRUE(preview.file->filename().string().ends_with("_PREVIEW.csv"));
  EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOAD_READY);

  out.lines.clear();
  const auto logging = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(logging.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(read_file(*logging.file), logging_expected);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
  ASSERT_GE(out.lines.size(), 8u);
  EXPECT_EQ(out.lines[0], "Connecting to device '" + model().name() + "'");
  EXPECT_TRUE(out.lines[1].starts_with("Estimated download time: ")) << out.lines[1];
  const std::vector<std::string> tail(out.lines.begin() + 2, out.lines.end());
  // The file is on disk before its upload.
  EXPECT_EQ(tail, (std::vector<std::string>{std::string(ops::LOGGING_FINISHED_TEXT),
                                            "Data saved as " + logging.file->string(), tail[2],
                                            std::string(ops::UPLOADED_TEXT), std::string(ops::PUT_READY_TEXT),
                                            std::string(ops::DOWNLOAD_COMPLETE_TEXT)}));
  EXPECT_TRUE(tail[2].starts_with("Integrity: ")) << tail[2];
  EXPECT_NE(tail[2].find(" 0 gaps"), std::string::npos) << tail[2];

  const auto uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[0].preview);
  EXPECT_EQ(uploads[0].csv, preview_expected);
  EXPECT_FALSE(uploads[1].preview);
  EXPECT_EQ(uploads[1].csv, logging_expected);
  EXPECT_EQ(uploads[1].compression_method, 8);
  EXPECT_EQ(uploads[1].content_type, "");
  EXPECT_FALSE(uploads[1].member_name.starts_with("/"));
  EXPECT_TRUE(uploads[1].member_name.ends_with(".csv"));
  // Nothing is left in the journal.
  EXPECT_FALSE(std::filesystem::exists(
      ops::DownloadJournal(dir / "journal", model().address_text(), ops::SENSOR_LOGGING).folder()));
}

TEST_F(DownloadRoom, StatusDecidesWhatIsReadAndTheSkipTexts) {
  struct Case {
    sim::DeviceStatus status;
    bool history_download;
    ops::DownloadOutcome preview;
    ops::DownloadOutcome logging;
  };
  using O = ops::DownloadOutcome;
  const std::vector<Case> cases{
      {sim::DeviceStatus::LOGGING, false, O::Saved, O::Skipped},
      {sim::DeviceStatus::MEASURING, false, O::Skipped, O::Skipped},
      {sim::DeviceStatus::READY, false, O::Skipped, O::Skipped},
      // A previous download that was cancelled: still "downloading".
      {sim::DeviceStatus::DOWNLOADING, false, O::Skipped, O::Skipped},
  };
  std::uint64_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sim::status_name(c.status)));
    if (c.status == sim::DeviceStatus::DOWNLOADING) {
      start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 5min, ++seed);
      model().handle(sim::Method::PUT, "/info/settings", {{"s", 6}});
    } else {
      start_sensor(c.status, 5min, ++seed);
    }
    settings.history_download = c.history_download;
    out.lines.clear();
    EXPECT_EQ(download(ops::SENSOR_PREVIEW).outcome, c.preview) << ::testing::PrintToString(out.lines);
    if (c.preview == O::Skipped) {
      EXPECT_EQ(out.lines.back(), ops::NOT_LOGGING_TEXT);
    }
    out.lines.clear();
    EXPECT_EQ(download(ops::SENSOR_LOGGING).outcome, c.logging);
    EXPECT_EQ(out.lines.back(), ops::NOT_DOWNLOAD_READY_TEXT);
    EXPECT_EQ(model().status(), c.status);
  }
}

TEST_F(DownloadRoom, MeasuringWithHistoryDownloadShiftsThePreviewByTheClockDifference) {
  start_sensor(sim::DeviceStatus::MEASURING, 20min);
  // The simulated clock stands still at its own date, far from the computer's.
  const auto device_now = model().device_time_us();
  const auto computer_now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  settings.history_download = true;
  const auto result = download(ops::SENSOR_PREVIEW);
  ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  // The offset is measured at download time: compare with the expected file
  // shifted by the same offset, found from the first time stamp.
  const auto text = read_file(*result.file);
  const auto unshifted = expected_csv(ops::SENSOR_PREVIEW);
  auto first_stamp = [](const std::string& csv) {
    const auto row = csv.find("\n", csv.find("time [UTC-OFS")) + 1;
    const auto a = csv.find(',', row) + 1;
    return std::stoll(csv.substr(a, csv.find(',', a) - a));
  };
  const auto offset = first_stamp(text) - first_stamp(unshifted);
  EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(computer_now - device_now), 30e6);
  EXPECT_EQ(text, expected_csv(ops::SENSOR_PREVIEW, offset));
}

TEST_F(DownloadRoom, EmptyStorageWritesNoFileButEndsReady) {
  start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 0min);
  ASSERT_EQ(stored(NATIVE), 0u);
  const auto result = download(ops::SENSOR_LOGGING);
  EXPECT_EQ(result.outcome, ops::DownloadOutcome::Empty);
  EXPECT_TRUE(out.has(std::string(ops::EMPTY_TEXT)));
  EXPECT_EQ(out.lines.back(), ops::DOWNLOAD_COMPLETE_TEXT);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
  EXPECT_FALSE(std::filesystem::exists(settings.folder) && !std::filesystem::is_empty(settings.folder));
  EXPECT_TRUE(servers.uploads().empty());
}

// Link losses at seeded random points of the transfer; each restart of the
// dongle moves the next loss, the third loss is the last. The file must be
// the one a download without faults writes.
TEST_F(DownloadRoom, LinkLossAtRandomPointsResumesToTheSameFile) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 15min, 100 + seed);
    const auto expected = expected_csv(ops::SENSOR_LOGGING);
    std::mt19937 rng(seed);
    // Past the connection's opening requests, so every connection delivers
    // some buckets before it is lost.
    std::uniform_int_distribution<std::size_t> bytes(12'000, 40'000);
    sim::SensorFaults faults;
    faults.link_loss_after_bytes = bytes(rng);
    sensor->set_faults(faults);
    restarts = 0;
    on_restart = [&] {
      sim::SensorFaults next;
      if (restarts < 3) next.link_loss_after_bytes = bytes(rng);
      sensor->set_faults(next);
    };
    out.lines.clear();
    const auto result = download(ops::SENSOR_LOGGING);
    ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
    EXPECT_GE(restarts, 1);
    EXPECT_TRUE(out.has("Restarting dongle and retrying in 0.01s"));
    EXPECT_EQ(read_file(*result.file), expected);
    EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
    on_restart = nullptr;
    sensor->set_faults({});
  }
}

// The tab's job with two dongles; the one the logging download borrowed is
// pulled mid-read. It cannot be opened again, so the retry goes over the
// other dongle and on from the last bucket delivered: both files whole.
TEST_F(DownloadRoom, PulledDongleHandsTheRetryToTheOtherDongle) {
  world.add_dongle();
  start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 30min);
  const auto preview_expected = expected_csv(ops::SENSOR_PREVIEW);
  const auto logging_expected = expected_csv(ops::SENSOR_LOGGING);
  const auto device = ops::as_nimba(central->device_from_address(model().address_text()));
  central->close();  // the pool borrows the dongles

  std::thread pull;
  std::atomic<bool> logging{false};
  std::mutex mutex;
  int fractions = 0;
  const ops::Notify notify = [&](qfa::ProgressUpdate update) {
    std::lock_guard lock(mutex);
    if (const auto* m = std::get_if<qfa::DeviceMessage>(&update); m && m->message == ops::PREVIEW_COMPLETE_TEXT)
      logging = true;
    if (logging && std::holds_alternative<double>(update) && ++fractions == 40)
      pull = std::thread([this] { world.dongle(0).unplug(); });
    out.notify()(std::move(update));
  };
  ops::BleWorkExecutor pool([this] { return world.ports(); });
  ASSERT_EQ(pool.worker_count(), 2u);
  const auto job = ops::run_download_job(notify, {device}, pool, settings, false,
                                         std::make_shared<const ops::CancelFlag>(false));
  ASSERT_TRUE(pull.joinable()) << ::testing::PrintToString(out.lines);
  pull.join();
  EXPECT_FALSE(world.dongle(0).plugged());
  ASSERT_EQ(job.files.size(), 2u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(read_file(job.files[0]), preview_expected);
  EXPECT_EQ(read_file(job.files[1]), logging_expected);
  EXPECT_TRUE(out.has("Restarting dongle and retrying in 0.01s")) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
}

// Cancelled mid-read: the device stays "downloading" and keeps its data; the
// next download (a new run: nothing carried in memory) resumes from the
// journal and writes the whole file. The cancel is the user's stop, not a
// readout that broke off: the log says nothing of a failure.
TEST_F(DownloadRoom, CancelLeavesDownloadingAndTheJournalResumesTheNextRun) {
  start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 30min);
  const auto expected = expected_csv(ops::SENSOR_LOGGING);
  int fractions = 0;
  auto notify = [&](qfa::ProgressUpdate update) {
    if (std::holds_alternative<double>(update) && ++fractions == 40) cancel = true;
    out.notify()(std::move(update));
  };
  velmora::test::LogCapture log;
  const auto cancelled = ops::download_device_data(link(), ref(), ops::SENSOR_LOGGING, settings, notify, cancel);
  EXPECT_EQ(cancelled.outcome, ops::DownloadOutcome::Cancelled);
  EXPECT_EQ(out.lines.back(), ops::CANCELLED_TEXT);
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("Cancelled"), std::string::npos) << line;
  EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);
  EXPECT_FALSE(std::filesystem::exists(settings.folder));

  cancel = false;
  out.lines.clear();
  const auto resumed = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(resumed.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(out.has("Resuming an interrupted download"));
  EXPECT_FALSE(out.has("Estimated download time"));
  EXPECT_EQ(read_file(*resumed.file), expected);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
}

// An upload refused with an HTTP error status, or an endpoint that cannot be
// reached at all: the file is saved all the same and the row says why it
// was not uploaded; neither costs an attempt.
TEST_F(DownloadRoom, UploadErrorStatusOrUnreachableEndpointStillSaves) {
  start_sensor(sim::DeviceStatus::LOGGING, 5min);
  sim::DmsFaults refuse;
  refuse.errors[sim::Endpoint::UPLOAD] = sim::ErrorFault{503, -1};
  servers.set_faults(refuse);
  const auto refused = download(ops::SENSOR_PREVIEW);
  EXPECT_EQ(refused.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(out.has(std::string(ops::UPLOADED_TEXT)));
  EXPECT_TRUE(out.has("Data saved as "));
  EXPECT_TRUE(out.has("Upload failed: 503 Server Error"));
  servers.clear_faults();

  // A closed port on loopback, with short time-outs.
  settings.upload_url = "http://127.0.0.1:9/upload";
  settings.upload.connect_timeout = std::chrono::milliseconds(500);
  settings.upload.stall_timeout = std::chrono::milliseconds(1000);
  std::filesystem::remove_all(settings.folder);
  out.lines.clear();
  const auto unreachable = download(ops::SENSOR_PREVIEW);
  EXPECT_EQ(unreachable.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  ASSERT_TRUE(unreachable.file);
  EXPECT_TRUE(std::filesystem::exists(*unreachable.file));
  EXPECT_TRUE(out.has("Upload failed: HTTP POST")) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(restarts, 0);
}

// A save folder the program may not write to: the download ends with the
// permission failure (which ends the whole run) and the sensor keeps its
// data in "downloading": READY comes only after a saved file. As root, file
// access is checked as "nobody" for this thread alone (setfsuid).
TEST_F(DownloadRoom, PermissionFailureEndsTheDownloadBeforeReady) {
  start_sensor(sim::DeviceStatus::DOWNLOAD_READY, 5min);
  std::filesystem::create_directories(settings.folder);
  std::filesystem::permissions(settings.folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
  const bool root = ::geteuid() == 0;
  if (root) ::setfsuid(65534);
  EXPECT_THROW(download(ops::SENSOR_LOGGING), ops::PermissionError);
  if (root) ::setfsuid(0);
  EXPECT_TRUE(out.has("Could not write to file: ")) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(out.line("Could not write to file: ").ends_with(". Did you forget to close it?"));
  EXPECT_EQ(out.lines.back(), ops::PERMISSION_FAILED_TEXT);
  EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);
  EXPECT_TRUE(std::filesystem::is_empty(settings.folder));
}

TEST(DownloadEstimate, SecondsUnderHalfAMinuteElseMinutesHalfToEven) {
  struct Case {
    double seconds;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{29.0, "Estimated download time: 29 s"},
                                         {31.0, "Estimated download time: 1 min"},
                                         {150.0, "Estimated download time: 2 min"},
                                         {90.0, "Estimated download time: 2 min"},
                                         {0.4, "Estimated download time: 0 s"},
                                         {29.5, "Estimated download time: 30 s"}}) {
    EXPECT_EQ(ops::estimate_text(c.seconds), c.text) << c.seconds;
  }
  EXPECT_DOUBLE_EQ(ops::calculate_download_time(1000, ops::SENSOR_LOGGING), 76.754);
  EXPECT_DOUBLE_EQ(ops::calculate_download_time(1000, ops::SENSOR_PREVIEW), 1.216);
}

// The metadata record from a sensor of another generation: a false value,
// no firmware channel, no "/cbta/data"; the algorithm settings merged.
TEST(DownloadMetadata, ValuesAsTextsAndMergedSettings) {
  using velmora::test::SensorLink;
  sim::SensorConfig config;
  config.seed = 3;
  SensorLink::Overrides overrides;
  overrides["/fw"] = [](qfa::RestCall&) { return qfa::RouteResult(qfa::Json{{"info", true}}); };
  overrides["/user/settings"] = [](qfa::RestCall&) {
    return qfa::RouteResult(qfa::Json{{"id", false}, {"age", 41}, {"weight", 70.5}, {"height", 180}, {"sex", 1}});
  };
  overrides["/cbta/data"] = [](qfa::RestCall&) { return qfa::RouteResult(404); };
  overrides["/cbta/settings"] = [](qfa::RestCall&) {
    return qfa::RouteResult(qfa::Json{{"pos", 2}, {"T", 1}, {"dt", 400}, {"S0", 12.5}, {"on", true}});
  };
  overrides["/cbtap0/settings"] = [](qfa::RestCall&) {
    return qfa::RouteResult(qfa::Json{{"hrthr", 120}, {"S0", 11.0}});
  };
  overrides["/cbtap1/settings"] = [](qfa::RestCall&) { return qfa::RouteResult(qfa::Json{{"T1off", 0.25}}); };
  SensorLink link(config, overrides);
  const auto m = ops::_read_metadata(link.client(), link.model().address_text());
  EXPECT_EQ(m["storage_format"], 0);
  EXPECT_EQ(m["settings_str"], "S0=11.0,on=True,hrthr=120,T1off=0.25");
  const auto header = ops::_csv_header(m);
  const std::string nl(ops::LINE_END);
  EXPECT_NE(header.find(nl + "measurement_id=False" + nl), std::string::npos) << header;
  EXPECT_NE(header.find(nl + "firmware_channel=" + nl), std::string::npos) << header;
  EXPECT_NE(header.find(nl + "core_temp=1" + nl + "age=41" + nl + "weight=70.5" + nl + "height=180" + nl + "gender=1" +
                        nl + "position=2" + nl + "permission_level=A" + nl),
            std::string::npos)
      << header;
}

}  // namespace
