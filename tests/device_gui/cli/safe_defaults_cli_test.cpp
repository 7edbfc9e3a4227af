// velmora-cli's writing commands against a world this test builds: they act
// only on the sensors named, and their questions go to the right sensor.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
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

// The line a question starts on, without terminal control sequences: the
// text from the line start before the last "Warning: " up to it.
std::string question_lead(const std::string& text) {
  const auto at = text.rfind("Warning: ");
  if (at == std::string::npos) return {};
  const auto start = text.rfind('\n', at);
  const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
    } else if (line[i] != '\r') {
      plain.push_back(line[i]);
    }
  }
  return plain;
}

struct TerminalRun {
  int exit_code = -1;
  std::vector<std::string> question_leads;  // in the order asked
};

// Runs a shell command on a pseudo-terminal (its standard input, output and
// error) and answers each question with what `answer` gives for the line the
// question starts on.
TerminalRun run_on_terminal(const std::string& command, const std::function<std::string(const std::string&)>& answer) {
  TerminalRun run;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string unanswered;  // output since the last answer
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 120'000) <= 0) break;  // a hung tool fails the test, not the run
    char buffer[4096];
    const auto n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool has ended
    unanswered.append(buffer, static_cast<std::size_t>(n));
    for (const char* marker : {"[y/N] ", "[Y/n] "}) {
      const auto at = unanswered.find(marker);
      if (at == std::string::npos) continue;
      const auto lead = question_lead(unanswered.substr(0, at));
      run.question_leads.push_back(lead);
      const auto reply = answer(lead) + "\n";
      if (::write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      unanswered.erase(0, at + std::string(marker).size());
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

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
    std::string says = {};  // a line holds this
  };
  for (const auto& c : std::vector<Case>{
           {"update --channel solvane" + low, 1, 0, "1.4.2",                 // no terminal to ask
            "Question needs a terminal (use --allow-low-battery or --switch-channel): Current battery level is at"},
           {"update --yes --channel solvane" + low, 1, 0, "1.4.2"},          // battery: no
           {"update --yes" + full, 0, 1, "1.4.2"},                           // channel: no, so up to date
           {"update --yes --switch-channel" + full, 0, 1, "0.5.2"},          // moved to 'solvane'
           {"update --allow-low-battery --channel solvane" + low, 0, 0, "0.5.2"},
       }) {
    SCOPED_TRACE(c.arguments);
    const auto run = cli_all_output(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(model(c.sensor)->firmware_version(), c.firmware);
    if (!c.says.empty()) {
      EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                              [&](const std::string& line) { return line.find(c.says) != std::string::npos; }));
    }
  }
}

TEST_F(CliSafeDefaults, ParallelQuestionsNameTheirSensorAndTheAnswerReachesIt) {
  start({{sim::FirmwareProfile::Current, sim::DeviceStatus::READY},
         {sim::FirmwareProfile::Current, sim::DeviceStatus::READY}});
  for (std::size_t i = 0; i < 2; ++i) model(i)->set_battery_override(3.6);
  const auto yes_to = model(1)->address_text();
  const auto run = run_on_terminal(
      environment_prefix() + VELMORA_CLI + " update --channel solvane --scan-seconds 1 --device " +
          model(0)->address_text() + " --device " + yes_to,
      [&](const std::string& lead) { return lead.rfind(yes_to, 0) == 0 ? "y" : "n"; });
  EXPECT_EQ(run.exit_code, 1);  // the one answered no was not updated
  ASSERT_EQ(run.question_leads.size(), 2u);
  std::vector<std::string> asked;
  for (const auto& lead : run.question_leads) asked.push_back(lead.substr(0, lead.find(": ")));
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> both{model(0)->address_text(), yes_to};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(asked, both);
  EXPECT_EQ(model(0)->firmware_version(), "1.4.2");
  EXPECT_EQ(model(1)->firmware_version(), "0.5.2");
}

}  // namespace
