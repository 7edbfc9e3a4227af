// The `velmora` program as a user starts it with `--simulate`: offscreen, with
// its own data directory, watched through its log file and ended by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_api/ble/bgapi_client.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulation.hpp"
#include "simulator/world.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

class Program {
 public:
  // Standard error goes to `stderr_path` (its own output is not part of the
  // test otherwise).
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment,
          const std::string& stderr_path = "/dev/null") {
    std::vector<std::string> argv_text{VELMORA_PROGRAM};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_environment);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = posix_spawn(&pid_, VELMORA_PROGRAM, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Program() {
    if (started_ && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return started_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status once the program has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::optional<int> exit_code_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The addresses of the sensors named in the "Discovered devices" lines.
std::set<std::string> discovered(const std::string& log) {
  static const std::regex pair(R"(\('([0-9A-F:]{17}P?)', 'NIMBA [^']*'\))");
  std::set<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[DEBUG] Discovered devices ") == std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

TEST(VelmoraSimulate, WindowListsTheSimulatedSensorsAndATerminationSignalClosesIt) {
  // The addresses of the default world's sensors (the same on every start).
  std::set<std::string> expected;
  {
    sim::Simulation reference(sim::SimulationOptions::default_world());
    for (const auto& sensor : reference.sensors()) expected.insert(sensor->address_text());
  }
  ASSERT_EQ(expected.size(), 5u);

  const fs::path home = fs::temp_directory_path() / ("velmora_main_test_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path log_file = home / "Dovrana" / "Velmora" / "nimbatool.log";

  Program velmora({"--simulate", "--debug"}, {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.string(),
                                              "XDG_RUNTIME_DIR=" + home.string()});
  ASSERT_TRUE(velmora.started());
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (discovered(read_file(log_file)) != expected && std::chrono::steady_clock::now() < limit) {
    ASSERT_FALSE(velmora.wait_exit(20ms)) << read_file(log_file);
  }
  EXPECT_EQ(discovered(read_file(log_file)), expected);

  velmora.signal(SIGTERM);
  EXPECT_EQ(velmora.wait_exit(20s), 0);
  const auto log = read_file(log_file);
  EXPECT_NE(log.find("[INFO] Running simulated: 2 emulated BLED112 dongles, 5 simulated sensors"), std::string::npos);
  // The simulated token is the default of --dms-token, masked.
  EXPECT_NE(log.find(R"(started with args {"dms_token":"*****","debug":true,"simulate":true})"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Using available BLE dongles: "), std::string::npos);
  // Closing waited for the scan loop to end; the simulated world went after the window.
  const auto scan_stopped = log.find("[INFO] scan_module: Scan stopped");
  EXPECT_NE(scan_stopped, std::string::npos);
  EXPECT_NE(log.find("mock_servers: stopped", scan_stopped), std::string::npos);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  fs::remove_all(home);
}

// A start that cannot build the window shows the error box (its text also
// on standard error), logs "DeviceGui init", waits for the box and ends with
// status 1. A termination signal dismisses the box, as a user's click would.
// A device management server that cannot be used is no such start: the
// window opens (the Update tab says why), the failure is logged, and the
// program ends normally.
TEST(VelmoraStartFailure, ErrorBoxLogLineAndExit) {
  sim::MockServers servers;
  servers.start();
  const auto dms_url = servers.dms_api_url();
  sim::MockServers down;  // a server address where nothing listens
  down.start();
  const auto down_url = down.dms_api_url();
  down.stop();

  // Working dongles for the starts that get as far as the tabs; one more
  // that this process holds open, as another program would.
  sim::World world;
  world.add_dongle();
  world.add_dongle();
  const auto free_port = world.ports().at(0);
  const auto held_port = world.ports().at(1);
  auto holder = std::make_shared<quarnel_firmware_api::BleBlueGigaClient>(held_port);

  // A token given on the command line; with --debug, error traces go to the log too.
  const std::string REFUSED_TOKEN = "REFUSED-TOKEN-8d1f2";
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
    std::string box;  // the whole text, or its start when `box_prefix`
    bool box_prefix = false;
    std::string groups_file{};  // the groups file's content, when it has one
    bool window_opens = false;  // the failure is only logged, by the Update tab
  };
  const std::vector<Case> cases{
      {"no dongle", {"VELMORA_BLED112_PORTS="}, {}, "BleDongleError: No BLE dongle found. Plug in a BLE dongle."},
      {"dongles held by another process",
       {"VELMORA_BLED112_PORTS=" + held_port},
       {},
       "BleDongleError: BLE dongle(s) plugged in, but not working. Already used?"},
      {"device management server down",
       {"VELMORA_BLED112_PORTS=" + free_port, "VELMORA_DMS_API_URL=" + down_url},
       {},
       "IOError: HTTP GET " + down_url + "channel/ failed: ",
       true,
       {},
       true},
      {"token refused by the device management server",
       {"VELMORA_BLED112_PORTS=" + free_port, "VELMORA_DMS_API_URL=" + dms_url},
       {"--dms-token", REFUSED_TOKEN, "--debug"},
       "ApiPermissionDenied: The device management server refused the token (403 Forbidden)",
       false,
       {},
       true},
      {"broken groups file",
       {"VELMORA_BLED112_PORTS=" + free_port, "VELMORA_DMS_API_URL=" + dms_url},
       {},
       "GroupsFileError: Broken groups file '",
       true,
       "[Team A]\nC6:55:44:33:AB:CD\n[Team A]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = fs::temp_directory_path() / ("velmora_start_failure_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    const fs::path log_file = home / "Dovrana" / "Velmora" / "nimbatool.log";
    if (!c.groups_file.empty()) {
      fs::create_directories(log_file.parent_path());
      std::ofstream(log_file.parent_path() / "groups.cfg") << c.groups_file;
    }
    const fs::path err_file = home / "stderr.txt";
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.string(),
                                         "XDG_RUNTIME_DIR=" + home.string(), "VELMORA_DMS_TIMEOUT_S=5",
                                         "VELMORA_DMS_TOKEN=" + servers.token()};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    Program velmora(c.arguments, environment, err_file.string());
    ASSERT_TRUE(velmora.started());

    const auto kind = c.box.substr(0, c.box.find(": "));
    const auto text = c.box.substr(c.box.find(": ") + 2);
    if (c.window_opens) {
      const std::string logged =
          "[ERROR] update_module: IOError Cannot read the firmware channels from the device management server: " +
          c.box;
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (read_file(log_file).find(logged) == std::string::npos && std::chrono::steady_clock::now() < limit) {
        ASSERT_FALSE(velmora.wait_exit(20ms)) << read_file(log_file);
      }
      const auto log = read_file(log_file);
      EXPECT_NE(log.find(logged), std::string::npos) << log;
      EXPECT_EQ(log.find("DeviceGui init: "), std::string::npos) << log;
      EXPECT_EQ(read_file(err_file).find("velmora: "), std::string::npos) << read_file(err_file);
      velmora.signal(SIGTERM);
      EXPECT_EQ(velmora.wait_exit(20s), 0);
      for (const auto& file_text : {read_file(log_file), read_file(err_file)}) {
        EXPECT_EQ(file_text.find(servers.token()), std::string::npos) << file_text;
        EXPECT_EQ(file_text.find(REFUSED_TOKEN), std::string::npos) << file_text;
      }
      fs::remove_all(home);
      continue;
    }
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (read_file(log_file).find("DeviceGui init: ") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      ASSERT_FALSE(velmora.wait_exit(20ms)) << read_file(log_file);
    }
    const auto log = read_file(log_file);
    const auto init = log.find("[ERROR] DeviceGui init: ");
    ASSERT_NE(init, std::string::npos) << log;
    // "DeviceGui init: <Kind> <text>", the box "<Kind>: <text>".
    EXPECT_EQ(log.compare(init + 24, kind.size() + 1 + text.size(), kind + " " + text), 0) << log.substr(init);
    EXPECT_NE(log.find("started with args "), std::string::npos);
    // The program's own line among what Qt says on standard error.
    std::vector<std::string> shown;
    std::istringstream err(read_file(err_file));
    for (std::string line; std::getline(err, line);) {
      if (line.rfind("velmora: ", 0) == 0) shown.push_back(line.substr(9));
    }
    ASSERT_EQ(shown.size(), 1u) << read_file(err_file);
    if (c.box_prefix) {
      EXPECT_EQ(shown[0].rfind(c.box, 0), 0u) << shown[0];
    } else {
      EXPECT_EQ(shown[0], c.box);
    }

    // Without a working dongle the self-check says why, under the failure
    // (its lines come once its checks have run, before the box).
    if (c.name == "no dongle") {
      const std::string check = "\n  fail: no BLED112 dongle found (USB id 2458:0001) \u2014 ";
      const auto checks_limit = std::chrono::steady_clock::now() + 30s;
      while (read_file(err_file).find(check) == std::string::npos && std::chrono::steady_clock::now() < checks_limit) {
        ASSERT_FALSE(velmora.wait_exit(20ms)) << read_file(err_file);
      }
      EXPECT_NE(read_file(err_file).find(check), std::string::npos) << read_file(err_file);
    }
    // The box holds the program until it is dismissed; then it ends.
    EXPECT_FALSE(velmora.wait_exit(300ms));
    velmora.signal(SIGTERM);
    EXPECT_EQ(velmora.wait_exit(20s), 1);
    // Neither token (the configured one, the one given) shows anywhere: log
    // file (start line, error traces), error box, standard error.
    for (const auto& text : {read_file(log_file), read_file(err_file)}) {
      EXPECT_EQ(text.find(servers.token()), std::string::npos) << text;
      EXPECT_EQ(text.find(REFUSED_TOKEN), std::string::npos) << text;
    }
    fs::remove_all(home);
  }
  holder->close();
}

}  // namespace
