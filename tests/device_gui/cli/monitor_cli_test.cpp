// `velmora-cli monitor` as a program: readings of every simulated sensor,
// decoded from the adverts to what the simulated wearers' core temperature
// was, written to standard output and a CSV file; a heat-stressed wearer
// fires one alert and the run ends with status 3.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "simulator/simulation.hpp"
#include "tests/support/cli_run.hpp"

namespace {

namespace sim = velmora::sim;
using velmora::test::run_cli;
using velmora::test::run_shell;

// Every line of standard output must be one JSON object; a line that is not JSON makes the parse
// throw and the test fail.
std::vector<nlohmann::json> json_lines(const velmora::test::CliRun& run) {
  std::vector<nlohmann::json> out;
  for (const auto& line : run.lines) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A missing file yields an empty vector.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the built-in simulated world for 3 seconds; with `--json` each reading is one line.
TEST(CliMonitor, SimulatedWorldGivesReadingsOfEverySensorWithTheQualityInTheLowestDigit) {
  const auto run = run_cli("monitor --simulate --seconds 3 --json");
  EXPECT_EQ(run.exit_code, 0);
  std::set<std::string> heard;
  for (const auto& j : json_lines(run)) {
    heard.insert(j["address"].get<std::string>());
    // A reading with no temperature must carry quality 0.
    if (j["core_temp"].is_null()) {
      EXPECT_EQ(j["quality"], 0);
      continue;
    }
    const auto milli = std::llround(j["core_temp"].get<double>() * 1000.0);
    // The quality is the thousandths' lowest digit modulo 5, so for 37.013 °C, 13013 % 5 is 3.
    EXPECT_EQ(milli % 5, j["quality"].get<int>()) << j.dump();
    EXPECT_TRUE(j["rssi"].is_number());
  }
  // Five distinct addresses must appear within the 3 seconds.
  EXPECT_EQ(heard.size(), 5u);
}

TEST(CliMonitor, ReadingsMatchTheWearersAndAHeatStressedOneFiresOneAlert) {
  sim::SimulationOptions options;
  options.dongles = 2;
  // Only the middle sensor (index 1) is heat-stressed, so it alone may cross the alert level.
  for (const auto wearer : {sim::Wearer::Ordinary, sim::Wearer::HeatStress, sim::Wearer::Ordinary}) {
    sim::SensorSetup setup;
    setup.status = sim::DeviceStatus::LOGGING;
    setup.wearer = wearer;
    setup.heat_ramp_minutes = 0.3;  // 37.2 to 39.8 °C in 18 s: above 39.0 from 12.5 s to 23.5 s
    options.sensors.push_back(setup);
  }
  sim::Simulation simulation(options);
  const auto dir = std::filesystem::temp_directory_path() / ("velmora_monitor_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command;
  for (const auto& [name, value] : simulation.environment()) command += name + "='" + value + "' ";
  // With `--hold 5` the stressed wearer's 11 s above 39.0 °C is long enough for an alert, and exit
  // status 3 marks a run that fired one.
  const auto run = run_shell(command + VELMORA_CLI + " monitor --seconds 26 --json --alert-above 39.0 --hold 5 --csv " +
                             (dir / "readings.csv").string() + " 2>" + (dir / "stderr.txt").string() +
                             " </dev/null");
  EXPECT_EQ(run.exit_code, 3);

  const auto models = simulation.sensors();
  std::map<std::string, std::shared_ptr<sim::SensorModel>> by_address;
  for (const auto& model : models) by_address[model->address_text()] = model;
  // Device time against the wall clock the readings are stamped with.
  const auto now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::map<std::string, int> readings;
  for (const auto& j : json_lines(run)) {
    const auto& model = by_address.at(j["address"].get<std::string>());
    ++readings[model->address_text()];
    if (j["core_temp"].is_null()) continue;
    const double decoded = j["core_temp"].get<double>();
    // Converts the reading's wall-clock time to device time, taking the offset between the two
    // clocks as the same now as when the advert was read.
    const auto offset_us = model->device_time_us() - now_us();
    const auto t_us = static_cast<std::int64_t>(j["time"].get<double>() * 1e6) + offset_us;
    // The advert was taken during the pass that ends at the reading's time.
    double low = 1e9, high = -1e9;
    // 31 points 50 ms apart cover the 1.5 s before the reading; the decoded value must lie within
    // the core temperature's range over that window.
    for (int step = 0; step <= 30; ++step) {
      const double c = model->physiology().at(t_us - step * 50'000).core_c;
      low = std::min(low, c);
      high = std::max(high, c);
    }
    // Thousandths with the lowest digit holding the quality.
    EXPECT_GE(decoded, low - 0.0091) << j.dump();
    EXPECT_LE(decoded, high + 0.0091) << j.dump();
  }
  // The three sensors set up here must all have been heard.
  EXPECT_EQ(readings.size(), 3u);

  const auto errors = file_lines(dir / "stderr.txt");
  std::vector<std::string> alerts;
  for (const auto& line : errors) {
    if (line.rfind("Alert", 0) == 0) alerts.push_back(line);
  }
  // Exactly one alert line: the stressed wearer fires once, and the ordinary wearers never cross
  // 39.0 °C.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].rfind("Alert: " + models[1]->name() + " (" + models[1]->address_text() + ") above 39.0 °C", 0),
            0u)
      << alerts[0];

  const auto csv = file_lines(dir / "readings.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.front(), "time,address,name,state,core_temp_c,quality,rssi_dbm");
  // The CSV holds its header plus one row per reading printed on standard output.
  EXPECT_EQ(csv.size(), run.lines.size() + 1);
  std::filesystem::remove_all(dir);
}

TEST(CliMonitor, BadCommandLinesAreUsageErrors) {
  // Zero seconds, a low limit above the high one, a negative hold and a non-numeric limit must
  // each be refused.
  for (const char* arguments : {"monitor --seconds 0", "monitor --alert-below 39 --alert-above 38",
                                "monitor --hold -1", "monitor --alert-above x"}) {
    SCOPED_TRACE(arguments);
    // Exit status 2 marks a usage error, unlike 3 for a fired alert.
    EXPECT_EQ(run_cli(arguments).exit_code, 2);
  }
}

}  // namespace
