// The attempt loop of the per-device download off the happy road: a status
// write whose answer is lost after the file was saved, dongles pulled one
// after the other with none left, a storage without the signal asked for, a
// journal check cut short, and a save folder that takes no file. A simulated
// sensor on emulated BLED112 dongles (the real BLE, transmission and REST
// stack), the mock upload endpoint on loopback, files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/download_journal.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t files_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

struct AttemptRoom : ::testing::Test {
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
  // Called on the worker with every message line, before it is kept.
  std::function<void(const std::string&)> on_line;
  std::function<void()> on_restart;
  int restarts = 0;

  void SetUp() override {
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    servers.start();
    dir = std::filesystem::temp_directory_path() /
          ("download_attempt_test_" + std::to_string(::getpid()) + "_" +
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

  sim::SensorModel& start_sensor(std::chrono::minutes recorded, std::uint64_t seed = 11) {
    sensor.reset();
    sim::SensorConfig config;
    config.seed = seed;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 1024;
    storage.preview_samples_per_bucket = 6;
    config.storage = storage;
    config.initial_status = sim::DeviceStatus::LOGGING;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    clock->advance(recorded);
    auto answer = model().handle(sim::Method::PUT, "/info/settings",
                                 {{"s", static_cast<int>(sim::DeviceStatus::DOWNLOAD_READY)}});
    EXPECT_EQ(answer.status, 200) << answer.message;
    return model();
  }
  sim::SensorModel& model() { return *sensor->model(); }
  qfa::DeviceRef ref() { return {model().name(), model().address_text(), {}}; }

  ops::Notify notify() {
    return [this](qfa::ProgressUpdate update) {
      if (const auto* m = std::get_if<qfa::DeviceMessage>(&update); m && on_line) on_line(m->message);
      out.notify()(std::move(update));
    };
  }
  ops::DownloadLink link() {
    ops::DownloadLink l;
    l.open = [this] { return ops::device_channel_for_address(*central, model().address_text(), settings.device); };
    l.restart = [this] {
      ++restarts;
      if (on_restart) on_restart();
      central->reopen();
    };
    return l;
  }
  ops::DeviceDownloadResult download(std::string_view sensor_id) {
    return ops::download_device_data(link(), ref(), sensor_id, settings, notify(), cancel);
  }
  std::filesystem::path journal_folder() {
    return ops::DownloadJournal(*settings.journal_dir, model().address_text(), ops::SENSOR_LOGGING).folder();
  }
  std::size_t count(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(out.lines.begin(), out.lines.end(),
                                                  [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// The status write after the save goes wrong: not answered and not done,
// or done but answered too late. The retry only
// writes READY (or finds it written) and reports the file: one file, one
// upload, and the journal gone.
TEST_F(AttemptRoom, LostAnswerToTheReadyWriteIsRetriedWithoutASecondCopy) {
  struct Case {
    const char* name;
    sim::SensorFaults fault;
  };
  std::vector<Case> cases(2);
  cases[0].name = "unanswered";
  cases[0].fault.silent_uris = {"/info/settings"};
  cases[1].name = "answered after the time-out";
  cases[1].fault.answer_delay = sim::Seconds(4.0);
  std::uint64_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sensor(10min, ++seed);
    std::filesystem::remove_all(settings.folder);
    servers.clear_uploads();
    out.lines.clear();
    on_line = [&](const std::string& line) {
      if (line == ops::PUT_READY_TEXT && restarts == 0) sensor->set_faults(c.fault);
    };
    restarts = 0;
    on_restart = [&] { sensor->set_faults({}); };
    const auto result = download(ops::SENSOR_LOGGING);
    ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
    EXPECT_EQ(restarts, 1);
    ASSERT_TRUE(result.file);
    EXPECT_EQ(out.line("Data saved as "), "Data saved as " + result.file->string());
    EXPECT_EQ(count("Data saved as "), 1u);
    EXPECT_EQ(servers.uploads().size(), 1u);
    EXPECT_EQ(files_in(settings.folder), 1u);
    EXPECT_EQ(out.lines.back(), ops::DOWNLOAD_COMPLETE_TEXT);
    EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
    EXPECT_FALSE(std::filesystem::exists(journal_folder()));
  }
}

// Every attempt at the status write fails, and the run ends there. The
// journal says where the file went: the next run (nothing carried in
// memory) only writes READY and reports that file; when the file has been
// taken away meanwhile, it is written again from the journal.
TEST_F(AttemptRoom, ALaterRunOnlyWritesReadyForTheFileTheJournalNamed) {
  start_sensor(10min);
  settings.attempts = 1;
  sim::SensorFaults silent;
  silent.silent_uris = {"/info/settings"};
  on_line = [&](const std::string& line) {
    if (line == ops::PUT_READY_TEXT) sensor->set_faults(silent);
  };
  const auto first = download(ops::SENSOR_LOGGING);
  EXPECT_EQ(first.outcome, ops::DownloadOutcome::Failed) << ::testing::PrintToString(out.lines);
  ASSERT_TRUE(out.has("Data saved as ")) << ::testing::PrintToString(out.lines);
  const std::filesystem::path saved = out.line("Data saved as ").substr(std::string("Data saved as ").size());
  // The file saved before the failure is still reported (the tab and the CLI list it).
  EXPECT_EQ(first.file, saved);
  sensor->set_faults({});
  on_line = nullptr;
  EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);

  out.lines.clear();
  const auto again = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(again.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(again.file, saved);
  EXPECT_TRUE(out.has("Data saved earlier as " + saved.string())) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(out.has("Data saved as "));
  EXPECT_EQ(servers.uploads().size(), 1u);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
  EXPECT_FALSE(std::filesystem::exists(journal_folder()));

  // Saved, READY lost again, and the file deleted before the next run.
  start_sensor(10min, 12);
  on_line = [&](const std::string& line) {
    if (line == ops::PUT_READY_TEXT) sensor->set_faults(silent);
  };
  out.lines.clear();
  const auto lost = download(ops::SENSOR_LOGGING);
  EXPECT_EQ(lost.outcome, ops::DownloadOutcome::Failed);
  sensor->set_faults({});
  on_line = nullptr;
  const std::filesystem::path second = out.line("Data saved as ").substr(std::string("Data saved as ").size());
  const auto content = read_file(second);
  std::filesystem::remove(second);
  out.lines.clear();
  const auto rewritten = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(rewritten.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(out.has("Resuming an interrupted download"));
  EXPECT_EQ(read_file(*rewritten.file), content);
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
}

// The upload comes after the journal names the file: a program killed while
// it uploads leaves a journal with which the next run only writes the
// state (the file is in the list of files not uploaded), instead of saving
// and uploading the same data a second time.
TEST_F(AttemptRoom, TheJournalNamesTheFileBeforeTheUploadStarts) {
  start_sensor(10min);
  std::optional<bool> named;
  on_line = [&](const std::string& line) {
    // The last line before the upload.
    if (!line.starts_with("Integrity: ")) return;
    const auto state = read_file(journal_folder() / "state.json");
    named = state.find("\"saved_as\"") != std::string::npos;
  };
  const auto result = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  ASSERT_TRUE(named);
  EXPECT_TRUE(*named);
  EXPECT_EQ(servers.uploads().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(journal_folder()));
}

// The dongle in use is pulled, the download goes on over the second one,
// and that one is pulled too with no third: the attempts left fail with a
// line that says so (they used to run on a client already given back).
TEST_F(AttemptRoom, BothDonglesPulledDuringATakeOverFailWithAClearLine) {
  world.add_dongle();
  start_sensor(5min);
  // Every connection is lost before the first bucket: no attempt makes progress.
  sim::SensorFaults lossy;
  lossy.link_loss_after_bytes = 400;
  sensor->set_faults(lossy);
  const auto device = ops::as_nimba(central->device_from_address(model().address_text()));
  const auto ports = world.ports();
  int pulled = 0;
  on_line = [&](const std::string& line) {
    if (line.starts_with("Restarting dongle") && pulled < 2) world.dongle(static_cast<std::size_t>(pulled++)).unplug();
  };
  const auto result = ops::download_device_data(*central, device, ops::SENSOR_LOGGING, settings, notify(), cancel,
                                                [this] { return world.ports(); });
  EXPECT_EQ(pulled, 2);
  EXPECT_EQ(result.outcome, ops::DownloadOutcome::Failed);
  const auto line = "There has been an error No dongle to go on with: " + ports[1] +
                    " cannot be opened again and no other dongle is free";
  EXPECT_EQ(result.error, line.substr(std::string("There has been an error ").size()));
  EXPECT_EQ(out.lines.back(), line) << ::testing::PrintToString(out.lines);
}

// A storage without the signal asked for fails at once with the storage's
// own words, whether or not a journal is kept: no dongle restart, no retry,
// and the sensor's status untouched.
TEST_F(AttemptRoom, MissingSignalFailsOnceWithoutRestart) {
  start_sensor(5min);
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    if (!journal) settings.journal_dir.reset();
    out.lines.clear();
    restarts = 0;
    const auto result = download("cbta:x");
    EXPECT_EQ(result.outcome, ops::DownloadOutcome::Failed);
    EXPECT_EQ(result.error, "Sensor not available on device: 'cbta:x'");
    EXPECT_EQ(out.lines.back(), "There has been an error Sensor not available on device: 'cbta:x'")
        << ::testing::PrintToString(out.lines);
    EXPECT_EQ(count("There has been an error"), 1u);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOAD_READY);
  }
}

// A run cut short left the sensor DOWNLOADING with its journal. In the next
// run the storage does not answer during the journal check of the first
// attempt: the retry checks again and resumes instead of skipping the sensor.
TEST_F(AttemptRoom, JournalCheckCutShortIsRetriedAndResumes) {
  start_sensor(20min);
  int fractions = 0;
  const ops::Notify cancelling = [&](qfa::ProgressUpdate update) {
    if (std::holds_alternative<double>(update) && ++fractions == 30) cancel = true;
    out.notify()(std::move(update));
  };
  ASSERT_EQ(ops::download_device_data(link(), ref(), ops::SENSOR_LOGGING, settings, cancelling, cancel).outcome,
            ops::DownloadOutcome::Cancelled);
  ASSERT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);
  cancel = false;

  sim::SensorFaults silent;
  for (int i = 0; i < 4; ++i) silent.silent_uris.insert("/mem/endpoint/" + std::to_string(i));
  sensor->set_faults(silent);
  on_restart = [&] { sensor->set_faults({}); };
  out.lines.clear();
  const auto result = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(out.has("Resuming an interrupted download")) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(out.has(std::string(ops::NOT_DOWNLOAD_READY_TEXT)));
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);
}

// A run that ends after it put the sensor into "Downloading" and before it
// journaled any bucket (killed, or every attempt failed there): the sensor
// stays "Downloading", and the next run starts it again from the start
// instead of skipping it as not "Download ready".
TEST_F(AttemptRoom, ARunThatEndsBeforeItsFirstBucketLeavesTheSensorToTheNextRun) {
  start_sensor(20min);
  settings.attempts = 1;
  const ops::Notify silencing = [&](qfa::ProgressUpdate update) {
    if (const auto* m = std::get_if<qfa::DeviceMessage>(&update);
        m && m->message.starts_with("Estimated download time")) {
      sim::SensorFaults silent;
      silent.silent_uris = {"/mem/list"};
      sensor->set_faults(silent);
    }
    out.notify()(std::move(update));
  };
  ASSERT_EQ(ops::download_device_data(link(), ref(), ops::SENSOR_LOGGING, settings, silencing, cancel).outcome,
            ops::DownloadOutcome::Failed)
      << ::testing::PrintToString(out.lines);
  ASSERT_EQ(model().status(), sim::DeviceStatus::DOWNLOADING);
  sensor->set_faults({});

  out.lines.clear();
  const auto result = download(ops::SENSOR_LOGGING);
  ASSERT_EQ(result.outcome, ops::DownloadOutcome::Saved) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(out.has(std::string(ops::NOT_DOWNLOAD_READY_TEXT)));
  EXPECT_EQ(model().status(), sim::DeviceStatus::READY);

  // Another program's "Downloading" (no journal of ours) is still left alone.
  start_sensor(20min, 12);
  model().handle(sim::Method::PUT, "/info/settings", {{"s", static_cast<int>(sim::DeviceStatus::DOWNLOADING)}});
  out.lines.clear();
  EXPECT_EQ(download(ops::SENSOR_LOGGING).outcome, ops::DownloadOutcome::Skipped);
  EXPECT_TRUE(out.has(std::string(ops::NOT_DOWNLOAD_READY_TEXT)));
}

// A save folder that takes no file ends the job before any sensor is
// connected: one line naming the folder and the reason, no upload, the
// sensor untouched. As root, file access is checked as "nobody" for this
// thread alone (setfsuid), where the check runs.
TEST_F(AttemptRoom, UnwritableSaveFolderEndsTheJobBeforeAnyConnection) {
  start_sensor(5min);
  const auto device = ops::as_nimba(central->device_from_address(model().address_text()));
  central->close();  // the pool borrows the dongle
  const auto locked = dir / "locked";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                           std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  std::ofstream(dir / "plain") << "x";
  const bool root = ::geteuid() == 0;
  struct Case {
    std::filesystem::path folder;
    std::string reason;
    bool as_nobody = true;
  };
  std::vector<Case> cases{
      {locked, "Permission denied"},
      {locked / "new", "Permission denied"},
      {dir / "plain" / "sub", "Not a directory"},
  };
  // Even root may not add a file there.
  if (std::filesystem::is_directory("/proc/sys"))
    cases.push_back({"/proc/sys", root ? "it takes no new files" : "Permission denied", false});

  ops::BleWorkExecutor pool([this] { return world.ports(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    settings.folder = c.folder;
    out.lines.clear();
    if (root && c.as_nobody) ::setfsuid(65534);
    try {
      ops::run_download_job(notify(), {device}, pool, settings, false, std::make_shared<const ops::CancelFlag>(false));
      ADD_FAILURE() << "the job went on: " << ::testing::PrintToString(out.lines);
    } catch (const qfa::IOError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write to the save folder '" + c.folder.string() + "': " + c.reason);
    }
    if (root) ::setfsuid(0);
    EXPECT_TRUE(out.lines.empty()) << ::testing::PrintToString(out.lines);
    EXPECT_TRUE(servers.uploads().empty());
    EXPECT_EQ(model().status(), sim::DeviceStatus::DOWNLOAD_READY);
    EXPECT_FALSE(std::filesystem::exists(locked / "new"));
  }
  // A writable folder is created and keeps no trace of the check.
  settings.folder = dir / "fresh" / "out";
  ops::check_save_folder(settings.folder);
  EXPECT_EQ(files_in(settings.folder), 0u);
}

}  // namespace
