// The settings file under the precedence command line > environment > file >
// built-in, the checks every way of saving shares, and what a save keeps.
#include "device_gui/ops/settings_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "device_gui/ops/download.hpp"
#include "device_gui/ops/hr_scanning.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace ops = device_gui::ops;

namespace {

// Each test gets a fresh temporary folder as XDG_CONFIG_HOME, so the settings file is read from
// and written under it. No value from the outer environment or from an earlier test's command line
// reaches the settings being resolved.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of `pattern`,
    // and it creates the folder with a unique name.
    std::string pattern = (fs::temp_directory_path() / "velmora_settings_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    env_.set("XDG_CONFIG_HOME", root_.string());
    // Every known key's environment variable is unset (and later restored by `env_`), so the
    // environment layer starts empty and cannot mask the file layer.
    for (const auto& key : ops::setting_keys()) env_.unset(key.env_name);
    // Command-line settings are process-wide state that outlives a test, so they are cleared
    // before the first read.
    ops::clear_command_line_settings();
    // Reloading comes last, after XDG_CONFIG_HOME points at the empty folder, so the cached file
    // view holds nothing from another test.
    ops::reload_settings_file();
  }
  // The command line and the environment are put back before the reload, so the cache is rebuilt
  // from the outer configuration and not from this test's folder. remove_all takes an error_code,
  // so a failed removal does not throw from TearDown.
  void TearDown() override {
    ops::clear_command_line_settings();
    env_.restore();
    ops::reload_settings_file();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The settings file sits at a fixed relative path under the config root, two folders deep, so a
  // save has to create those folders first.
  fs::path file() const { return root_ / "Dovrana/Velmora/velmora.toml"; }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The temporary ofstream is destroyed, and so flushed and closed, at the end of this
    // statement. The reload below therefore reads the full text.
    std::ofstream(file()) << text;
    // Without this reload the settings would still come from the text cached before the write.
    ops::reload_settings_file();
  }
  // Returns the file's bytes as they are now on disk. The result is empty when the file does not
  // exist.
  std::string read() const {
    std::ifstream in(file());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
  velmora::test::ScopedEnv env_;
};

// Traces one key up through the layers. The built-in 10 shows as default. A save of 2.5 makes it
// the file's value. An environment value of 0.5 overrides the file. The environment value "soon"
// is skipped, which falls back to the file's 2.5 and not to 10. The command line's 7 overrides the
// valid 0.5.
TEST_F(SettingsFileTest, EachLayerWinsOverTheOnesBelowIt) {
  const auto builtin = ops::builtin_setting_value("download_retry_wait_s");
  EXPECT_EQ(builtin, "10");
  // Renders the value and its layer together, for example "2.5 (file)", so one comparison checks
  // both.
  auto origin = [](std::string_view key) {
    const auto r = ops::resolve_setting(key);
    return r.value + " (" + std::string(ops::origin_text(r.origin)) + ")";
  };
  EXPECT_EQ(origin("download_retry_wait_s"), "10 (default)");
  ops::save_settings({{"download_retry_wait_s", "2.5"}, {"upload_url", "https://up.example/api"}});
  EXPECT_EQ(origin("download_retry_wait_s"), "2.5 (file)");
  // seconds_setting is looked up by environment variable name, not by key, yet it still returns
  // the value saved in the file.
  EXPECT_EQ(ops::seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S"), 2.5);
  EXPECT_EQ(ops::setting_value(ops::Setting::UPLOAD_URL), "https://up.example/api");
  // A fresh read of the file (as the next run does) gives the same.
  ops::reload_settings_file();
  EXPECT_EQ(origin("download_retry_wait_s"), "2.5 (file)");

  env_.set("VELMORA_DOWNLOAD_RETRY_WAIT_S", "0.5");
  EXPECT_EQ(origin("download_retry_wait_s"), "0.5 (environment)");
  EXPECT_EQ(ops::seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S"), 0.5);
  // An environment value that is no number of seconds is passed over.
  env_.set("VELMORA_DOWNLOAD_RETRY_WAIT_S", "soon");
  EXPECT_EQ(origin("download_retry_wait_s"), "2.5 (file)");
  EXPECT_EQ(ops::seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S"), 2.5);
  // A valid environment value is put back, so the next step shows that the command line wins over
  // a usable environment value.
  env_.set("VELMORA_DOWNLOAD_RETRY_WAIT_S", "0.5");

  ops::set_command_line_setting("download_retry_wait_s", "7");
  EXPECT_EQ(origin("download_retry_wait_s"), "7 (command line)");
  EXPECT_EQ(ops::seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S"), 7.0);

  // A URL set to "" in the environment still means "not configured".
  env_.set("VELMORA_UPLOAD_URL", "");
  // The empty environment value is not passed over: it wins with an empty value, and the URL saved
  // in the file is not used.
  EXPECT_EQ(origin("upload_url"), " (environment)");
}

// One save stores four keys and creates the save folder. With upload_enabled "no",
// DownloadSettings gets an empty upload_url although a URL is stored. The stored "3" becomes a
// stall timeout of 3 seconds.
TEST_F(SettingsFileTest, ADownloadRunTakesFolderUploadAndWaitsFromTheFile) {
  const auto folder = root_ / "saved";
  ops::save_settings({{"save_folder", folder.string()},
                      {"upload_url", "https://up.example/api"},
                      {"upload_enabled", "no"},
                      {"upload_stall_timeout_s", "3"}});
  // Saving a save_folder value creates the folder on disk.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ops::default_savepath(), folder);
  auto settings = ops::DownloadSettings::from_environment(ops::default_savepath(), false);
  EXPECT_EQ(settings.upload_url, "") << "upload turned off";
  EXPECT_EQ(settings.upload.stall_timeout, std::chrono::seconds(3));
  // A save of a single key leaves the other stored keys in place, so the URL saved earlier becomes
  // active again.
  ops::save_settings({{"upload_enabled", "yes"}});
  settings = ops::DownloadSettings::from_environment(ops::default_savepath(), false);
  EXPECT_EQ(settings.upload_url, "https://up.example/api");
}

TEST_F(SettingsFileTest, ValuesAreCheckedAlikeForEveryKind) {
  const auto folder = (root_ / "new/folder").string();
  // A plain file in the place of a folder makes any path below it impossible to create. This
  // yields the "Not a directory" error in the table.
  std::ofstream(root_ / "plain_file") << "x";
  const std::string blocked = (root_ / "plain_file/sub").string();
  struct Case {
    std::string key, value, result;  // the stored form, or the error text
  };
  // Only https, or http to a loopback address, is allowed. A timeout must be a finite number above
  // 0 with no unit, and "10" is kept as "10". Booleans are case-insensitive: YES becomes true and
  // 0 becomes false, but "off" is rejected. The token and unknown keys are refused with their own
  // messages.
  const std::vector<Case> cases = {
      {"upload_url", "https://up.example/api", "https://up.example/api"},
      {"dms_api_url", "http://127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/v1/"},
      {"upload_url", "http://up.example/api",
       "upload_url: 'http://up.example/api' is not allowed: use https, or http to a loopback address"},
      {"cloud_app_url", "ftp://files.example/",
       "cloud_app_url: 'ftp://files.example/' is not allowed: use https, or http to a loopback address"},
      {"save_folder", folder, folder},
      {"save_folder", "relative/folder", "save_folder: 'relative/folder' is not an absolute folder path"},
      {"save_folder", blocked, "save_folder: cannot create the folder '" + blocked + "': Not a directory"},
      {"dms_timeout_s", "2.5", "2.5"},
      {"dms_timeout_s", "10", "10"},
      {"dms_timeout_s", "0", "dms_timeout_s: '0' is not a number of seconds above 0"},
      {"dms_timeout_s", "-1", "dms_timeout_s: '-1' is not a number of seconds above 0"},
      {"dms_timeout_s", "inf", "dms_timeout_s: 'inf' is not a number of seconds above 0"},
      {"dms_timeout_s", "nan", "dms_timeout_s: 'nan' is not a number of seconds above 0"},
      {"dms_timeout_s", "5s", "dms_timeout_s: '5s' is not a number of seconds above 0"},
      {"upload_enabled", "YES", "true"},
      {"upload_enabled", "0", "false"},
      {"upload_enabled", "off", "upload_enabled: 'off' is not a boolean (true/false/yes/no/1/0)"},
      {"dms_token", "abc", "Use 'velmora-cli token set' for the token"},
      {"colour", "blue", "Unknown setting 'colour'. Known settings: " + ops::known_keys_text()},
  };
  // check_setting_value either returns the stored form or throws ValueError. Taking what() as the
  // result lets one column hold both outcomes.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ops::check_setting_value(c.key, c.value);
    } catch (const quarnel_firmware_api::ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.key << " = " << c.value;
  }
  // Checking the first save_folder value has already created that folder, even though no save was
  // made.
  EXPECT_TRUE(fs::is_directory(folder));
  // A save with one bad value writes nothing at all.
  EXPECT_THROW(ops::save_settings({{"dms_timeout_s", "3"}, {"upload_enabled", "maybe"}}),
               quarnel_firmware_api::ValueError);
  EXPECT_FALSE(fs::exists(file()));
}

// Each entry's name has the 8-character prefix "VELMORA_" dropped and is lower-cased, so
// "VELMORA_DMS_TIMEOUT_S" gives "dms_timeout_s". That key must exist, and with no layer set, the
// value must equal the table's fallback.
TEST_F(SettingsFileTest, EveryTimeOutOfTheTableIsAKey) {
  for (const auto& s : ops::seconds_settings()) {
    std::string key(s.name.substr(8));
    for (auto& c : key) c = static_cast<char>(std::tolower(c));
    ASSERT_NE(ops::find_setting_key(key), nullptr) << key;
    EXPECT_EQ(ops::seconds_setting(s.name), s.fallback) << key;
  }
  // The table's copies of the heart-rate scan's names and defaults.
  EXPECT_EQ(ops::seconds_setting(ops::HR_POLL_SETTING), ops::HR_POLL_INTERVAL_S);
  EXPECT_EQ(ops::seconds_setting(ops::HR_SCAN_LIMIT_SETTING), ops::HR_SCAN_LIMIT_S);
  // The token has no settings-key entry, which matches check_setting_value refusing it with its
  // own message.
  EXPECT_EQ(ops::find_setting_key("dms_token"), nullptr);
  // An unknown name throws instead of returning any fallback.
  EXPECT_THROW(ops::seconds_setting("VELMORA_NO_SUCH_S"), std::invalid_argument);
}

// For each broken text, the problem begins with the file path, then ":line: " and the message.
// Three rounds of reads must all give built-in values, even for valid lines such as upload_url,
// and log the warning only once. The file must stay byte for byte as written.
TEST_F(SettingsFileTest, ABrokenFileIsReportedOnceUsedForNothingAndLeftAlone) {
  struct Case {
    std::string name, text, problem;
  };
  const std::vector<Case> cases = {
      {"syntax", "# mine\nupload_url = \"https://up.example/api\"\ndms_timeout_s = = 3\n", ":3: "},
      {"wrong type", "upload_url = \"https://up.example/api\"\n\ndms_timeout_s = \"3\"\n",
       ":3: dms_timeout_s must be a number of seconds"},
      {"out of range", "upload_url = \"https://up.example/api\"\nupload_enabled = true\ndms_timeout_s = -2\n",
       ":3: dms_timeout_s: '-2' is not a number of seconds above 0"},
      {"unsafe address", "upload_url = \"http://up.example/api\"\n",
       ":1: upload_url: 'http://up.example/api' is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    // The capture starts after write() has reloaded, yet exactly one warning is expected across
    // the three rounds of reads.
    velmora::test::LogCapture log;
    for (int run = 0; run < 3; ++run) {
      const auto problem = ops::settings_file_problem();
      ASSERT_TRUE(problem.has_value());
      // The syntax case checks only ":3: ", because the wording after it comes from the TOML
      // parser.
      EXPECT_TRUE(problem->starts_with(file().string() + c.problem)) << *problem;
      EXPECT_EQ(ops::resolve_setting("upload_url").origin, ops::Origin::DEFAULT);
      // 10.0 is dms_timeout_s's built-in value, not the file's 3 or -2.
      EXPECT_EQ(ops::seconds_setting("VELMORA_DMS_TIMEOUT_S"), 10.0);
    }
    const auto warnings = log.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning carries the same text that settings_file_problem reports.
    EXPECT_NE(warnings[0].find(*ops::settings_file_problem()), std::string::npos) << warnings[0];
    EXPECT_EQ(read(), c.text);
  }
  // A missing file is no problem.
  fs::remove(file());
  ops::reload_settings_file();
  EXPECT_FALSE(ops::settings_file_problem().has_value());
  // Nor is a data folder that cannot be made: reading a setting never fails for it.
  std::ofstream(root_ / "not_a_folder") << "x";
  env_.set("XDG_CONFIG_HOME", (root_ / "not_a_folder").string());
  EXPECT_EQ(ops::seconds_setting("VELMORA_DMS_TIMEOUT_S"), 10.0);
  EXPECT_EQ(ops::resolve_setting("upload_url").origin, ops::Origin::DEFAULT);
}

// A save edits the existing lines. The known key's line is rewritten in place with a single-quoted
// value, and its trailing space is dropped. The new key goes after the last top-level line, before
// the blank line and comment that open [lab]. Seconds are written as a float, so 4 becomes 4.0.
// Comments, unknown keys and sections stay.
TEST_F(SettingsFileTest, ASaveKeepsCommentsAndKeysItDoesNotKnow) {
  const std::string text =
      "# Velmora settings of the lab PC\n"
      "upload_url = \"https://old.example/api\" \n"
      "\n"
      "# kept for the other tool\n"
      "colour = \"blue\"\n"
      "\n"
      "# the lab's own section\n"
      "[lab]\n"
      "room = 12\n";
  write(text);
  ops::save_settings({{"upload_url", "https://new.example/api"}, {"dms_timeout_s", "4"}});
  EXPECT_EQ(read(),
            "# Velmora settings of the lab PC\n"
            "upload_url = 'https://new.example/api'\n"
            "\n"
            "# kept for the other tool\n"
            "colour = \"blue\"\n"
            "dms_timeout_s = 4.0\n"
            "\n"
            "# the lab's own section\n"
            "[lab]\n"
            "room = 12\n");
  // nullopt removes the key: its line goes away, and the neighbouring comment and unknown key stay
  // together.
  ops::save_settings({{"upload_url", std::nullopt}});
  EXPECT_EQ(read().find("upload_url"), std::string::npos);
  EXPECT_NE(read().find("# kept for the other tool\ncolour = \"blue\"\n"), std::string::npos) << read();
  EXPECT_EQ(ops::resolve_setting("upload_url").origin, ops::Origin::DEFAULT);

  // A key written as a dotted or quoted key is not a line of its own: the
  // library writes the whole file, keeping keys and values.
  write("\"dms_timeout_s\" = 2.0\ncolour = \"blue\"\n[lab]\nroom = 12\n");
  ops::save_settings({{"dms_timeout_s", "3"}});
  // Reloading makes the check read the rewritten file from disk and not the state the save left in
  // memory.
  ops::reload_settings_file();
  EXPECT_EQ(ops::resolve_setting("dms_timeout_s").value, "3");
  EXPECT_NE(read().find("colour = 'blue'"), std::string::npos) << read();
  EXPECT_NE(read().find("room = 12"), std::string::npos) << read();
  // Only the file itself is in the folder: no temporary file is left.
  std::vector<std::string> names;
  // Every entry in the folder is listed, so any file besides the settings file would fail the
  // comparison.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velmora.toml"});
}

// An unquoted value makes the file invalid TOML. The save still goes ahead: it keeps the old text
// in a separate copy whose path is returned, writes a file with the saved key, and the problem
// disappears.
TEST_F(SettingsFileTest, SavingOverAFileThatIsNotTomlKeepsACopy) {
  const std::string text = "upload_url = https://unquoted\n";
  write(text);
  ASSERT_TRUE(ops::settings_file_problem().has_value());
  const auto result = ops::save_settings({{"dms_timeout_s", "4"}});
  ASSERT_TRUE(result.broken_copy.has_value());
  std::ifstream in(*result.broken_copy);
  std::ostringstream copy;
  copy << in.rdbuf();
  EXPECT_EQ(copy.str(), text);
  EXPECT_FALSE(ops::settings_file_problem().has_value());
  EXPECT_EQ(ops::resolve_setting("dms_timeout_s").value, "4");
}

// A folder stands where the file should be. Reading reports it, and saving throws IOError instead
// of removing the folder, which is still there afterwards.
TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNotReplaced) {
  // A folder in the file's place: unreadable for root too.
  fs::create_directories(file() / "inner");
  ops::reload_settings_file();
  const auto problem = ops::settings_file_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem, file().string() + ": is a folder, not a file");
  EXPECT_THROW(ops::save_settings({{"dms_timeout_s", "5"}}), quarnel_firmware_api::IOError);
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

}  // namespace
