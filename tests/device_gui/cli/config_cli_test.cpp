// `velmora-cli config` as a user runs it, against a data folder of the test's
// own: what `set` saves is what the next run uses and `list` shows with its
// origin, the environment still wins, bad keys and values are refused with
// status 2 and nothing written, and a broken file is named, used for nothing
// and left as it is by every run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_gui/ops/settings.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/cli_run.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = device_gui::ops;
using velmora::test::CliRun;

// Reads the whole file in binary mode so line endings come back unchanged and the saved text can
// be compared byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches a whole output line exactly, not a part of one.
bool has_line(const CliRun& run, const std::string& line) {
  return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// Puts every line back with a newline after it, to print the full output when a check fails.
std::string joined(const CliRun& run) {
  std::string all;
  for (const auto& line : run.lines) all += line + "\n";
  return all;
}

class CliConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of this test binary apart, and remove_all clears what a
    // stopped earlier run left behind.
    dir_ = fs::temp_directory_path() / ("config_cli_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The tool inherits this environment: its own data folder, no setting
    // of the developer's shell.
    env_.set("XDG_CONFIG_HOME", dir_.string());
    // Clears each setting's environment variable, so every value starts at its default unless a
    // test passes one in; TearDown's restore brings them back.
    for (const auto& key : ops::setting_keys()) env_.unset(key.env_name);
  }
  void TearDown() override {
    env_.restore();
    fs::remove_all(dir_);
  }
  // Where the tool keeps its settings beneath XDG_CONFIG_HOME; tests read and write it directly to
  // check what a run saved or left alone.
  fs::path file() const { return dir_ / "Dovrana/Velmora/velmora.toml"; }
  // Standard output and standard error together.
  CliRun cli(const std::string& arguments, const std::string& environment = "") {
    // Assignments placed before the command apply only to that run, and input from /dev/null means
    // any question gets end of input instead of waiting.
    return velmora::test::run_shell(environment + " " + std::string(VELMORA_CLI) + " " + arguments +
                                    " 2>&1 </dev/null");
  }

  fs::path dir_;
  velmora::test::ScopedEnv env_;
};

TEST_F(CliConfig, ASavedValueIsUsedByTheNextRunAndShownWithItsOrigin) {
  // Before anything is saved, the built-in value is listed with the origin "default".
  EXPECT_TRUE(has_line(cli("config list"), "dms_timeout_s = 10 (default)"));
  auto run = cli("config set dms_timeout_s 4");
  EXPECT_EQ(run.exit_code, 0) << joined(run);
  EXPECT_EQ(run.lines, std::vector<std::string>{"Saved dms_timeout_s = 4 in " + file().string()});
  // The file keeps the number as a floating value, "4.0", while `set`, `list` and `get` print it
  // as "4".
  EXPECT_EQ(read_file(file()), "dms_timeout_s = 4.0\n");
  run = cli("config list");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run, "dms_timeout_s = 4 (file)")) << joined(run);
  EXPECT_TRUE(has_line(run, "upload_enabled = true (default)")) << joined(run);
  EXPECT_EQ(cli("config get dms_timeout_s").lines, std::vector<std::string>{"4"});

  // The environment still overrides the file, and `set` says so.
  run = cli("config list", "VELMORA_DMS_TIMEOUT_S=2");
  EXPECT_TRUE(has_line(run, "dms_timeout_s = 2 (environment)")) << joined(run);
  run = cli("config set dms_timeout_s 5", "VELMORA_DMS_TIMEOUT_S=2");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run, "Note: VELMORA_DMS_TIMEOUT_S is set in the environment and overrides the file"))
      << joined(run);

  // Removing the key from the file brings the built-in value back.
  run = cli("config unset dms_timeout_s");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(cli("config list"), "dms_timeout_s = 10 (default)"));
}

TEST_F(CliConfig, AnotherCommandUsesTheUploadAddressAndSwitchOfTheFile) {
  velmora::sim::MockServers servers;
  servers.start();
  // The file name has the form of a saved recording, with CRLF line endings in its text.
  const auto csv = dir_ / "2018-03-05T08-15-30.250Z_C43A5B12AB34.csv";
  std::ofstream(csv, std::ios::binary) << "sep=,\r\nlogging\r\n";
  ASSERT_EQ(cli("config set upload_url " + servers.upload_url()).exit_code, 0);
  ASSERT_EQ(cli("config set upload_enabled no").exit_code, 0);
  // Upload turned off is refused with status 1 and an error naming the setting, and the server
  // receives nothing.
  const auto off = cli("upload " + csv.string());
  EXPECT_EQ(off.exit_code, 1) << "upload turned off";
  EXPECT_TRUE(has_line(off, "Error: uploads are turned off (setting upload_enabled); turn them on with "
                            "'velmora-cli config set upload_enabled yes'"))
      << joined(off);
  EXPECT_TRUE(servers.uploads().empty());
  ASSERT_EQ(cli("config set upload_enabled yes").exit_code, 0);
  const auto run = cli("upload " + csv.string());
  EXPECT_EQ(run.exit_code, 0) << joined(run);
  ASSERT_EQ(servers.uploads().size(), 1u);
  // The server received the file's bytes unchanged.
  EXPECT_EQ(servers.uploads()[0].csv, read_file(csv));
}

TEST_F(CliConfig, BadKeysAndValuesAreRefusedAndNothingIsWritten) {
  // A regular file, so a save_folder beneath it cannot be created.
  std::ofstream(dir_ / "plain_file") << "x";
  struct Case {
    std::string arguments;
    int exit_code;
    std::string says;
  };
  // Each message is checked as a part of the output, so a list of known settings needs only its
  // start.
  const std::vector<Case> cases = {
      {"config set dms_token 0123456789", 2, "Error: Use 'velmora-cli token set' for the token"},
      {"config set colour blue", 2, "Error: Unknown setting 'colour'. Known settings: dms_api_url, version_url,"},
      {"config get colour", 2, "Error: Unknown setting 'colour'. Known settings: dms_api_url,"},
      {"config unset colour", 2, "Error: Unknown setting 'colour'."},
      {"config set upload_url http://up.example/api", 2,
       "Error: upload_url: 'http://up.example/api' is not allowed: use https, or http to a loopback address"},
      {"config set save_folder " + (dir_ / "plain_file/sub").string(), 2,
       "Error: save_folder: cannot create the folder"},
      {"config set save_folder relative", 2, "Error: save_folder: 'relative' is not an absolute folder path"},
      {"config set dms_timeout_s 0", 2, "Error: dms_timeout_s: '0' is not a number of seconds above 0"},
      {"config set dms_timeout_s inf", 2, "Error: dms_timeout_s: 'inf' is not a number of seconds above 0"},
      {"config set upload_enabled maybe", 2,
       "Error: upload_enabled: 'maybe' is not a boolean (true/false/yes/no/1/0)"},
      {"config set dms_timeout_s", 2, "value is required"},
      {"config", 2, "A subcommand is required"},
  };
  for (const auto& c : cases) {
    const auto run = cli(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments;
    EXPECT_NE(joined(run).find(c.says), std::string::npos) << c.arguments << ":\n" << joined(run);
  }
  // None of the refused commands created the settings file.
  EXPECT_FALSE(fs::exists(file()));
  // A file that cannot be written: status 1.
  fs::create_directories(file() / "inner");
  EXPECT_EQ(cli("config set dms_timeout_s 3").exit_code, 1);
}

TEST_F(CliConfig, ABrokenFileIsNamedUsedForNothingAndNotRewrittenByARun) {
  fs::create_directories(file().parent_path());
  const std::string text = "# mine\nupload_url = \"https://up.example/api\"\ndms_timeout_s = = 3\n";
  std::ofstream(file()) << text;
  const std::string warning = "Warning: The settings file cannot be used, built-in values apply: " +
                              file().string() + ":3:";
  auto run = cli("config list");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_TRUE(run.lines[0].starts_with(warning)) << joined(run);
  // The warning appears once in the output.
  EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& l) { return l.starts_with("Warning"); }), 1);
  EXPECT_TRUE(has_line(run, "upload_url =  (default)")) << joined(run);
  EXPECT_TRUE(has_line(run, "dms_timeout_s = 10 (default)")) << joined(run);
  // Another command runs with the broken file too, and neither run changes its text.
  EXPECT_EQ(cli("upload --pending").exit_code, 0);
  EXPECT_EQ(read_file(file()), text);

  // Saving replaces it, its text kept beside it.
  run = cli("config set dms_timeout_s 3");
  EXPECT_EQ(run.exit_code, 0) << joined(run);
  // The broken text is moved to a ".broken" file beside the new one.
  EXPECT_EQ(read_file(file().string() + ".broken"), text);
  run = cli("config list");
  EXPECT_TRUE(has_line(run, "dms_timeout_s = 3 (file)")) << joined(run);
  // With the new file readable, `list` starts without a warning.
  EXPECT_FALSE(run.lines[0].starts_with("Warning")) << joined(run);

  // Saved beside a value of the wrong type, a value is not in force: the
  // save says so and fails.
  std::ofstream(file()) << "# mine\nupload_enabled = \"sometimes\"\n";
  run = cli("config set dms_timeout_s 6");
  EXPECT_EQ(run.exit_code, 1) << joined(run);
  EXPECT_TRUE(has_line(run, "Warning: The settings file cannot be used, built-in values apply: " + file().string() +
                                ":2: upload_enabled must be true or false"))
      << joined(run);
  // The new value is still added after the existing lines, with the comment and the bad value
  // kept.
  EXPECT_EQ(read_file(file()), "# mine\nupload_enabled = \"sometimes\"\ndms_timeout_s = 6.0\n");
}

}  // namespace
