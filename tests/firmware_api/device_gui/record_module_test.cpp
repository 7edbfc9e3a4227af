// The sample tool's Record tab in its window (offscreen, real widgets) with
// the generic scan panel on one emulated dongle and simulated sensors: the
// sensor list, reads that save what the sensor recorded (checked against the
// sensor's own buckets), cancelled reads, retries of a sensor that does not
// answer, empty sensors and the file names; reads queued behind a cancelled
// one, a file the disk will not take, and the erase that leaves unsaved data
// alone; plus the CSV form and the file naming rules on their own.
#include "firmware_api/device_gui/record_module.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "firmware_api/device_gui/sample_tool.hpp"
#include "firmware_api/device_gui/scan_module.hpp"
#include "firmware_api/sensor/time_util.hpp"
#include "simulator/signal_storage.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/timeseries_reader.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    out.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The files in `dir`, by name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora_record_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Answers every message box that shows up (a timer that also runs inside
// the box's own event loop) and keeps their texts.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer(answer) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (auto* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        texts.push_back(box->text().toStdString());
        box->button(this->answer)->click();
      }
    });
    timer_.start();
  }
  QMessageBox::StandardButton answer;
  std::vector<std::string> texts;

 private:
  QTimer timer_;
};

// While it lives, no file of this process may grow beyond `bytes`: a disk
// that takes small files and refuses big ones.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

// ---------------------------------------------------------------- pure parts

TEST(RecordFiles, NamesCarryTimeNamePartDeviceSensorAndACounter) {
  TempDir dir;
  std::tm tm{};
  tm.tm_year = 116, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 14, tm.tm_min = 7, tm.tm_sec = 9, tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const auto sub = dir.path() / "new" / "dir";
  const auto first = qfa_gui::record_file_path(sub, when, "trial 1", "NIMBA AB:CD", "C6:55:44:33:AB:CD", "cbta:d", false);
  EXPECT_EQ(first, sub / "160305_1407_trial-1_NIMBA-ABCD_C6554433ABCD_cbta-d.csv");
  EXPECT_TRUE(fs::is_directory(sub));
  std::ofstream(first) << "x";
  const auto second = qfa_gui::record_file_path(sub, when, "trial 1", "NIMBA AB:CD", "C6:55:44:33:AB:CD", "cbta:d", false);
  EXPECT_EQ(second, sub / "160305_1407_trial-1_NIMBA-ABCD_C6554433ABCD_cbta-d_1.csv");
  std::ofstream(second) << "x";
  EXPECT_EQ(qfa_gui::record_file_path(sub, when, "trial 1", "NIMBA AB:CD", "C6:55:44:33:AB:CD", "cbta:d", false),
            sub / "160305_1407_trial-1_NIMBA-ABCD_C6554433ABCD_cbta-d_2.csv");
  // An empty name part, an unfinished read; odd characters go.
  EXPECT_EQ(qfa_gui::record_file_path(sub, when, "", "N/../x", "C6:55:44:33:AB:CD", "cbta:h", true),
            sub / "160305_1407__Nx_C6554433ABCD_cbta-h_INCOMPLETE_DATA.csv");
  // A name part far beyond what a file name holds is cut, whole characters
  // only, so the files can still be made, counter included.
  std::string long_part;
  for (int i = 0; i < 600; ++i) long_part += "\xC3\xA9";  // é
  for (int copy = 0; copy < 2; ++copy) {
    const auto path = qfa_gui::record_file_path(sub, when, long_part, "NIMBA AB:CD", "C6:55:44:33:AB:CD", "cbta:d", false);
    const auto name = path.filename().string();
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("160305_1407_\xC3\xA9"));
    EXPECT_TRUE(name.ends_with(copy == 0 ? "\xC3\xA9_NIMBA-ABCD_C6554433ABCD_cbta-d.csv"
                                         : "\xC3\xA9_NIMBA-ABCD_C6554433ABCD_cbta-d_1.csv"));
    std::ofstream file(path);
    EXPECT_TRUE(file << "x");
  }
}

TEST(RecordCsv, TimesInTheLocalZoneWithTheOffsetOfTheFirstRow) {
  velmora::test::ScopedEnv zone{{"TZ", "Europe/Berlin"}};
  // 2016-03-05 13:07:09.25 UTC, every 0.5 s, two int16 columns; then a
  // second table with a metadata level.
  const std::int64_t t0 = 1457183229250000;
  qfa::TimeSeriesTable table(qfa::TimeIndex::range(t0, 500000, 2),
                             {qfa::Column(std::vector<std::int16_t>{1, -2}), qfa::Column(std::vector<std::int16_t>{3, 4})});
  EXPECT_EQ(qfa_gui::record_csv_text(table),
            "sep=,\nUTC-OFS=+0100,0,1\n2016-03-05 14:07:09.250000,1,3\n2016-03-05 14:07:09.750000,-2,4\n");
  table.set_metadata_id(7);
  EXPECT_EQ(lines_of(qfa_gui::record_csv_text(table))[1], "UTC-OFS=+0100,metadata_id,0,1");
  EXPECT_EQ(lines_of(qfa_gui::record_csv_text(table))[2], "2016-03-05 14:07:09.250000,7,1,3");
  // Summer time.
  const qfa::TimeSeriesTable summer(qfa::TimeIndex::range(1467723600000000, 1000000, 1),
                                    {qfa::Column(std::vector<std::int32_t>{5})});
  EXPECT_EQ(qfa_gui::record_csv_text(summer), "sep=,\nUTC-OFS=+0200,0\n2016-07-05 15:00:00.000000,5\n");
  EXPECT_EQ(qfa_gui::record_csv_text(std::nullopt), "sep=,\n");
}

TEST(RecordCsv, ElementsJoinInSequenceOrderAndMismatchedOnesFail) {
  const auto element = [](std::int64_t seq, std::int64_t t0, std::vector<std::int16_t> values) {
    qfa::BucketStreamElement e;
    e.seq = seq;
    const auto rows = values.size();
    e.data = qfa::TimeSeriesTable(qfa::TimeIndex::range(t0, 1000, rows), {qfa::Column(std::move(values))});
    return e;
  };
  const auto joined = qfa_gui::join_elements({element(9, 2000, {3}), element(4, 0, {1, 2})});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->rows(), 3u);
  EXPECT_EQ(joined->column(0).at(2), 3);
  EXPECT_FALSE(qfa_gui::join_elements({}));
  auto odd = element(5, 3000, {1});
  odd.data = qfa::TimeSeriesTable(qfa::TimeIndex::range(3000, 1000, 1), {qfa::Column(std::vector<std::int32_t>{1})});
  try {
    qfa_gui::join_elements({element(4, 0, {1}), odd});
    FAIL();
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), qfa_gui::CSV_FAILED_TEXT);
  }
}

// ---------------------------------------------------------------- the tab

sim::SensorSetup sensor(sim::DeviceStatus status, double hours) {
  sim::SensorSetup s;
  s.status = status;
  s.recorded_hours = hours;
  return s;
}

class RecordTabTest : public ::testing::Test {
 protected:
  void start(std::vector<sim::SensorSetup> sensors, qfa_gui::RecordSettings settings = short_settings()) {
    velmora::test::qt_app();
    sim::SimulationOptions options;
    options.dongles = 1;
    options.sensors = std::move(sensors);
    // The generic panel looks for the byte-stream service.
    for (auto& s : options.sensors) s.advertises_byte_stream = true;
    simulation = std::make_unique<sim::Simulation>(options);
    qfa::DeviceSettings device;
    device.scan_timeout = 0.3;
    device.connect_timeout = 1.0;
    device.connect_retries = 1;
    const auto ports = simulation->world().ports();
    window = qfa_gui::make_sample_tool_window({}, device, [ports] { return ports; }, settings);
    for (auto* t : window->tab_frames()) {
      if (auto* r = dynamic_cast<qfa_gui::RecordFrame*>(t)) tab = r;
    }
    scan = dynamic_cast<qfa_gui::ScanFrame*>(window->scan_frame());
    ASSERT_NE(tab, nullptr);
    ASSERT_NE(scan, nullptr);
    // Scan until every sensor is listed, then stop.
    scan->scan_button()->click();
    const auto expected = QStringLiteral("Device count: %1").arg(simulation->sensors().size());
    ASSERT_TRUE(velmora::test::process_events_until([&] { return scan->count_label()->text() == expected; }, 20s));
    scan->stop_button()->click();
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !scan->scanning(); }));
  }

  static qfa_gui::RecordSettings short_settings() {
    qfa_gui::RecordSettings settings;
    settings.request_retry_wait_s = 0.2;
    settings.value_retry_wait_s = 0.2;
    settings.progress_interval_s = 0.0;
    settings.client_options.request_timeout_s = 0.6;
    return settings;
  }

  void TearDown() override { window.reset(); }

  // "Sensor list" over every listed device; true once the buttons are enabled.
  bool list_sensors() {
    tab->sensor_list_button()->click();
    return velmora::test::process_events_until([&] { return tab->read_button()->isEnabled(); }, 30s);
  }
  std::vector<std::string> listed_sensors() const {
    std::vector<std::string> out;
    for (const auto& data : tab->sensor_list()->item_data()) out.push_back(std::any_cast<std::string>(data));
    std::sort(out.begin(), out.end());
    return out;
  }
  // "Stop record and save" into `dir`; true once the read has ended.
  bool read(const fs::path& dir, const std::string& name = "run") {
    tab->data_path_entry()->setText(QString::fromStdString(dir.string()));
    tab->file_name_entry()->setText(QString::fromStdString(name));
    tab->read_button()->click();
    if (!tab->cancel_button()->isVisibleTo(tab)) return false;
    return velmora::test::process_events_until([&] { return !tab->cancel_button()->isVisibleTo(tab); }, 60s);
  }
  // The device's row history, messages only.
  std::vector<std::string> history(sim::SensorModel& model) const {
    std::vector<std::string> out;
    const int row = tab->device_table()->row_of(model.address_text());
    if (row < 0) return out;
    for (const auto& [when, message] : tab->device_table()->history(row)) out.push_back(message);
    return out;
  }
  bool has_message(sim::SensorModel& model, const std::string& text) const {
    const auto h = history(model);
    return std::find(h.begin(), h.end(), text) != h.end();
  }
  // The device's row lines that begin with `prefix`.
  std::vector<std::string> lines_starting(sim::SensorModel& model, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : history(model)) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // "Clear storage", answering its question with `answer`; the texts of the
  // boxes it showed.
  std::vector<std::string> clear_storage(QMessageBox::StandardButton answer) {
    BoxAnswerer boxes(answer);
    tab->clear_button()->click();
    return boxes.texts;
  }
  bool storage_empty(sim::SensorModel& model) {
    bool empty = false;
    model.with_storage([&](sim::SignalStorageModel& storage) { empty = storage.empty(); });
    return empty;
  }
  // Chooses the one listed sensor `id`.
  void choose_sensor(const std::string& id) {
    const auto& data = tab->sensor_list()->item_data();
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (std::any_cast<std::string>(data[i]) == id) return tab->sensor_list()->set_selection({static_cast<int>(i)});
    }
    FAIL() << "not listed: " << id;
  }
  // The file of `model` for `sensor` ("cbta-d"), empty when there is none.
  static fs::path file_for(const fs::path& dir, sim::SensorModel& model, const std::string& sensor) {
    auto address = model.address_text();
    address.erase(std::remove(address.begin(), address.end(), ':'), address.end());
    for (const auto& f : files_in(dir)) {
      if (f.find(address) != std::string::npos && f.find("_" + sensor) != std::string::npos) return dir / f;
    }
    return {};
  }

  // Every row of a sensor's chain, oldest first, as the sensor stored it:
  // (time stamp, values).
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> stored_rows(sim::SensorModel& model,
                                                                              int endpoint) {
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> out;
    model.with_storage([&](sim::SignalStorageModel& storage) {
      auto chain = storage.chain(endpoint);
      std::reverse(chain.begin(), chain.end());
      for (const auto seq : chain) {
        const auto series = velmora::testing::read_timeseries(storage.find(seq)->payload);
        if (!series) continue;
        for (int r = 0; r < series->rows; ++r) {
          std::vector<std::int64_t> values;
          for (int c = 0; c < series->channels; ++c) values.push_back(series->at(r, c));
          out.emplace_back(series->index[static_cast<std::size_t>(r)], std::move(values));
        }
      }
    });
    return out;
  }

  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<qfa_gui::DeviceGui> window;
  qfa_gui::RecordFrame* tab = nullptr;
  qfa_gui::ScanFrame* scan = nullptr;
};

TEST_F(RecordTabTest, SavesWhatTheSensorRecordedOneFilePerSensor) {
  velmora::test::ScopedEnv zone{{"TZ", "Europe/Berlin"}};
  start({sensor(sim::DeviceStatus::LOGGING, 0.2), sensor(sim::DeviceStatus::READY, 0.0)});
  EXPECT_FALSE(tab->read_button()->isEnabled());
  ASSERT_TRUE(list_sensors());
  EXPECT_EQ(listed_sensors(), (std::vector<std::string>{"cbta:d", "cbta:h"}));
  EXPECT_EQ(tab->remembered_devices().size(), 2u);

  TempDir dir;
  const auto out = dir.path() / "data";  // made by the read
  ASSERT_TRUE(read(out));
  auto& logging = *simulation->sensors()[0];
  auto& ready = *simulation->sensors()[1];
  EXPECT_TRUE(has_message(logging, "Data saved")) << ::testing::PrintToString(history(logging));
  EXPECT_TRUE(has_message(logging, "Reading from device"));

  // Two sensors on each device, nothing incomplete.
  const auto files = files_in(out);
  ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  const std::regex name(R"(\d{6}_\d{4}_run_NIMBA-[0-9A-Za-z]+_[0-9A-F]{12}_cbta-[dh]\.csv)");
  for (const auto& f : files) EXPECT_TRUE(std::regex_match(f, name)) << f;

  const auto file_of = [&](sim::SensorModel& model, const std::string& sensor) {
    auto address = model.address_text();
    address.erase(std::remove(address.begin(), address.end(), ':'), address.end());
    for (const auto& f : files) {
      if (f.find(address) != std::string::npos && f.find(sensor) != std::string::npos) return out / f;
    }
    return fs::path{};
  };
  // The empty sensor: the first line alone.
  EXPECT_EQ(read_file(file_of(ready, "cbta-d")), "sep=,\n");
  EXPECT_EQ(read_file(file_of(ready, "cbta-h")), "sep=,\n");

  // The recorded sensor: every stored row, oldest first, values equal.
  for (const auto& [endpoint, id] : {std::pair{sim::SignalStorageModel::ENDPOINT_NATIVE, "cbta-d"},
                                     std::pair{sim::SignalStorageModel::ENDPOINT_PREVIEW, "cbta-h"}}) {
    SCOPED_TRACE(id);
    const auto expected = stored_rows(logging, endpoint);
    ASSERT_FALSE(expected.empty());
    const auto lines = lines_of(read_file(file_of(logging, id)));
    ASSERT_EQ(lines.size(), expected.size() + 2);
    EXPECT_EQ(lines[0], "sep=,");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(UTC-OFS=\+0[12]00(,metadata_id)?(,\d+)+)"))) << lines[1];
    const bool metadata = lines[1].find("metadata_id") != std::string::npos;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto cells = split(lines[i + 2]);
      ASSERT_FALSE(cells.empty());
      EXPECT_EQ(qfa::datetime_to_int64_timestamp(cells[0]), expected[i].first) << lines[i + 2];
      cells.erase(cells.begin(), cells.begin() + (metadata ? 2 : 1));
      std::vector<std::int64_t> values;
      for (const auto& c : cells) values.push_back(std::stoll(c));
      ASSERT_EQ(values, expected[i].second) << "row " << i;
    }
  }
}

TEST_F(RecordTabTest, ChosenSensorsOnlyAndASecondSaveInTheSameMinuteCounts) {
  start({sensor(sim::DeviceStatus::LOGGING, 0.05)});
  ASSERT_TRUE(list_sensors());
  // Both saves must fall into one minute.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_sec > 40) std::this_thread::sleep_for(std::chrono::seconds(61 - local.tm_sec));
  tab->sensor_list()->set_selection({0});
  const auto chosen = std::any_cast<std::string>(tab->sensor_list()->get_selection().at(0));
  TempDir dir;
  ASSERT_TRUE(read(dir.path(), "same"));
  ASSERT_TRUE(read(dir.path(), "same"));
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  std::string id = chosen;
  std::replace(id.begin(), id.end(), ':', '-');
  EXPECT_NE(files[0].find("_" + id + ".csv"), std::string::npos) << files[0];
  EXPECT_NE(files[1].find("_" + id + "_1.csv"), std::string::npos) << files[1];
  EXPECT_EQ(read_file(dir.path() / files[0]), read_file(dir.path() / files[1]));
}

TEST_F(RecordTabTest, CancelledReadSavesWhatArrivedAsIncomplete) {
  auto settings = short_settings();
  start({sensor(sim::DeviceStatus::LOGGING, 3.0), sensor(sim::DeviceStatus::LOGGING, 0.05)}, settings);
  ASSERT_TRUE(list_sensors());
  TempDir dir;
  tab->data_path_entry()->setText(QString::fromStdString(dir.path().string()));
  tab->read_button()->click();
  // Cancel once some buckets of the first device have arrived.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return tab->progress_bar()->value() > 0; }, 30s));
  tab->cancel_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !tab->cancel_button()->isVisibleTo(tab); }, 30s));
  EXPECT_FALSE(tab->cancel_requested());
  auto& first = *simulation->sensors()[0];
  EXPECT_TRUE(has_message(first, "Reading cancelled")) << ::testing::PrintToString(history(first));
  // The second device is not read after a cancel.
  EXPECT_FALSE(has_message(*simulation->sensors()[1], "Reading from device"));
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  std::size_t rows = 0;
  for (const auto& f : files) {
    EXPECT_NE(f.find("_INCOMPLETE_DATA.csv"), std::string::npos) << f;
    rows += lines_of(read_file(dir.path() / f)).size();
  }
  // Something arrived, but not all of the three hours.
  EXPECT_GT(rows, 2u);
  EXPECT_LT(rows, stored_rows(first, sim::SignalStorageModel::ENDPOINT_NATIVE).size());
}

TEST_F(RecordTabTest, ASensorAnswering504IsRetriedUntilCancelled) {
  start({sensor(sim::DeviceStatus::LOGGING, 0.05)});
  ASSERT_TRUE(list_sensors());
  // From now on the storage's root gets no answer: every attempt times out.
  auto& model = *simulation->sensors()[0];
  httplib::Client http("127.0.0.1", simulation->servers().port());
  auto put = http.Put(("/control/sensors/" + model.address_text() + "/faults").c_str(),
                      R"({"silent_uris": ["/mem"]})", "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200);
  TempDir dir;
  tab->data_path_entry()->setText(QString::fromStdString(dir.path().string()));
  tab->read_button()->click();
  const auto retries = [&] {
    const auto h = history(model);
    return std::count(h.begin(), h.end(), std::string("Retrying in 0.2s"));
  };
  // More retries than the value-error budget: a time-out has no limit.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return retries() >= 5; }, 60s))
      << ::testing::PrintToString(history(model));
  const auto h = history(model);
  EXPECT_NE(std::find_if(h.begin(), h.end(),
                         [](const std::string& m) { return m.rfind("There has been a request error: ", 0) == 0; }),
            h.end());
  EXPECT_TRUE(tab->cancel_button()->isVisibleTo(tab));
  tab->cancel_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !tab->cancel_button()->isVisibleTo(tab); }, 30s));
  // Nothing was read: no storage element, no file.
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(RecordTabTest, AFileTheDiskRefusesLeavesTheOtherFilesAndTheStorage) {
  start({sensor(sim::DeviceStatus::LOGGING, 0.2)});
  ASSERT_TRUE(list_sensors());
  auto& model = *simulation->sensors()[0];
  const auto question = std::string("Erase the recorded data of 1 sensor(s)? Data not saved to a file is lost.");
  TempDir dir;
  {
    // The native data's file (first in line) is too big, the preview's fits.
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(read(dir.path()));
  }
  EXPECT_EQ(lines_starting(model, "Unexpected exception: ").size(), 1u) << ::testing::PrintToString(history(model));
  EXPECT_FALSE(has_message(model, "Data saved"));
  // The preview is saved whole; no cut-short native file is left behind.
  ASSERT_EQ(files_in(dir.path()).size(), 1u) << ::testing::PrintToString(files_in(dir.path()));
  const auto preview = file_for(dir.path(), model, "cbta-h");
  ASSERT_FALSE(preview.empty());
  EXPECT_EQ(lines_of(read_file(preview)).size(),
            stored_rows(model, sim::SignalStorageModel::ENDPOINT_PREVIEW).size() + 2);

  // "No" erases nothing; "Yes" is refused for the unsaved native data.
  EXPECT_EQ(clear_storage(QMessageBox::No), std::vector<std::string>{question});
  EXPECT_EQ(clear_storage(QMessageBox::Yes), std::vector<std::string>{question});
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return !lines_starting(model, qfa_gui::ERASE_REFUSED_PREFIX).empty(); }, 30s));
  const auto refused = lines_starting(model, qfa_gui::ERASE_REFUSED_PREFIX);
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(history(model));
  EXPECT_NE(refused[0].find("cbta:d"), std::string::npos) << refused[0];
  EXPECT_FALSE(has_message(model, "Erasing storage"));
  EXPECT_FALSE(storage_empty(model));

  // Once a read has saved everything, the erase goes ahead.
  TempDir again;
  ASSERT_TRUE(read(again.path()));
  EXPECT_EQ(files_in(again.path()).size(), 2u);
  clear_storage(QMessageBox::Yes);
  ASSERT_TRUE(velmora::test::process_events_until([&] { return has_message(model, "Erase complete"); }, 30s))
      << ::testing::PrintToString(history(model));
  EXPECT_TRUE(storage_empty(model));
}

TEST_F(RecordTabTest, AReadQueuedBehindACancelledOneReadsAndTheEraseKeepsWhatWasNotSaved) {
  start({sensor(sim::DeviceStatus::LOGGING, 3.0), sensor(sim::DeviceStatus::LOGGING, 0.2)});
  ASSERT_TRUE(list_sensors());
  auto& first = *simulation->sensors()[0];
  auto& second = *simulation->sensors()[1];
  TempDir dir;
  tab->data_path_entry()->setText(QString::fromStdString(dir.path().string()));
  // A long read of the native data, and behind it a read of the preview.
  choose_sensor("cbta:d");
  tab->read_button()->click();
  choose_sensor("cbta:h");
  tab->read_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return tab->progress_bar()->value() > 0; }, 30s));
  tab->cancel_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !tab->cancel_button()->isVisibleTo(tab); }, 60s));
  EXPECT_FALSE(tab->cancel_requested());

  // The cancel ended the first read only; the second read saved the preview
  // of both devices whole.
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_NE(file_for(dir.path(), first, "cbta-d_INCOMPLETE_DATA").string(), "");
  EXPECT_TRUE(file_for(dir.path(), second, "cbta-d").empty());
  for (auto* model : {&first, &second}) {
    const auto preview = file_for(dir.path(), *model, "cbta-h");
    ASSERT_FALSE(preview.empty());
    EXPECT_EQ(preview.string().find(qfa_gui::INCOMPLETE_SUFFIX), std::string::npos) << preview;
    EXPECT_EQ(lines_of(read_file(preview)).size(),
              stored_rows(*model, sim::SignalStorageModel::ENDPOINT_PREVIEW).size() + 2);
  }

  // The native data of the first device was saved incomplete, that of the
  // second not at all: neither device is erased.
  clear_storage(QMessageBox::Yes);
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] {
        return !lines_starting(first, qfa_gui::ERASE_REFUSED_PREFIX).empty() &&
               !lines_starting(second, qfa_gui::ERASE_REFUSED_PREFIX).empty();
      },
      30s));
  EXPECT_NE(lines_starting(first, qfa_gui::ERASE_REFUSED_PREFIX)[0].find(qfa_gui::INCOMPLETE_SUFFIX),
            std::string::npos);
  EXPECT_NE(lines_starting(second, qfa_gui::ERASE_REFUSED_PREFIX)[0].find(qfa_gui::NOT_READ_REASON),
            std::string::npos);
  EXPECT_FALSE(storage_empty(first));
  EXPECT_FALSE(storage_empty(second));
}

}  // namespace
