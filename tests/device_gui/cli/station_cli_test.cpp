// `velmora-cli station` and `velmora-cli ledger` as a station runs them,
// against a simulated world of the test's own: a pass with --once leaves
// every download-ready sensor READY with one file and one upload and the
// ledger lists them; a station killed (SIGKILL) in the middle of its
// downloads and started again finishes them from the journal with nothing
// lost or doubled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_gui/ops/csv_export.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/cli_run.hpp"

namespace {

namespace sim = velmora::sim;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

struct CliRun : velmora::test::CliRun {
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The table part of a file: everything after the header's empty line.
std::string table_part(const std::string& file) {
  const std::string blank = std::string(ops::LINE_END) + std::string(ops::LINE_END);
  const auto at = file.find(blank);
  return at == std::string::npos ? file : file.substr(at + blank.size());
}

class CliStation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("station_cli_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    simulation.reset();
    std::filesystem::remove_all(dir);
  }

  void start(std::size_t sensors, double hours) {
    sim::SimulationOptions options;
    options.dongles = 2;
    for (std::size_t i = 0; i < sensors; ++i) {
      sim::SensorSetup setup;
      setup.status = sim::DeviceStatus::DOWNLOAD_READY;
      setup.recorded_hours = hours;
      options.sensors.push_back(setup);
    }
    simulation = std::make_unique<sim::Simulation>(options);
  }

  std::vector<std::pair<std::string, std::string>> environment() {
    auto env = simulation->environment();
    env.emplace_back("XDG_CONFIG_HOME", (dir / "config").string());
    env.emplace_back("VELMORA_DOWNLOAD_RETRY_WAIT_S", "0.05");
    env.emplace_back("VELMORA_STATION_SCAN_S", "1");
    return env;
  }

  CliRun run(const std::string& arguments) {
    std::string c;
    for (const auto& [name, value] : environment()) c += name + "='" + value + "' ";
    const auto err_file = dir / "stderr.txt";
    c += std::string(VELMORA_CLI) + " " + arguments + " 2>" + err_file.string() + " </dev/null";
    CliRun r{velmora::test::run_shell(c), {}};
    r.err = read_file(err_file);
    return r;
  }

  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  std::string bare(std::size_t i) {
    auto a = model(i)->address_text();
    a.erase(std::remove(a.begin(), a.end(), ':'), a.end());
    return a;
  }
  std::filesystem::path data_dir() { return dir / "config" / "Dovrana" / "Velmora"; }

  // The table part of the logging file straight from the stored buckets.
  std::string expected_logging_table(std::size_t i) {
    std::vector<qfa::BucketStreamElement> elements;
    model(i)->with_storage([&](sim::SignalStorageModel& s) {
      for (auto seq : s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE)) {
        qfa::BucketStreamElement e;
        e.seq = seq;
        e.data = qfa::TimeSeriesParser().parse(s.find(seq)->payload);
        elements.push_back(std::move(e));
      }
    });
    auto table = ops::_format_buckets(elements);
    ops::format_df_logging_native_to_csv(table, model(i)->traits().storage_format);
    return ops::csv_text(table, std::nullopt);
  }

  // The files in the save folder, by sensor (bare address).
  std::map<std::string, std::vector<std::filesystem::path>> files_by_sensor() {
    std::map<std::string, std::vector<std::filesystem::path>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".")) continue;
      for (std::size_t i = 0; i < simulation->sensors().size(); ++i)
        if (name.find(bare(i)) != std::string::npos) out[bare(i)].push_back(entry.path());
    }
    return out;
  }

  // The logging tables of every sensor, taken before READY frees them.
  std::vector<std::string> expected_tables() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < simulation->sensors().size(); ++i) out.push_back(expected_logging_table(i));
    return out;
  }

  // Every sensor READY, with exactly one file holding what its storage held,
  // uploaded exactly once with that content; the ledger lists one saved
  // download per sensor with its file, size and upload.
  void expect_each_sensor_done_once(const std::vector<std::string>& expected) {
    const auto files = files_by_sensor();
    const auto uploads = simulation->servers().uploads();
    const auto ledger = run("ledger --json");
    ASSERT_EQ(ledger.exit_code, 0) << ledger.err;
    std::string text;
    for (const auto& line : ledger.lines) text += line + "\n";
    const auto listed = nlohmann::json::parse(text);
    ASSERT_TRUE(listed.is_array());
    // One saved download per sensor (a stopped one is listed as cancelled).
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const nlohmann::json& d) { return d["outcome"] == "saved"; }),
              static_cast<std::ptrdiff_t>(simulation->sensors().size()))
        << text;
    for (std::size_t i = 0; i < simulation->sensors().size(); ++i) {
      SCOPED_TRACE(model(i)->address_text());
      EXPECT_EQ(model(i)->status(), sim::DeviceStatus::READY);
      ASSERT_EQ(files.count(bare(i)), 1u);
      ASSERT_EQ(files.at(bare(i)).size(), 1u);
      const auto& file = files.at(bare(i))[0];
      const auto content = read_file(file);
      EXPECT_EQ(table_part(content), expected.at(i));
      const auto sent =
          std::count_if(uploads.begin(), uploads.end(), [&](const sim::Upload& u) { return u.csv == content; });
      EXPECT_EQ(sent, 1);
      const auto rows = std::count_if(listed.begin(), listed.end(), [&](const nlohmann::json& d) {
        return d["address"] == model(i)->address_text() && d["outcome"] == "saved" && d["file"] == file.string() &&
               d["size"] == std::filesystem::file_size(file) && d["sha256"].get<std::string>().size() == 64 &&
               d["upload"]["outcome"] == "sent" && d["upload"]["attempts"] == 1;
      });
      EXPECT_EQ(rows, 1) << text;
    }
  }

  std::filesystem::path dir;
  std::unique_ptr<sim::Simulation> simulation;
};

TEST_F(CliStation, OncePassLeavesEverySensorReadyWithOneFileAndUpload) {
  start(3, 0.1);
  const auto expected = expected_tables();
  const auto r = run("station --once --out " + (dir / "out").string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t saved = 0;
  std::size_t ready = 0;
  for (const auto& line : r.lines) {
    if (line.starts_with("saved ")) ++saved;
    if (line.starts_with("state ") && line.ends_with(" cbta:d ready")) ++ready;
  }
  EXPECT_EQ(saved, 3u) << r.err;
  EXPECT_EQ(ready, 3u);
  EXPECT_EQ(simulation->servers().uploads().size(), 3u);
  expect_each_sensor_done_once(expected);

  // The ledger's filters; a filter that cannot be read is a usage error.
  const auto one = run("ledger --device " + bare(0));
  EXPECT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_NE(one.lines[0].find(model(0)->address_text() + " cbta:d saved "), std::string::npos) << one.lines[0];
  EXPECT_TRUE(run("ledger --since 2999-01-01").lines.empty());
  for (const auto* bad : {"ledger --since yesterday", "ledger --since 2024-02-30", "ledger --device 'x OR 1=1'",
                          "station --then erased"}) {
    const auto b = run(bad);
    EXPECT_EQ(b.exit_code, 2) << bad << ": " << b.err;
    EXPECT_TRUE(b.lines.empty()) << bad;
  }
}

// Killed at two points: as soon as a sensor was put into "Downloading"
// (before any bucket was kept), and once a journal holds buckets. The next
// run takes both sensors up again and finishes them.
TEST_F(CliStation, KilledMidwayTheNextRunFinishesWithNothingLostOrDoubled) {
  const auto journals = [this] { return data_dir() / "download_journal"; };
  // The bytes of buckets a sensor's journal says it holds.
  auto journal_bytes = [&](std::size_t i) -> std::uint64_t {
    const auto state = journals() / (bare(i) + "_cbta_d") / "state.json";
    std::ifstream in(state);
    if (!in) return 0;
    try {
      return nlohmann::json::parse(in).value("data_bytes", std::uint64_t{0});
    } catch (const std::exception&) {
      return 0;
    }
  };
  struct Case {
    const char* name;
    std::function<bool()> kill_when;
  };
  const Case cases[] = {
      {"as soon as a sensor is Downloading",
       [&] {
         return model(0)->status() == sim::DeviceStatus::DOWNLOADING ||
                model(1)->status() == sim::DeviceStatus::DOWNLOADING;
       }},
      {"once a journal holds buckets", [&] { return journal_bytes(0) > 0 || journal_bytes(1) > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    simulation.reset();
    start(2, 0.5);
    const auto expected = expected_tables();
    auto env = environment();
    const std::string out_dir = (dir / "out").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(VELMORA_CLI, VELMORA_CLI, "station", "--once", "--out", out_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!c.kill_when() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const bool reached = c.kill_when();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto r = run("station --once --out " + out_dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(simulation->servers().uploads().size(), 2u) << ::testing::PrintToString(r.lines);
    expect_each_sensor_done_once(expected);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_FALSE(std::filesystem::exists(journals() / (bare(i) + "_cbta_d") / "state.json"));
  }
}

// SIGTERM (a service manager's stop) in the middle of a download: the
// station stops after the bucket in hand, keeps what it read in the
// journal, says "Stopped" and ends with 130; the next run finishes it.
TEST_F(CliStation, SigtermStopsCleanlyAndTheJournalKeepsTheDownload) {
  start(1, 0.5);
  const auto expected = expected_tables();
  auto env = environment();
  const std::string out_dir = (dir / "out").string();
  const auto events = dir / "events.txt";
  const auto errors = dir / "errors.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(VELMORA_CLI, VELMORA_CLI, "station", "--out", out_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stopped once its download has reported progress.
  auto progressed = [&] { return read_file(events).find("\nprogress ") != std::string::npos; };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!progressed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool reached = progressed();
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(reached) << read_file(events);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(read_file(errors), "Stopped\n");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOADING);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "download_journal" / (bare(0) + "_cbta_d") / "state.json"));
  EXPECT_TRUE(simulation->servers().uploads().empty());

  const auto r = run("station --once --out " + out_dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_each_sensor_done_once(expected);
}

}  // namespace
