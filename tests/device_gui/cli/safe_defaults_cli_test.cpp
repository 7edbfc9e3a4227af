// velmora-cli's writing commands against a world this test builds: they act
// only on the sensors named, and their questions go to the right sensor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simulator/simulation.hpp"
#include "tests/support/cli_run.hpp"

namespace {

namespace sim = velmora::sim;

using velmora::test::CliRun;
using velmora::test::run_shell;

class CliSafeDefaults : public ::testing::Test {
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
  std::string environment_prefix() const {
    std::string prefix;
    for (const auto& [name, value] : simulation->environment()) prefix += name + "='" + value + "' ";
    // A machine under load slows the emulated link: firmware writes get time.
    return prefix + "VELMORA_FW_REQUEST_TIMEOUT_S=20 ";
  }
  // Standard output and standard error together, no terminal.
  CliRun cli_all_output(const std::string& arguments) {
    return run_shell(environment_prefix() + VELMORA_CLI + " " + arguments + " --scan-seconds 1 2>&1 </dev/null");
  }
  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  // What any writing command could change in a sensor.
  nlohmann::json snapshot(std::size_t i) {
    nlohmann::json all;
    for (const char* resource : {"/info/settings", "/device/settings", "/user/settings", "/cbta/settings",
                                 "/perm/settings", "/hr/ant/pair", "/hr/ble/pair"}) {
      all[resource] = model(i)->handle(sim::Method::GET, resource).body;
    }
    all["firmware"] = model(i)->firmware_version();
    return all;
  }

  std::unique_ptr<sim::Simulation> simulation;
};

TEST_F(CliSafeDefaults, WritingCommandsWithoutDeviceOrAllListTheSensorsAndTouchNone) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING}});
  const std::vector<nlohmann::json> before{snapshot(0), snapshot(1)};
  // Each would change at least one of the two sensors.
  for (const char* arguments : {
           "state download-ready",
           "state factory-reset --yes",
           "subject --id P-9 --age 40 --weight 70 --height 180 --sex male --position chest",
           "settings --standby disabled --algo FixedHigh",
           "hr pair 70000",
           "hr pair --clear",
           "sync-dms",
           "update --channel solvane --yes",
       }) {
    SCOPED_TRACE(arguments);
    const auto run = cli_all_output(arguments);
    EXPECT_EQ(run.exit_code, 2);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto address = model(i)->address_text();
      EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                              [&](const std::string& line) { return line.find(address) != std::string::npos; }))
          << "the sensors in reach are listed";
      EXPECT_EQ(snapshot(i), before[i]);
    }
  }
  // Naming a sensor and --all together is a usage error.
  EXPECT_NE(cli_all_output("sync-dms --all --device " + model(0)->address_text()).exit_code, 0);
  EXPECT_EQ(snapshot(0), before[0]);
}

TEST_F(CliSafeDefaults, UpdateYesTakesEachQuestionsDefaultAndTheRiskyYesesAreNamed) {
  // Both on the 'nimba' channel with firmware newer than its newest release;
  // the first one low on battery.
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  model(0)->set_battery_override(3.6);
  model(1)->set_battery_override(4.0);
  const auto low = " --device " + model(0)->address_text();
  const auto full = " --device " + model(1)->address_text();
  struct Case {
    std::string arguments;
    int exit_code;
    std::size_t sensor;
    std::string firmware;
  };
  for (const auto& c : std::vector<Case>{
           {"update --yes --channel solvane" + low, 1, 0, "1.4.2"},          // battery: no
           {"update --yes" + full, 0, 1, "1.4.2"},                           // channel: no, so up to date
           {"update --yes --switch-channel" + full, 0, 1, "0.5.2"},          // moved to 'solvane'
           {"update --allow-low-battery --channel solvane" + low, 0, 0, "0.5.2"},
       }) {
    SCOPED_TRACE(c.arguments);
    const auto run = cli_all_output(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(model(c.sensor)->firmware_version(), c.firmware);
  }
}

}  // namespace
