// Saving a downloaded file before its upload: the file reaches the save
// folder (flushed, under its final name, never over another file) whatever
// the upload does; an upload that fails or has nowhere to go is a line on
// the device's row, and the file waits in the list of files not uploaded
// until it is sent. A logging download with the upload server down still
// ends with the file saved and the sensor READY, and READY is written only
// after the file and its folder entry were flushed to disk.
//
// fsync is interposed in this program to see what was flushed and when (the
// real fsync still runs).
#include "device_gui/ops/download.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "device_gui/ops/upload_queue.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

// Called with the path of every descriptor fsync'ed (set by a test).
std::mutex fsync_mutex;
std::function<void(const std::filesystem::path&)> on_fsync;

}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(fsync_mutex);
    if (on_fsync) {
      char target[PATH_MAX];
      const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n > 0) on_fsync(std::filesystem::path(std::string(target, static_cast<std::size_t>(n))));
    }
  }
  return real(fd);
}

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using Lines = velmora::test::PostedLines;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2024-01-15 10:00:00 UTC.
constexpr std::int64_t T0 = 1'705'312'800'000'000;

// Preview buckets (format 0: temp, cbt, hr, hf) starting at T0, one row a second.
std::vector<qfa::BucketStreamElement> preview_elements(std::int16_t first_value, std::size_t rows) {
  std::vector<qfa::Column> columns;
  for (int c = 0; c < 4; ++c) {
    std::vector<std::int16_t> values;
    for (std::size_t r = 0; r < rows; ++r) values.push_back(static_cast<std::int16_t>(first_value + c + r));
    columns.emplace_back(std::move(values));
  }
  qfa::BucketStreamElement e;
  e.sensor_id = ops::SENSOR_PREVIEW;
  e.seq = 1;
  e.data = qfa::TimeSeriesTable(qfa::TimeIndex::range(T0, 1'000'000, rows), std::move(columns));
  return {e};
}

ops::Metadata metadata() {
  ops::Metadata m = ops::Metadata::object();
  for (const char* key : {"ble_address", "device_id", "measurement_id", "core_temp", "age", "weight", "height",
                          "gender", "position", "permission_level", "firmware_version", "firmware_channel"})
    m[key] = "x";
  m["settings_str"] = ops::PREVIEW_SETTINGS_STR;
  m["storage_format"] = 0;
  return m;
}

// A port on loopback that nothing listens on (taken from a server just stopped).
int closed_port() {
  sim::MockServers servers;
  servers.start();
  const int port = servers.port();
  servers.stop();
  return port;
}

struct SaveTest : ::testing::Test {
  std::filesystem::path dir;
  ops::DownloadSettings settings;
  qfa::DeviceRef device{"Nimba", "C6:55:44:33:AB:CD", {}};
  Lines out;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("download_save_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    settings.folder = dir / "out";
    settings.pending_uploads = dir / "data" / "pending_uploads.txt";
    settings.upload.connect_timeout = 2s;
    settings.upload.stall_timeout = 2s;
  }
  void TearDown() override {
    std::lock_guard lock(fsync_mutex);
    on_fsync = nullptr;
    std::filesystem::remove_all(dir);
  }

  std::optional<std::filesystem::path> save(const std::vector<qfa::BucketStreamElement>& elements) {
    return ops::_save_and_upload_data(elements, metadata(), ops::SENSOR_PREVIEW, device, out.notify(), 0, settings);
  }
  std::vector<ops::PendingUpload> pending() { return ops::UploadQueue(*settings.pending_uploads).pending(); }
};

// The upload server down: the file is saved all the same, the row says the
// upload failed and where the file is, and the file is listed with the
// address it was meant for; once the server is back, sending the pending
// files delivers exactly the saved bytes and empties the list.
TEST_F(SaveTest, UploadServerDownStillSavesAndListsTheFileUntilSent) {
  const int port = closed_port();
  settings.upload_url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  const auto file = save(preview_elements(100, 5));
  ASSERT_TRUE(file);
  EXPECT_EQ(names_in(settings.folder), std::vector<std::string>{"2024-01-15T10-00-00.000Z_C6554433ABCD_PREVIEW.csv"});
  EXPECT_TRUE(out.has("Data saved as " + file->string()));
  const auto failed = out.line("Upload failed: ");
  EXPECT_TRUE(failed.ends_with("; the file is kept at " + file->string())) << failed;
  EXPECT_FALSE(out.has(std::string(ops::UPLOADED_TEXT)));
  auto listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, *file);
  EXPECT_EQ(listed[0].url, settings.upload_url + "/preview");

  sim::MockServersOptions options;
  options.port = port;
  sim::MockServers servers(options);
  servers.start();
  ops::UploadQueue queue(*settings.pending_uploads);
  const auto reports = ops::upload_files(queue, {}, "", settings.upload);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].sent) << reports[0].text;
  const auto uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].preview);
  EXPECT_EQ(uploads[0].csv, read_file(*file));
  EXPECT_TRUE(pending().empty());
}

TEST_F(SaveTest, UploadSentIsNotListedAndNoAddressIsSaidOnTheRow) {
  sim::MockServers servers;
  servers.start();
  settings.upload_url = servers.upload_url();
  ASSERT_TRUE(save(preview_elements(100, 5)));
  EXPECT_TRUE(out.has(std::string(ops::UPLOADED_TEXT)));
  EXPECT_EQ(servers.uploads().size(), 1u);
  EXPECT_TRUE(pending().empty());

  settings.upload_url.clear();
  out.lines.clear();
  ASSERT_TRUE(save(preview_elements(200, 5)));
  EXPECT_EQ(out.lines.back(), "Upload skipped: no upload address configured");
  EXPECT_EQ(servers.uploads().size(), 1u);
  EXPECT_TRUE(pending().empty());

  // Uploads turned off in the settings, with an address configured: the row
  // says they are off, not that an address is missing.
  velmora::test::ScopedEnv env{{"VELMORA_UPLOAD_ENABLED", "false"}, {"VELMORA_UPLOAD_URL", servers.upload_url()}};
  const auto configured = ops::DownloadSettings::from_environment(settings.folder, false);
  settings.upload_url = configured.upload_url;
  settings.upload_off = configured.upload_off;
  out.lines.clear();
  ASSERT_TRUE(save(preview_elements(300, 5)));
  EXPECT_EQ(out.lines.back(), "Upload skipped: uploads are turned off (setting upload_enabled)");
  EXPECT_EQ(servers.uploads().size(), 1u);
  EXPECT_TRUE(pending().empty());
}

// A file of the same name is never replaced: different content gets the
// next free counter, the same content is the file already saved.
TEST_F(SaveTest, SameNameGetsACounterUnlessTheContentIsTheSame) {
  const std::string base = "2024-01-15T10-00-00.000Z_C6554433ABCD_PREVIEW";
  struct Step {
    std::int16_t first_value;
    std::size_t rows;
    std::string saved_as;
  };
  const std::vector<Step> steps{
      {100, 5, base + ".csv"},    // first
      {100, 8, base + "_1.csv"},  // more rows since: a different file
      {100, 5, base + ".csv"},    // the first again
      {100, 8, base + "_1.csv"},  // the second again
      {300, 5, base + "_2.csv"},  // other values
  };
  std::map<std::string, std::string> contents;
  for (const auto& step : steps) {
    const auto file = save(preview_elements(step.first_value, step.rows));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename().string(), step.saved_as) << step.first_value << "/" << step.rows;
    const auto text = read_file(*file);
    const auto [it, added] = contents.emplace(step.saved_as, text);
    EXPECT_EQ(it->second, text) << step.saved_as << " was replaced";
  }
  EXPECT_EQ(names_in(settings.folder),
            (std::vector<std::string>{base + ".csv", base + "_1.csv", base + "_2.csv"}));  // no part file left
}

// ---------------------------------------------------------------- whole download

struct DownloadSaveRoom : ::testing::Test {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world{[] {
    sim::LinkModel link;
    link.time_scale = 0.1;
    return link;
  }()};
  std::shared_ptr<qfa::BleBlueGigaClient> central;
  std::unique_ptr<sim::SimulatedSensor> sensor;
  std::filesystem::path dir;
  ops::DownloadSettings settings;
  ops::CancelFlag cancel{false};
  Lines out;
  int restarts = 0;

  void SetUp() override {
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    dir = std::filesystem::temp_directory_path() /
          ("download_save_room_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    settings.folder = dir / "out";
    settings.retry_wait_s = 0.01;
    settings.progress_interval_s = 0.0;
    settings.journal_dir = dir / "journal";
    settings.pending_uploads = dir / "data" / "pending_uploads.txt";
    settings.upload.connect_timeout = 2s;
    settings.upload.stall_timeout = 2s;
    settings.device.connect_timeout = 2.0;
    settings.device.connect_retries = 1;
    settings.device.transmission_serial_settings =
        std::make_shared<const qfa::TransmissionSettings>(velmora::test::quick_transmission());

    sim::SensorConfig config;
    config.seed = 11;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 1024;
    storage.preview_samples_per_bucket = 6;
    config.storage = storage;
    config.initial_status = sim::DeviceStatus::LOGGING;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    clock->advance(5min);
    auto answer = model().handle(sim::Method::PUT, "/info/settings",
                                 {{"s", static_cast<int>(sim::DeviceStatus::DOWNLOAD_READY)}});
    EXPECT_EQ(answer.status, 200) << answer.message;
  }
  void TearDown() override {
    {
      std::lock_guard lock(fsync_mutex);
      on_fsync = nullptr;
    }
    central->close();
    sensor.reset();
    std::filesystem::remove_all(dir);
  }
  sim::SensorModel& model() { return *sensor->model(); }

  ops::DeviceDownloadResult download(const char* sensor_id) {
    ops::DownloadLink link;
    link.open = [this] { return ops::device_channel_for_address(*central, model().address_text(), settings.device); };
    link.restart = [this] {
      ++restarts;
      central->reopen();
    };
    return ops::download_device_data(link, {model().name(), model().address_text(), {}}, sensor_id, settings,
                                     out.notify(), cancel);
  }
};

// Offline: the logging download is not a failed attempt; the file is saved,
// listed for a later upload, and the sensor goes to READY, but only once
// the file and the folder's entry were flushed while it still read
// DOWNLOADING.
TEST_F(DownloadSaveRoom, UploadServerDownSavesFlushesAndOnlyThenEndsReady) {
  settings.upload_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/upload";
  struct Flush {
    std::filesystem::path path;
    sim::DeviceStatus status;
  };
  std::vector<Flush> flushes;
  {
    std::lock_guard lock(fsync_mutex);
    on_fsync = [&](const std::filesystem::path& path) {
      const auto folder = std::filesystem::weakly_canonical(settings.folder);
      if (path == folder || path.parent_path() == folder) flushes.push_back({path, model().status()});
    };
  }
  const auto result = download(ops::SENSOR_LOGGING);
  {
    std::lock_guard lock(fsync_mutex);
    on_fsync = nullptr;
  }
  ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(restarts, 0) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
  EXPECT_TRUE(out.line("Upload failed: ").ends_with("; the file is kept at " + result.file->string()));
  EXPECT_EQ(out.lines.back(), ops::DOWNLOAD_COMPLETE_TEXT);
  EXPECT_EQ(names_in(settings.folder), std::vector<std::string>{result.file->filename().string()});
  const auto listed = ops::UploadQueue(*settings.pending_uploads).pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].url, settings.upload_url);

  const auto folder = std::filesystem::weakly_canonical(settings.folder);
  const bool file_flushed = std::any_of(flushes.begin(), flushes.end(), [&](const Flush& f) {
    return f.path.parent_path() == folder && f.status == sim::DeviceStatus::DOWNLOADING;
  });
  const bool folder_flushed = std::any_of(flushes.begin(), flushes.end(), [&](const Flush& f) {
    return f.path == folder && f.status == sim::DeviceStatus::DOWNLOADING;
  });
  EXPECT_TRUE(file_flushed) << flushes.size();
  EXPECT_TRUE(folder_flushed) << flushes.size();
}

}  // namespace
