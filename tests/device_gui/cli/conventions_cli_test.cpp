// velmora-cli keeps the habits scripts and users rely on in command-line
// tools: a command line that cannot be run exits with 2 and says why in one
// readable line, --version, the sensors named as the tool prints them, file
// paths printed the moment a file is saved, and Ctrl+C ending with 130 after
// a clean stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_gui/ops/startup.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/cli_run.hpp"

namespace {

namespace sim = velmora::sim;
using velmora::test::CliRun;
using velmora::test::run_shell;

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

TEST(CliConventions, CommandLinesThatCannotRunExitWithTwoAndSayWhy) {
  struct Case {
    const char* arguments;
    const char* says;  // in the output, standard error included
  };
  for (const auto& c : std::vector<Case>{
           {"", "A subcommand is required"},
           {"frobnicate", "unknown command 'frobnicate'"},
           {"--debug-me scan", "--debug-me"},  // an option the tool does not have
           {"hr frob", "unknown command 'frob'"},
           {"scan --seconds 0", "--seconds: must be above 0"},
           {"scan --seconds -3", "--seconds: must be above 0"},
           {"scan --seconds nan", "--seconds: must be a finite number"},
           {"scan --seconds inf", "--seconds: must be a finite number"},
           {"scan --seconds x", "--seconds"},
           {"scan --seconds", "--seconds"},
           {"info --scan-seconds 0", "--scan-seconds: must be above 0"},
           {"scan --bogus", "--bogus"},
           {"subject --id P-1", "--age"},
           {"state standby --all", "STATE"},
           {"sync-dms --all --device AA:BB", "excludes"},
       }) {
    SCOPED_TRACE(c.arguments);
    const auto run = run_shell(std::string(VELMORA_CLI) + " " + c.arguments + " 2>&1 </dev/null");
    EXPECT_EQ(run.exit_code, 2) << joined(run.lines);
    const auto text = joined(run.lines);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // A range reads as a bound, not as the largest double written out.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9]{20}"))) << text;
  }
}

TEST(CliConventions, VersionAndHelpEndWithZeroOnStandardOutput) {
  const auto version = run_shell(std::string(VELMORA_CLI) + " --version 2>/dev/null");
  EXPECT_EQ(version.exit_code, 0);
  // With the commit when built from a git checkout.
  ASSERT_EQ(version.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(version.lines[0], std::regex("velmora-cli " VELMORA_VERSION "( \\(git [0-9a-f]{7}\\))?")))
      << version.lines[0];
  const auto help = run_shell(std::string(VELMORA_CLI) + " --help 2>/dev/null");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(joined(help.lines).find("--version"), std::string::npos);
}

TEST(VelmoraCommandLine, HelpNamesTheProgramAndDescribesEveryOptionAndVersionPrintsIt) {
  namespace ops = device_gui::ops;
  const auto help = ops::parse_command_line(std::vector<std::string>{"--help"}, "");
  EXPECT_EQ(help.exit_code, 0);
  ASSERT_FALSE(help.out.empty());
  EXPECT_TRUE(help.out.starts_with("Velmora " VELMORA_VERSION ": Update and Recording Tool")) << help.out;
  // Each option's line: its names, then (after two blanks at least) what it does.
  std::size_t options = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, std::regex("^ +-"))) continue;
    ++options;
    EXPECT_TRUE(std::regex_search(line, std::regex("^ +-\\S.*\\S {2,}\\S"))) << "no description: " << line;
  }
  EXPECT_GE(options, 7u) << help.out;  // help, version, dms-token, debug, history-download, simulate, view
  for (const char* option : {"--debug", "--history-download", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  const auto version = ops::parse_command_line(std::vector<std::string>{"--version"}, "");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_FALSE(version.options);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("velmora " VELMORA_VERSION "( \\(git [0-9a-f]{7}\\))?\n")))
      << version.out;
}

// Three sensors, the first two with the same short label: the world's seed
// is chosen for it (checked below, in case the simulator's identities move).
class CliDeviceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulationOptions options;
    options.dongles = 2;
    options.seed = 54466;
    options.sensors.resize(3);
    simulation = std::make_unique<sim::Simulation>(options);
  }
  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }
  CliRun cli(const std::string& arguments) {
    std::string prefix;
    for (const auto& [name, value] : simulation->environment()) prefix += name + "='" + value + "' ";
    return run_shell(prefix + VELMORA_CLI + " " + arguments + " --scan-seconds 1 2>&1 </dev/null");
  }
  // The sensors whose read-out is in the output ("NAME: Connecting ...").
  std::vector<std::string> contacted(const CliRun& run) {
    std::vector<std::string> names;
    for (const auto& line : run.lines) {
      const auto at = line.find(": Connecting to device");
      if (at != std::string::npos) names.push_back(line.substr(0, at));
    }
    return names;
  }

  std::unique_ptr<sim::Simulation> simulation;
};

TEST_F(CliDeviceNames, DeviceTakesTheAddressTheShortLabelOrTheNameAndRefusesOneThatFitsSeveral) {
  const auto shared_name = model(0)->name();
  ASSERT_EQ(model(1)->name(), shared_name) << "the seed no longer gives two sensors one label";
  ASSERT_NE(model(2)->name(), shared_name);
  const auto label = [](const std::string& name) { return name.substr(name.find(' ') + 1); };
  std::string first_lower = model(0)->address_text();
  first_lower.erase(std::remove(first_lower.begin(), first_lower.end(), ':'), first_lower.end());
  std::transform(first_lower.begin(), first_lower.end(), first_lower.begin(), ::tolower);
  std::string third_name_lower = model(2)->name();
  std::transform(third_name_lower.begin(), third_name_lower.end(), third_name_lower.begin(), ::tolower);

  struct Case {
    std::string device;
    std::size_t sensor;  // the one read
  };
  for (const auto& c : std::vector<Case>{
           {model(0)->address_text(), 0},
           {first_lower, 0},
           {model(1)->address_text(), 1},
           {label(model(2)->name()), 2},
           {"'" + third_name_lower + "'", 2},
       }) {
    SCOPED_TRACE(c.device);
    const auto run = cli("info --device " + c.device);
    EXPECT_EQ(run.exit_code, 0) << joined(run.lines);
    EXPECT_EQ(contacted(run), std::vector<std::string>{model(c.sensor)->name()}) << joined(run.lines);
  }

  // The label or the name both sensors carry: refused before any sensor is
  // contacted, naming both, also for a writing command and among others.
  for (const auto& arguments : std::vector<std::string>{
           "info --device " + label(shared_name),
           "info --device '" + shared_name + "'",
           "sync-dms --device " + model(2)->address_text() + " --device " + label(shared_name),
       }) {
    SCOPED_TRACE(arguments);
    const auto run = cli(arguments);
    const auto text = joined(run.lines);
    EXPECT_EQ(run.exit_code, 2) << text;
    EXPECT_TRUE(contacted(run).empty()) << text;
    EXPECT_NE(text.find(model(0)->address_text()), std::string::npos) << text;
    EXPECT_NE(text.find(model(1)->address_text()), std::string::npos) << text;
  }
}

// Another program holding a dongle holds its lock (as this program's BGAPI
// host takes it): the test takes it on the emulated dongles' ports.
class CliDonglesHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulationOptions options;
    options.dongles = 2;
    options.sensors.resize(1);
    simulation = std::make_unique<sim::Simulation>(options);
    for (const auto& [name, value] : simulation->environment()) {
      if (name != "VELMORA_BLED112_PORTS") continue;
      std::stringstream list(value);
      for (std::string port; std::getline(list, port, value.find(',') != std::string::npos ? ',' : ':');)
        if (!port.empty()) ports.push_back(port);
    }
    ASSERT_EQ(ports.size(), 2u);
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
  }
  void hold(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << port;
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << port;
    held.push_back(fd);
  }
  CliRun cli(const std::string& arguments) {
    std::string prefix;
    for (const auto& [name, value] : simulation->environment()) prefix += name + "='" + value + "' ";
    return run_shell(prefix + VELMORA_CLI + " " + arguments + " 2>&1 </dev/null");
  }

  std::unique_ptr<sim::Simulation> simulation;
  std::vector<std::string> ports;
  std::vector<int> held;
};

TEST_F(CliDonglesHeld, EveryDongleHeldIsSaidAtOnceAndOneHeldIsSkipped) {
  const auto sensor = simulation->sensors().at(0);
  hold(ports[0]);
  const auto one = cli("info --scan-seconds 1");
  EXPECT_EQ(one.exit_code, 0) << joined(one.lines);
  const auto one_text = joined(one.lines);
  EXPECT_NE(one_text.find("Skipping dongle " + ports[0] + ": in use by another program"), std::string::npos)
      << one_text;
  EXPECT_NE(one_text.find(sensor->name() + ": Connecting to device"), std::string::npos) << one_text;

  hold(ports[1]);
  for (const char* arguments : {"info --scan-seconds 1", "scan --seconds 1"}) {
    SCOPED_TRACE(arguments);
    const auto all = cli(arguments);
    const auto text = joined(all.lines);
    EXPECT_EQ(all.exit_code, 1) << text;
    EXPECT_NE(text.find("all dongles are in use by another program"), std::string::npos) << text;
    EXPECT_EQ(text.find("Connecting"), std::string::npos) << text;
  }
}

class CliUpdateOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulationOptions options;
    options.dongles = 2;
    options.sensors.resize(2);  // current firmware on the 'nimba' channel
    simulation = std::make_unique<sim::Simulation>(options);
    // Low on battery: an update would ask about it first.
    for (const auto& sensor : simulation->sensors()) sensor->set_battery_override(3.6);
  }
  CliRun cli(const std::string& arguments) {
    std::string prefix;
    for (const auto& [name, value] : simulation->environment()) prefix += name + "='" + value + "' ";
    return run_shell(prefix + VELMORA_CLI + " " + arguments + " --scan-seconds 1 2>&1 </dev/null");
  }
  std::shared_ptr<sim::SensorModel> model(std::size_t i) { return simulation->sensors().at(i); }

  std::unique_ptr<sim::Simulation> simulation;
};

TEST_F(CliUpdateOffers, ListShowsWhatEachChannelOffersAndAnOfferNotMadeIsRefusedBeforeAnyQuestion) {
  const auto name = model(0)->name();
  const auto installed = model(0)->firmware_version();
  const auto list = cli("update --list --device " + model(0)->address_text());
  EXPECT_EQ(list.exit_code, 0) << joined(list.lines);
  for (const auto& line : {"installed " + installed + " on channel nimba",
                           std::string("channel nimba: 0.4.3 (its channel)"), std::string("channel solvane: 0.5.2"),
                           std::string("channel research: 0.5.1"), std::string("channel legacy: 0.3.2")}) {
    EXPECT_NE(std::find(list.lines.begin(), list.lines.end(), name + ": " + line), list.lines.end())
        << line << "\n" << joined(list.lines);
  }
  EXPECT_EQ(model(0)->firmware_version(), installed);

  struct Case {
    std::string arguments;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {"--channel nosuch --all", "Unknown channel 'nosuch'; the server offers: "},
           {"--version 9.9.9 --all", name + ": version 9.9.9 is not offered on channel nimba"},
           {"--channel solvane --version 0.4.3 --all", "is not offered on channel solvane"},
       }) {
    SCOPED_TRACE(c.arguments);
    const auto run = cli("update " + c.arguments);
    const auto text = joined(run.lines);
    EXPECT_EQ(run.exit_code, 2) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // The battery question would have failed for want of a terminal.
    EXPECT_EQ(text.find("Question needs a terminal"), std::string::npos) << text;
    EXPECT_EQ(model(0)->firmware_version(), installed);
    EXPECT_EQ(model(1)->firmware_version(), installed);
  }
  // A version the channel has (a draft, named) goes on to the questions.
  const auto offered = cli("update --channel solvane --version 0.6.0 --device " + model(0)->address_text());
  EXPECT_EQ(offered.exit_code, 1);
  EXPECT_NE(joined(offered.lines).find("Question needs a terminal"), std::string::npos) << joined(offered.lines);
}

// Reads what `fd` gives until a whole line has come (or it ends, or nothing
// comes for two minutes: a hung tool fails the test, not the run).
std::string read_line(int fd, std::string& buffer) {
  for (;;) {
    const auto end = buffer.find('\n');
    if (end != std::string::npos) {
      auto line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0) return {};
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(CliInterrupt, CtrlCDuringADownloadKeepsWhatWasSavedNamesItAndExitsWith130) {
  sim::SimulationOptions options;
  options.dongles = 1;
  sim::SensorSetup setup;
  setup.status = sim::DeviceStatus::DOWNLOAD_READY;
  setup.recorded_hours = 2.0;  // a logging read long enough to be interrupted
  options.sensors.push_back(setup);
  sim::Simulation simulation(options);
  const auto dir = std::filesystem::temp_directory_path() / ("conventions_cli_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto out_dir = (dir / "out").string();
  const auto config_dir = (dir / "config").string();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [name, value] : simulation.environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::close(out[0]);
    ::execl(VELMORA_CLI, VELMORA_CLI, "download", "--scan-seconds", "1", "--out", out_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string buffer;
  // The preview file is saved before the logging read starts: its path is
  // out while the tool still reads.
  const auto preview = read_line(out[0], buffer);
  ::kill(child, SIGINT);
  std::vector<std::string> rest;
  for (auto line = read_line(out[0], buffer); !line.empty(); line = read_line(out[0], buffer)) rest.push_back(line);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, not by its own clean stop";
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(preview.ends_with("_PREVIEW.csv")) << preview;
  EXPECT_TRUE(std::filesystem::exists(preview)) << preview;
  EXPECT_TRUE(rest.empty()) << joined(rest);  // no logging file: the read was stopped
  // The recording stays on the sensor for the next run (the logging read
  // begun or not yet begun when Ctrl+C came), never released as read.
  const auto left = simulation.sensors().at(0)->status();
  EXPECT_TRUE(left == sim::DeviceStatus::DOWNLOADING || left == sim::DeviceStatus::DOWNLOAD_READY)
      << static_cast<int>(left);
  std::filesystem::remove_all(dir);
}

}  // namespace
