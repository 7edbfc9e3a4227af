// velmora-cli as a user runs it: the scan subcommand against the simulated
// world, the utility subcommands (info, state, sync-dms) against a world this
// test builds and inspects, and the usage errors of the command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/simulation.hpp"

namespace {

namespace sim = velmora::sim;

struct CliRun {
  int exit_code = -1;
  std::vector<std::string> lines;
};

// Runs the tool with `arguments` (and the settings in `environment`, which
// hold no quotes), collecting its standard output by line; standard input is
// no terminal.
CliRun run_cli(const std::string& arguments, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  CliRun run;
  std::string command;
  for (const auto& [name, value] : environment) command += name + "='" + value + "' ";
  command += std::string(VELMORA_CLI) + " " + arguments + " 2>/dev/null </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::string output;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

TEST(CliScan, SimulatedWorldListsItsFiveSensorsOnceInRowLayoutSortedByAddress) {
  const auto run = run_cli("scan --simulate --seconds 1");
  EXPECT_EQ(run.exit_code, 0);
  // The default world's sensors (fixed identities), each seen by both
  // dongles and listed once.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "NIMBA D2:BE:6B:07:B4:E6 (ANT 46310)    logging",
                           "NIMBA DA:44:E5:90:F9:6E (ANT 63854)    ready",
                           "NIMBA E6:7C:81:45:21:48 (ANT  8520)    ready",
                           "NIMBA E7:CB:E1:A0:86:B1 (ANT 34481)    measuring",
                           "NIMBA F5:B1:D1:83:62:D5 (ANT 25301)    download_ready",
                       }));
}

TEST(CliScan, BadCommandLinesFail) {
  for (const char* arguments : {"", "scan --seconds 0", "scan --seconds x", "frobnicate"}) {
    SCOPED_TRACE(arguments);
    const auto run = run_cli(arguments);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty() || run.lines.front().find("(ANT") == std::string::npos);
  }
}

// A world of its own for the utility subcommands; the tool reaches it
// through the settings the world prints.
class CliUtilities : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<sim::FirmwareProfile, sim::DeviceStatus>> sensors) {
    sim::SimulationOptions options;
    options.dongles = 2;
    for (const auto& [profile, status] : sensors) {
      sim::SensorSetup setup;
      setup.profile = profile;
      setup.status = status;
      if (sim::can_hold_recorded_data(status)) setup.recorded_hours = 0.1;
      options.sensors.push_back(setup);
    }
    simulation = std::make_unique<sim::Simulation>(options);
  }
  CliRun cli(const std::string& arguments) { return run_cli(arguments + " --scan-seconds 1", simulation->environment()); }
  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  // The output lines of one device ("NAME: ..."), without the prefix.
  std::vector<std::string> lines_of(const CliRun& run, std::size_t i) {
    std::vector<std::string> out;
    const auto prefix = model(i)->name() + ": ";
    for (const auto& line : run.lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  std::unique_ptr<sim::Simulation> simulation;
};

TEST_F(CliUtilities, InfoPrintsEveryDevicesLinesAndJsonWithNumbers) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::AntOnlyHr, sim::DeviceStatus::SHIPPING}});
  const auto text = cli("info");
  EXPECT_EQ(text.exit_code, 0);
  const auto first = lines_of(text, 0);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(first[0], "Connecting to device '" + model(0)->name() + "'");
  EXPECT_EQ(first[1], "ANT ID: " + std::to_string(model(0)->ant_number()));
  EXPECT_EQ(first[2], "Firmware version: 1.4.2");
  EXPECT_EQ(lines_of(text, 1).back(), "Sensor data: no read-out in current device state");

  const auto json = cli("info --json --device " + model(1)->address_text());
  EXPECT_EQ(json.exit_code, 0);
  ASSERT_EQ(json.lines.size(), 1u);
  const auto report = nlohmann::json::parse(json.lines[0]);
  EXPECT_EQ(report["address"], model(1)->address_text());
  EXPECT_EQ(report["ant_id"], model(1)->ant_number());
  EXPECT_EQ(report["firmware_version"], "0.8.1");
  EXPECT_TRUE(report["battery_voltage"].is_number());
  EXPECT_TRUE(report["storage_fill"].is_number());
  EXPECT_TRUE(report["paired_ant_hrms"].is_array());
  EXPECT_TRUE(report["paired_ble_hrms"].is_null());
  EXPECT_EQ(report["device_state"], "shipping");
  EXPECT_TRUE(report["sensor_data"].is_null());
}

TEST_F(CliUtilities, StateChangesWhatTheSensorsAcceptAndFailsForTheOthers) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  const auto run = cli("state Download-Ready");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(lines_of(run, 0).back(), "Device successfully set to 'DOWNLOAD_READY'");
  EXPECT_EQ(lines_of(run, 1).back(), "Target device state not allowed or not supported.");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOAD_READY);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::READY);

  // Erasing data ready for download needs a yes: without a terminal it fails.
  EXPECT_EQ(cli("state ready --device " + model(0)->address_text()).exit_code, 1);
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOAD_READY);
  const auto yes = cli("state ready --yes --device " + model(0)->address_text());
  EXPECT_EQ(yes.exit_code, 0);
  EXPECT_EQ(lines_of(yes, 0).back(), "Device successfully set to 'READY'");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);

  // A factory reset is confirmed before any device is contacted.
  EXPECT_EQ(cli("state factory-reset").exit_code, 1);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::READY);
  EXPECT_NE(cli("state standby").exit_code, 0);
}

TEST_F(CliUtilities, SyncDmsCopiesTheServersValuesAndRefusesLoggedData) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING}});
  const auto before = model(1)->handle(sim::Method::GET, "/cbta/settings").body;
  const auto run = cli("sync-dms");
  EXPECT_EQ(run.exit_code, 1);
  const auto config = simulation->servers().device(model(0)->device_id())->config;
  const auto cbta = model(0)->handle(sim::Method::GET, "/cbta/settings").body;
  EXPECT_EQ(cbta["S0"], config["algorithm"]["S0"]);
  EXPECT_EQ(cbta["S1"], config["algorithm"]["S1"]);
  EXPECT_EQ(cbta["T0off"], config["algorithm"]["T0offset"]);
  EXPECT_EQ(cbta["T1off"], config["algorithm"]["T1offset"]);
  EXPECT_EQ(lines_of(run, 0).back(), "Device settings updated. Permission: " + model(0)->permission());
  EXPECT_EQ(model(1)->handle(sim::Method::GET, "/cbta/settings").body, before);
}

}  // namespace
