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

#include "simulator/simulation.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment) {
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
    // Its own output is not part of the test; keep the test's clean.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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

}  // namespace
