// `velmora-cli download` as a user runs it, against a simulated world of the
// test's own: which sensors are read, the paths on standard output, the exit
// status when one sensor fails, and a download killed mid-read (SIGKILL)
// that the next run finishes from its journal with the same table a
// download straight from the stored buckets gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

class CliDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("download_cli_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    simulation.reset();
    std::filesystem::remove_all(dir);
  }

  void start(const std::vector<std::pair<sim::DeviceStatus, double>>& sensors,
             const std::vector<sim::SensorFaults>& faults = {}) {
    sim::SimulationOptions options;
    options.dongles = 2;
    for (const auto& [status, hours] : sensors) {
      sim::SensorSetup setup;
      setup.status = status;
      setup.recorded_hours = hours;
      if (options.sensors.size() < faults.size()) setup.faults = faults[options.sensors.size()];
      options.sensors.push_back(setup);
    }
    simulation = std::make_unique<sim::Simulation>(options);
  }

  std::string command(const std::string& arguments) {
    std::string c;
    for (const auto& [name, value] : simulation->environment()) c += name + "='" + value + "' ";
    c += "XDG_CONFIG_HOME='" + (dir / "config").string() + "' VELMORA_DOWNLOAD_RETRY_WAIT_S=0.05 ";
    c += std::string(VELMORA_CLI) + " download --scan-seconds 1 --out " + (dir / "out").string() + " " + arguments;
    return c;
  }

  CliRun run(const std::string& arguments) {
    const auto err_file = dir / "stderr.txt";
    CliRun r{velmora::test::run_shell(command(arguments) + " 2>" + err_file.string() + " </dev/null"), {}};
    r.err = read_file(err_file);
    return r;
  }

  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  std::string bare(std::size_t i) {
    auto a = model(i)->address_text();
    a.erase(std::remove(a.begin(), a.end(), ':'), a.end());
    return a;
  }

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

  std::filesystem::path dir;
  std::unique_ptr<sim::Simulation> simulation;
};

// The table of a file: everything after the header's empty line.
std::string table_part(const std::string& file) {
  const std::string blank = std::string(ops::LINE_END) + std::string(ops::LINE_END);
  const auto at = file.find(blank);
  return at == std::string::npos ? file : file.substr(at + blank.size());
}

TEST_F(CliDownload, ReadsTheSensorsWithDataAndPrintsTheFilesSaved) {
  start({{sim::DeviceStatus::DOWNLOAD_READY, 0.1}, {sim::DeviceStatus::LOGGING, 0.1}, {sim::DeviceStatus::READY, 0.0}});
  const auto r = run("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  int of_first = 0;
  for (const auto& line : r.lines) {
    EXPECT_TRUE(std::filesystem::exists(line)) << line;
    EXPECT_EQ(std::filesystem::path(line).parent_path(), dir / "out");
    if (line.find(bare(0)) != std::string::npos) ++of_first;
    EXPECT_EQ(line.find(bare(2)), std::string::npos);
  }
  EXPECT_EQ(of_first, 2);
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::LOGGING);
  EXPECT_NE(r.err.find(model(1)->name() + ": Device is not 'Download ready'"), std::string::npos) << r.err;

  // --preview with the sensor named: only its preview.
  const auto p = run("--preview --device " + model(1)->address_text());
  EXPECT_EQ(p.exit_code, 0) << p.err;
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_TRUE(p.lines[0].ends_with(bare(1) + "_PREVIEW.csv"));
}

TEST_F(CliDownload, AFailingSensorFailsTheRunButNotTheOther) {
  // The second sensor loses every link soon after it was made.
  sim::SensorFaults lossy;
  lossy.link_loss_after_bytes = 400;
  start({{sim::DeviceStatus::DOWNLOAD_READY, 0.1}, {sim::DeviceStatus::DOWNLOAD_READY, 0.1}}, {{}, lossy});
  const auto r = run("");
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.lines.size(), 2u) << r.err;  // the first sensor's preview and logging files
  for (const auto& line : r.lines) EXPECT_NE(line.find(bare(0)), std::string::npos);
  EXPECT_NE(r.err.find(model(1)->name() + ": RuntimeError: Download failed: "), std::string::npos) << r.err;
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);
}

TEST_F(CliDownload, KilledMidReadTheNextRunFinishesFromTheJournal) {
  start({{sim::DeviceStatus::DOWNLOAD_READY, 1.0}});
  const auto expected = expected_logging_table(0);
  const auto journal_state = dir / "config" / "Dovrana" / "Velmora" / "download_journal" / (bare(0) + "_cbta_d") /
                             "state.json";
  // The tool itself as the child, so that its process id is the one killed.
  std::vector<std::pair<std::string, std::string>> env = simulation->environment();
  env.emplace_back("XDG_CONFIG_HOME", (dir / "config").string());
  const std::string out_dir = (dir / "out").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(VELMORA_CLI, VELMORA_CLI, "download", "--scan-seconds", "1", "--out", out_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once the journal holds a part of the logging data.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(journal_state) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(journal_state));
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOADING);

  const auto r = run("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Resuming an interrupted download"), std::string::npos) << r.err;
  std::string logging_file;
  for (const auto& line : r.lines)
    if (!line.ends_with("_PREVIEW.csv")) logging_file = line;
  ASSERT_FALSE(logging_file.empty()) << r.err;
  EXPECT_EQ(table_part(read_file(logging_file)), expected);
  EXPECT_FALSE(std::filesystem::exists(journal_state));
}

}  // namespace

// A save folder that takes no file ("/proc/sys", as a new user might pick):
// one line naming it, exit status 1, and no sensor connected, so no upload
// and no retries.
TEST_F(CliDownload, UnwritableSaveFolderFailsBeforeAnySensorIsConnected) {
  ASSERT_TRUE(std::filesystem::is_directory("/proc/sys"));
  start({{sim::DeviceStatus::DOWNLOAD_READY, 0.1}});
  std::string c;
  for (const auto& [name, value] : simulation->environment()) c += name + "='" + value + "' ";
  const auto err_file = dir / "stderr.txt";
  c += "XDG_CONFIG_HOME='" + (dir / "config").string() + "' VELMORA_DOWNLOAD_RETRY_WAIT_S=0.05 " +
       std::string(VELMORA_CLI) + " download --scan-seconds 1 --out /proc/sys 2>" + err_file.string() + " </dev/null";
  const auto r = velmora::test::run_shell(c);
  const auto err = read_file(err_file);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(err.starts_with("Error: Cannot write to the save folder '/proc/sys': ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOAD_READY);
}
