// The DMS token's storage and choice on a station without a keyring service
// (the session bus is pointed at nowhere, so QtKeychain answers as on a
// headless machine): the private token file, its refusal when others could
// read it, the order in which a token is chosen, and the texts a token may
// not hold.
#include "device_gui/ops/dms_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "firmware_api/core/errors.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

namespace {

constexpr const char* kToken = "0123456789abcdefABCDEF0123456789abcdefAB";

class DmsTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora_token_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    env_.set("XDG_CONFIG_HOME", dir_.string());
    env_.set("HOME", dir_.string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    env_.unset("DISPLAY");
    env_.unset(std::string(ops::TOKEN_ENV));
  }
  void TearDown() override {
    env_.restore();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  velmora::test::ScopedEnv env_;
};

mode_t mode_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST_F(DmsTokenTest, WithoutKeyringTheTokenGoesIntoAFilePrivateFromItsCreation) {
  ASSERT_FALSE(ops::keyring_read_token().reachable);
  // Even a process that would let everyone read what it creates.
  const mode_t old_mask = ::umask(0);
  const auto stored = ops::store_dms_token(kToken);
  ::umask(old_mask);

  EXPECT_EQ(stored.where, ops::TokenStore::FILE);
  EXPECT_FALSE(stored.keyring_error.empty());
  EXPECT_EQ(stored.file, ops::token_file_path());
  EXPECT_EQ(mode_of(stored.file), 0600u);
  const auto resolved = ops::resolve_dms_token({});
  EXPECT_EQ(resolved.value, kToken);
  EXPECT_EQ(ops::token_status_text(resolved.source), "set (file, 0600)");

  // Storing again replaces the token, the file stays private.
  ops::store_dms_token("second-token");
  EXPECT_EQ(ops::resolve_dms_token({}).value, "second-token");
  EXPECT_EQ(mode_of(stored.file), 0600u);

  const auto cleared = ops::clear_dms_token();
  EXPECT_TRUE(cleared.file_removed);
  EXPECT_FALSE(fs::exists(stored.file));
  EXPECT_EQ(ops::resolve_dms_token({}).source, ops::TokenSource::NONE);
  EXPECT_EQ(ops::token_status_text(ops::TokenSource::NONE), "not set");
}

TEST_F(DmsTokenTest, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
  ops::store_dms_token("from-file");
  struct Case {
    const char* command_line;
    const char* environment;  // null: not set
    const char* value;
    const char* status;
  };
  const Case cases[] = {
      {"from-cli", "from-env", "from-cli", "set (command line)"},
      {"", "from-env", "from-env", "set (environment)"},
      {"", "", "from-file", "set (file, 0600)"},  // an empty variable counts as not set
      {"", nullptr, "from-file", "set (file, 0600)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cli=") + c.command_line + " env=" + (c.environment ? c.environment : "(unset)"));
    if (c.environment) {
      env_.set(std::string(ops::TOKEN_ENV), c.environment);
    } else {
      env_.unset(std::string(ops::TOKEN_ENV));
    }
    const auto resolved = ops::resolve_dms_token(c.command_line);
    EXPECT_EQ(resolved.value, c.value);
    EXPECT_EQ(ops::token_status_text(resolved.source), c.status);
  }
}

TEST_F(DmsTokenTest, AFileOthersCouldReadIsRefusedSayingWhyAndHow) {
  const auto file = ops::token_file_path();
  for (const mode_t mode : {0640u, 0604u, 0620u, 0602u, 0644u}) {
    SCOPED_TRACE(mode);
    ops::store_dms_token(kToken);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    try {
      ops::resolve_dms_token({});
      ADD_FAILURE() << "a shared token file was used";
    } catch (const qfa::IOError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("other users"), std::string::npos) << text;
      EXPECT_NE(text.find("chmod 600 " + file.string()), std::string::npos) << text;
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }
    // Left as found: never widened, never narrowed behind the user's back.
    EXPECT_EQ(mode_of(file), mode);
    // A token given otherwise still works.
    EXPECT_EQ(ops::resolve_dms_token("given").value, "given");
  }
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_EQ(ops::resolve_dms_token({}).value, kToken);
}

TEST_F(DmsTokenTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  const auto target = dir_ / "elsewhere";
  std::ofstream(target) << "planted\n";
  ::chmod(target.c_str(), 0600);
  const auto file = ops::token_file_path();
  fs::create_symlink(target, file);
  EXPECT_THROW(ops::resolve_dms_token({}), qfa::IOError);
}

TEST_F(DmsTokenTest, ATokenThatCouldBreakTheHeaderLineIsRefusedAndNothingIsStored) {
  for (const char* bad : {"", "two words", "abc\r\nX-Injected: 1", "tab\there", "caf\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ops::store_dms_token(bad), qfa::ValueError);
    EXPECT_FALSE(fs::exists(ops::token_file_path()));
  }
}

}  // namespace
