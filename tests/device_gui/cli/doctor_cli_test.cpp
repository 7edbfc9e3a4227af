// `velmora-cli doctor` as a program on this station: no dongle plugged in, no
// keyring service, the servers of the simulated world on loopback and the
// token stored with `token set`. It must fail on the dongles alone, naming
// the fix, and find the rest in order; a token the server refuses fails too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator/mock_servers.hpp"
#include "tests/support/cli_run.hpp"

namespace fs = std::filesystem;
namespace sim = velmora::sim;
using velmora::test::CliRun;
using velmora::test::run_shell;

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

class DoctorCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora_doctor_cli_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    servers_.start();
    settings_ = servers_.settings();
    std::ofstream(dir_ / "token.in") << servers_.token() << "\n";
    ASSERT_EQ(run("token set <'" + (dir_ / "token.in").string() + "'").exit_code, 0);
  }
  void TearDown() override {
    servers_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The simulated world's server settings without its token (the stored one
  // is used), no emulated dongles, and a session bus that is not there.
  // Standard error joins the output unless `errors` is false.
  CliRun run(const std::string& arguments, bool errors = true) {
    std::string command = "env -u VELMORA_BLED112_PORTS -u DISPLAY -u VELMORA_DMS_TOKEN ";
    for (const auto& [name, value] : settings_) {
      if (name != "VELMORA_DMS_TOKEN") command += name + "='" + value + "' ";
    }
    command += "XDG_CONFIG_HOME='" + (dir_ / "home").string() + "' HOME='" + (dir_ / "home").string() +
               "' DBUS_SESSION_BUS_ADDRESS='unix:path=" + (dir_ / "no-bus").string() +
               "' VELMORA_DOCTOR_TIMEOUT_S=3 VELMORA_DMS_TIMEOUT_S=3 VELMORA_KEYRING_TIMEOUT_S=3 ";
    const std::string input = arguments.find('<') == std::string::npos ? " </dev/null" : "";
    return run_shell(command + VELMORA_CLI + " " + arguments + input + (errors ? " 2>&1" : " 2>/dev/null"));
  }
  fs::path dir_;
  sim::MockServers servers_;
  // Kept from the start: they name the addresses after the servers stop.
  std::vector<std::pair<std::string, std::string>> settings_;
};

TEST_F(DoctorCli, WithoutADongleOnlyTheDongleCheckFailsAndItNamesTheFix) {
  const auto run = this->run("doctor");
  const auto text = joined(run.lines);
  EXPECT_EQ(run.exit_code, 1) << text;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0].rfind("fail: no BLED112 dongle found (USB id 2458:0001) \u2014 plug a dongle in", 0), 0u) << text;

  const auto home = (dir_ / "home").string();
  const std::vector<std::string> starts = {
      "ok: VELMORA_DMS_API_URL " + servers_.dms_api_url() + " answers",
      "ok: VELMORA_VERSION_URL " + servers_.version_url() + " answers",
      "ok: VELMORA_UPLOAD_URL " + servers_.upload_url() + " answers",
      "ok: VELMORA_CLOUD_APP_URL " + servers_.cloud_app_url() + " answers",
      "ok: DMS token: set (file, 0600), accepted by the server",
      "ok: save folder " + home + "/Documents/Dovrana_Velmora is writable",
      "ok: data folder " + home + "/Dovrana/Velmora",  // $XDG_CONFIG_HOME/Dovrana/Velmora
      "ok: no settings file at " + home + "/Dovrana/Velmora/velmora.toml",
      "ok: CSV files carry the time zone ",
      "warn: no keyring service reachable",
  };
  std::size_t at = 1;
  for (const auto& start : starts) {
    while (at < run.lines.size() && run.lines[at].rfind(start, 0) != 0) ++at;
    EXPECT_LT(at, run.lines.size()) << "no line (in order) starting with: " << start << "\n" << text;
  }
  for (std::size_t i = 1; i < run.lines.size(); ++i) {
    EXPECT_NE(run.lines[i].rfind("fail:", 0), 0u) << run.lines[i];
    EXPECT_EQ(run.lines[i].find(servers_.token()), std::string::npos) << run.lines[i];
  }

  // The same checks as JSON.
  const auto json_run = this->run("doctor --json", false);
  EXPECT_EQ(json_run.exit_code, 1);
  const auto json = nlohmann::json::parse(joined(json_run.lines));
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(json[0]["check"], "dongles");
  EXPECT_EQ(json[0]["level"], "fail");
  int failed = 0;
  for (const auto& line : json) failed += line["level"] == "fail" ? 1 : 0;
  EXPECT_EQ(failed, 1) << json.dump(2);
}

TEST_F(DoctorCli, ATokenTheServerRefusesFailsAndAnUnreachableServerIsNamed) {
  auto run = this->run("doctor --dms-token wrong-token");
  auto text = joined(run.lines);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(text.find("fail: DMS token: set (command line), refused by the server \u2014 store the right token with "
                      "'velmora-cli token set'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Warning: The DMS token was given on the command line"), std::string::npos) << text;

  // A settings file that cannot be used: its line and reason, as the window's box gives them.
  const auto file = dir_ / "home" / "Dovrana" / "Velmora" / "velmora.toml";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "upload_url = \"https://a.example\"\ndms_timeout_s = [\n";
  run = this->run("doctor");
  text = joined(run.lines);
  EXPECT_NE(text.find("fail: settings file cannot be used, built-in values apply: " + file.string() + ":2:"),
            std::string::npos)
      << text;
  std::filesystem::remove(file);

  const auto dms = servers_.dms_api_url();
  servers_.stop();
  run = this->run("doctor");
  text = joined(run.lines);
  EXPECT_NE(text.find("fail: VELMORA_DMS_API_URL " + dms + ": IOError"), std::string::npos) << text;
}

}  // namespace
