// The `velmora` program and the settings file, as a user meets them: a value
// saved with `velmora-cli config set` is what the next start of the window
// uses, and a settings file that cannot be used is reported once (log line,
// warning box) at start, the built-in values apply, and the run leaves the
// file as it was. Offscreen, over emulated dongles and the mock servers, with
// a data folder of the test's own; a termination signal dismisses the box
// and closes the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_gui/ops/settings.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/world.hpp"
#include "tests/support/cli_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class SettingsStart : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmora_settings_start_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    servers_.start();
    world_.add_dongle();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  fs::path data() const { return home_ / "Dovrana" / "Velmora"; }
  std::string log() const { return read_file(data() / "nimbatool.log"); }

  // The window program with the dongle and the device management server of
  // the test; every other setting from the file or built in.
  void start_window() {
    std::vector<std::string> env_text{"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home_.string(),
                                      "XDG_RUNTIME_DIR=" + home_.string(),
                                      "VELMORA_BLED112_PORTS=" + world_.ports().at(0),
                                      "VELMORA_DMS_API_URL=" + servers_.dms_api_url(),
                                      "VELMORA_DMS_TOKEN=" + servers_.token(), "VELMORA_DMS_TIMEOUT_S=5"};
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool setting = false;
      for (const auto& key : device_gui::ops::setting_keys()) setting = setting || entry.starts_with(key.env_name + "=");
      if (!setting) env_text.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, VELMORA_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits (bounded) until the log holds `line`; false when the program ended first.
  bool wait_for_log(const std::string& line) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (log().find(line) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return log().find(line) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return log().find(line) != std::string::npos;
  }
  // Sends SIGTERM and gives the exit status (bounded wait).
  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path home_;
  sim::MockServers servers_;
  sim::World world_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST_F(SettingsStart, TheWindowUsesTheVersionAddressSavedWithTheCli) {
  servers_.set_version_answer({"9.9.9", "A newer Velmora", false, 200});
  const auto saved = velmora::test::run_shell("XDG_CONFIG_HOME='" + home_.string() + "' " + VELMORA_CLI +
                                              " config set version_url " + servers_.version_url() +
                                              " >/dev/null 2>&1 </dev/null");
  ASSERT_EQ(saved.exit_code, 0);
  start_window();
  // Only the address from the file leads to the mock's newer version.
  EXPECT_TRUE(wait_for_log("[INFO] New Velmora version available.")) << log();
  EXPECT_EQ(stop(), 0);
}

TEST_F(SettingsStart, ABrokenFileIsReportedOnceAndLeftAsItWas) {
  servers_.set_version_answer({"9.9.9", "A newer Velmora", false, 200});
  fs::create_directories(data());
  const std::string text = "version_url = '" + servers_.version_url() + "'\ndms_timeout_s = = 3\n";
  std::ofstream(data() / "velmora.toml") << text;
  start_window();
  const std::string warning = "[WARNING] The settings file cannot be used, built-in values apply: " +
                              (data() / "velmora.toml").string() + ":2:";
  ASSERT_TRUE(wait_for_log(warning)) << log();
  // The box holds the start; the signal dismisses it and then closes the window.
  EXPECT_EQ(stop(), 0);
  const auto logged = log();
  EXPECT_EQ(count(logged, "The settings file cannot be used"), 1u) << logged;
  EXPECT_NE(logged.find("[INFO] Using available BLE dongles: "), std::string::npos) << logged;
  // The file's version address was not used: the built-in one is empty.
  EXPECT_EQ(logged.find("New Velmora version available."), std::string::npos) << logged;
  EXPECT_EQ(read_file(data() / "velmora.toml"), text);
}

}  // namespace
