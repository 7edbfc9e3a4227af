// velmora-cli as a user runs it: the scan subcommand against the simulated
// world, the utility subcommands (info, state, sync-dms) against a world this
// test builds and inspects, and the usage errors of the command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_run.hpp"
#include "simulator/simulation.hpp"

namespace {

namespace sim = velmora::sim;

using velmora::test::CliRun;
using velmora::test::run_cli;

// The default world has five sensors, each seen by both dongles but printed once. A row is name,
// address, ANT number padded to five places ("ANT  8520"), then the state, with rows in address
// order.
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
  // No subcommand, a zero or non-numeric duration, and an unknown subcommand.
  for (const char* arguments : {"", "scan --seconds 0", "scan --seconds x", "frobnicate"}) {
    SCOPED_TRACE(arguments);
    const auto run = run_cli(arguments);
    EXPECT_NE(run.exit_code, 0);
    // Besides failing, no scan row (marked by "(ANT") may be printed. Empty output also passes.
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
      // Only statuses that can hold recorded data get 0.1 h of it; the others start without any.
      if (sim::can_hold_recorded_data(status)) setup.recorded_hours = 0.1;
      options.sensors.push_back(setup);
    }
    simulation = std::make_unique<sim::Simulation>(options);
  }
  CliRun cli(const std::string& arguments, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto environment = simulation->environment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    // Every run scans for 1 s by appending --scan-seconds after the given arguments. Its
    // environment is the world's entries with the extra ones appended after them.
    return run_cli(arguments + " --scan-seconds 1", environment);
  }
  // at() throws out_of_range for an index beyond the sensors the world was started with.
  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  // The output lines of one device ("NAME: ..."), without the prefix.
  std::vector<std::string> lines_of(const CliRun& run, std::size_t i) {
    std::vector<std::string> out;
    const auto prefix = model(i)->name() + ": ";
    for (const auto& line : run.lines) {
      // rfind at position 0 is a starts-with test. Lines of other devices and unprefixed output
      // such as JSON are dropped.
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
  // The shipping sensor's last line says its data cannot be read out in that state.
  EXPECT_EQ(lines_of(text, 1).back(), "Sensor data: no read-out in current device state");

  // --json with one --device prints a single JSON line. Fields the firmware or state lacks come
  // out null, such as BLE pairings for the ANT-only heart-rate profile and sensor_data while
  // shipping.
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
  // Mixed case and a hyphen are accepted and printed as 'DOWNLOAD_READY'. The logging sensor takes
  // the change and the ready one refuses it, and any refusal makes the exit code 1.
  const auto run = cli("state Download-Ready --all");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(lines_of(run, 0).back(), "Device successfully set to 'DOWNLOAD_READY'");
  EXPECT_EQ(lines_of(run, 1).back(), "Target device state not allowed or not supported.");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOAD_READY);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::READY);

  // Erasing data ready for download needs a yes: without a terminal it fails.
  EXPECT_EQ(cli("state ready --device " + model(0)->address_text()).exit_code, 1);
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::DOWNLOAD_READY);
  // --yes answers the confirmation, and the sensor goes back to READY.
  const auto yes = cli("state ready --yes --device " + model(0)->address_text());
  EXPECT_EQ(yes.exit_code, 0);
  EXPECT_EQ(lines_of(yes, 0).back(), "Device successfully set to 'READY'");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);

  // A factory reset is confirmed before any device is contacted.
  EXPECT_EQ(cli("state factory-reset --all").exit_code, 1);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::READY);
  // standby is not a target state the tool accepts.
  EXPECT_NE(cli("state standby").exit_code, 0);
}

TEST_F(CliUtilities, SyncDmsCopiesTheServersValuesAndRefusesLoggedData) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING}});
  // A snapshot of the logging sensor's settings, used afterwards to show sync-dms left them alone.
  const auto before = model(1)->handle(sim::Method::GET, "/cbta/settings").body;
  const auto run = cli("sync-dms --all");
  EXPECT_EQ(run.exit_code, 1);
  const auto config = simulation->servers().device(model(0)->device_id())->config;
  const auto cbta = model(0)->handle(sim::Method::GET, "/cbta/settings").body;
  // The server's algorithm values land in the sensor's cbta settings, where the offset keys are
  // shorter (T0offset becomes T0off).
  EXPECT_EQ(cbta["S0"], config["algorithm"]["S0"]);
  EXPECT_EQ(cbta["S1"], config["algorithm"]["S1"]);
  EXPECT_EQ(cbta["T0off"], config["algorithm"]["T0offset"]);
  EXPECT_EQ(cbta["T1off"], config["algorithm"]["T1offset"]);
  EXPECT_EQ(lines_of(run, 0).back(), "Device settings updated. Permission: " + model(0)->permission());
  EXPECT_EQ(model(1)->handle(sim::Method::GET, "/cbta/settings").body, before);
}

TEST_F(CliUtilities, UpdateFlashesEachSensorAndItsQuestionsNeedATerminalOrYes) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  // 4.0 passes the battery check. 3.6 raises the question that needs a terminal or
  // --allow-low-battery.
  model(0)->set_battery_override(4.0);
  model(1)->set_battery_override(3.6);
  const auto both = "update --channel solvane --device " + model(0)->address_text() + " --device " +
                    model(1)->address_text();
  // A machine under load slows the emulated link: the writes get time.
  const std::vector<std::pair<std::string, std::string>> patient{{"VELMORA_FW_REQUEST_TIMEOUT_S", "20"}};
  const auto run = cli(both, patient);
  // One sensor flashed and one left alone gives exit code 1.
  EXPECT_EQ(run.exit_code, 1);
  const auto first = lines_of(run, 0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "Firmware uploaded");
  // The solvane channel installs 0.5.2 even over 1.4.2.
  EXPECT_EQ(model(0)->firmware_version(), "0.5.2");
  // The battery question had no terminal to go to: the sensor was left alone.
  EXPECT_EQ(model(1)->firmware_version(), "1.4.2");

  // This run targets only sensor 1, so its output is found under that sensor's prefix.
  const auto yes = cli("update --channel solvane --allow-low-battery --device " + model(1)->address_text(), patient);
  EXPECT_EQ(yes.exit_code, 0);
  const auto second = lines_of(yes, 1);
  EXPECT_NE(std::find(second.begin(), second.end(), "Battery level check manually skipped."), second.end());
  EXPECT_EQ(model(1)->firmware_version(), "0.5.2");
  // Newer than the newest of its channel: done, nothing flashed.
  const auto again = cli("update --channel nimba --device " + model(0)->address_text(), patient);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(lines_of(again, 0).back(), "Firmware is up to date (0.5.2)");
}

TEST_F(CliUtilities, SettingsWriteWhatEachGenerationTakes) {
  start({{sim::FirmwareProfile::NoDeviceSettings, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  for (std::size_t i = 0; i < 2; ++i) {
    // Both sensors start with standby allowed, so a false value afterwards shows the write took
    // effect.
    ASSERT_TRUE(model(i)->handle(sim::Method::PUT, "/standby/settings", {{"allowed", true}}).is_ok());
  }
  const auto run = cli("settings --standby disabled --algo 'Always high activity' --all");
  EXPECT_EQ(run.exit_code, 1);  // the older sensor took only part of it
  // The sensor without device settings takes only standby, which makes the run's exit code 1. The
  // current sensor takes both values.
  EXPECT_EQ(lines_of(run, 0).back(), "Updated only 'standby'. Not applied (this firmware takes only 'standby'): 'hrmode'.");
  EXPECT_EQ(lines_of(run, 1).back(), "Settings successfully updated.");
  EXPECT_EQ(model(0)->handle(sim::Method::GET, "/standby/settings").body["allowed"], false);
  const auto current = model(1)->handle(sim::Method::GET, "/device/settings").body;
  EXPECT_EQ(current["standby"], false);
  // 'Always high activity' is written as hrmode 3 by current firmware.
  EXPECT_EQ(current["hrmode"], 3);

  const auto moxy = cli("settings --moxy SkinTemp --device " + model(0)->address_text());
  EXPECT_EQ(moxy.exit_code, 1);
  // The moxy option maps to 'antmox', which this firmware does not take.
  EXPECT_EQ(lines_of(moxy, 0).back(), "Not applied (this firmware takes only 'standby'): 'antmox'.");

  // Nothing to set, or a mode that does not exist: no device is contacted.
  EXPECT_EQ(cli("settings --all").exit_code, 2);
  EXPECT_NE(cli("settings --algo Sometimes --all").exit_code, 0);
}

TEST_F(CliUtilities, SubjectTakesTheDialogsNumbers) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  // The age with surrounding spaces is read as 42. female is stored as sex 1, and position arm as
  // pos 1 in the cbta settings.
  const auto run = cli("subject --id P-4 --age ' 42 ' --weight 70 --height 181 --sex female --position arm --all");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(lines_of(run, 0).back(), "User settings successfully updated.");
  const auto user = model(0)->handle(sim::Method::GET, "/user/settings").body;
  EXPECT_EQ(user["id"], "P-4");
  EXPECT_EQ(user["age"], 42);
  EXPECT_EQ(user["height"], 181);
  EXPECT_EQ(user["sex"], 1);
  EXPECT_EQ(model(0)->handle(sim::Method::GET, "/cbta/settings").body["pos"], 1);

  const auto invalid = cli("subject --id P-5 --age 4.2 --weight 70 --height 180 --sex male --position arm --all");
  // A fractional age is rejected as a usage error, with exit code 2.
  EXPECT_EQ(invalid.exit_code, 2);
  // Out of its limits, the wrong field is named; no sensor is written.
  std::string command;
  // The world's environment becomes NAME='value' assignments ahead of the command, so run_shell
  // starts the tool with them.
  for (const auto& [name, value] : simulation->environment()) command += name + "='" + value + "' ";
  // stderr is merged into the captured lines and stdin comes from /dev/null, so the exact error
  // text is checked and no prompt can wait for input.
  const auto out_of_range = velmora::test::run_shell(
      command + VELMORA_CLI +
      " subject --id P-5 --age 42 --weight 70 --height -1 --sex male --position arm --all 2>&1 </dev/null");
  EXPECT_EQ(out_of_range.exit_code, 2);
  EXPECT_EQ(out_of_range.lines, (std::vector<std::string>{"Some entries are invalid.",
                                                          "Height (cm): must be a whole number from 20 to 300"}));
  // The user id is still P-4, so nothing was written.
  EXPECT_EQ(model(0)->handle(sim::Method::GET, "/user/settings").body["id"], "P-4");
  // other is not an accepted value for --sex.
  EXPECT_NE(cli("subject --id P-5 --age 4 --weight 70 --height 180 --sex other --position arm --all").exit_code, 0);
}

TEST_F(CliUtilities, HeartRateScanAndPairAcrossGenerations) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::AntOnlyHr, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::NoHr, sim::DeviceStatus::READY}});
  auto environment = simulation->environment();
  // Both variables are added to the world's environment for every hr run below.
  environment.emplace_back("VELMORA_HR_POLL_S", "0.02");
  environment.emplace_back("VELMORA_HR_PAIR_SPACING_S", "0.01");
  auto hr = [&](const std::string& arguments) { return run_cli("hr " + arguments + " --scan-seconds 1", environment); };

  const auto scan = hr("scan");
  EXPECT_EQ(scan.exit_code, 1);  // the sensor without heart-rate support fails
  EXPECT_EQ(lines_of(scan, 0).back(), "Discovered HRMs: 2 ANT, 2 BLE");
  // The ANT-only heart-rate profile reports only ANT monitors.
  EXPECT_EQ(lines_of(scan, 1).back(), "Discovered HRMs: 2 ANT");

  // One ANT number and one BLE address with a label. The label's parentheses are quoted so the
  // shell passes the whole ID as one argument.
  const auto ids = "70000 '12:34:56:78:AB:CD(Chest strap)'";
  const auto pair = hr("pair " + std::string(ids) + " --device " + model(0)->address_text() + " --device " +
                       model(1)->address_text());
  EXPECT_EQ(pair.exit_code, 0);
  EXPECT_EQ(lines_of(pair, 0).back(), "HRMs successfully paired.");
  EXPECT_EQ(lines_of(pair, 1).back(), "HRMs successfully paired.");
  const auto info = cli("info --device " + model(0)->address_text());
  const auto lines = lines_of(info, 0);
  // info lists both pairings on sensor 0 after the pair run.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Paired ANT HRMs: [70000]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Paired BLE HRMs: ['12:34:56:78:AB:CD(Chest strap)']"), lines.end());

  // 0 as an ANT id, and pair with no ids at all, are both usage errors (exit 2).
  EXPECT_EQ(hr("pair 0 --all").exit_code, 2);
  EXPECT_EQ(hr("pair --all").exit_code, 2);
  // --clear empties both lists, checked as num 0 on the ANT and BLE pairing endpoints.
  const auto clear = hr("pair --clear --device " + model(0)->address_text());
  EXPECT_EQ(clear.exit_code, 0);
  EXPECT_EQ(model(0)->handle(sim::Method::GET, "/hr/ant/pair").body["num"], 0);
  EXPECT_EQ(model(0)->handle(sim::Method::GET, "/hr/ble/pair").body["num"], 0);
}

}  // namespace
