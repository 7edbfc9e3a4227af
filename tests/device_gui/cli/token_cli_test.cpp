// `velmora-cli token` as a program on a station without a keyring service
// (the session bus is pointed at nowhere): the token is read from standard
// input, lands in the private token file, and never shows in anything the
// tool prints or writes besides that file; a shared token file is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/cli_run.hpp"

namespace fs = std::filesystem;
using velmora::test::run_shell;

namespace {

constexpr const char* kToken = "Kn0wnTokenValue4242424242abcdefABCDEF0011";

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TokenCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora_token_cli_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs `velmora-cli <arguments>` with `input` on standard input; standard
  // output and error are kept in files named after `name`.
  int run(const std::string& name, const std::string& arguments, const std::string& input = "") {
    const auto in = dir_ / (name + ".in");
    std::ofstream(in) << input;
    const std::string command = "env -u VELMORA_DMS_TOKEN -u DISPLAY XDG_CONFIG_HOME='" + (dir_ / "home").string() +
                                "' HOME='" + (dir_ / "home").string() + "' DBUS_SESSION_BUS_ADDRESS='unix:path=" +
                                (dir_ / "no-bus").string() + "' " + VELMORA_CLI + " " + arguments + " <'" +
                                in.string() + "' >'" + out(name).string() + "' 2>'" + err(name).string() + "'";
    return run_shell(command).exit_code;
  }
  fs::path out(const std::string& name) const { return dir_ / (name + ".out"); }
  fs::path err(const std::string& name) const { return dir_ / (name + ".err"); }
  fs::path token_file() const { return dir_ / "home" / "Dovrana" / "Velmora" / "dms_token"; }
  fs::path dir_;
};

TEST_F(TokenCli, SetStoresTheTokenPrivatelyAndNothingPrintsOrLogsIt) {
  ASSERT_EQ(run("set", "token set", std::string(kToken) + "\n"), 0) << read_all(err("set"));
  EXPECT_NE(read_all(out("set")).find("No keyring service reachable"), std::string::npos) << read_all(out("set"));
  EXPECT_NE(read_all(out("set")).find("Token stored in " + token_file().string() + " (readable only by you, mode 0600)"),
            std::string::npos)
      << read_all(out("set"));

  struct stat info {};
  ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_all(token_file()), std::string(kToken) + "\n");

  ASSERT_EQ(run("status", "token status"), 0);
  EXPECT_EQ(read_all(out("status")), "DMS token: set (file, 0600)\n");

  // Every output of every run, and every file the tool left (the log
  // included, when there is one), but the token file itself.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file() || entry.path() == token_file() || entry.path().extension() == ".in") continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(read_all(entry.path()).find(kToken), std::string::npos);
  }

  ASSERT_EQ(run("clear", "token clear"), 0);
  EXPECT_NE(read_all(out("clear")).find("Token file " + token_file().string() + " removed."), std::string::npos);
  EXPECT_FALSE(fs::exists(token_file()));
  ASSERT_EQ(run("status2", "token status"), 0);
  EXPECT_EQ(read_all(out("status2")), "DMS token: not set\n");
}

TEST_F(TokenCli, ASharedTokenFileIsRefusedAndAnEmptyOrArgumentTokenIsNotTaken) {
  ASSERT_EQ(run("set", "token set", std::string(kToken) + "\n"), 0);
  fs::permissions(token_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  EXPECT_EQ(run("status", "token status"), 1);
  const auto error = read_all(err("status"));
  EXPECT_NE(error.find("chmod 600 " + token_file().string()), std::string::npos) << error;
  EXPECT_EQ(error.find(kToken), std::string::npos);

  // A token on the command line would stand in the process list.
  EXPECT_EQ(run("arg", std::string("token set ") + "secret-in-argv"), 2);
  EXPECT_EQ(run("empty", "token set", "\n"), 1);
  EXPECT_NE(read_all(err("empty")).find("The token is empty"), std::string::npos) << read_all(err("empty"));
}

}  // namespace
