/*
 * Tests the startup helpers. `parse_command_line` turns an argument list and a default token into
 * either `StartupOptions` or an exit code with text on `out` (help) or `err` (usage). `start_line`
 * and `masked_args_text` then render the options in effect as a JSON-like summary that never shows
 * a token. The other tests cover the window title, the new-version text and the program path.
 * Every output that could carry a token is searched for `kToken` and for a token given on the
 * command line.
 */
#include "device_gui/ops/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace ops = device_gui::ops;

namespace {

// The default token. Tests search every output for it to show that it is never printed.
constexpr const char* kToken = "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0";

// default_token is the token used when no --dms-token is given. If parsing fails, the EXPECT
// records `err` and value_or returns default options, so the test goes on and reports the failure
// instead of crashing.
ops::StartupOptions parse_ok(const std::vector<std::string>& args, const std::string& default_token = kToken) {
  auto parsed = ops::parse_command_line(args, default_token);
  EXPECT_TRUE(parsed.options) << parsed.err;
  return parsed.options.value_or(ops::StartupOptions{});
}

}  // namespace

// dms_token shows as "*****" whenever the token in effect is non-empty, and as "" when it is
// empty. An explicit empty --dms-token overrides the default token. debug is always listed;
// history_download appears only when it is given. The spaced and the "=" forms of --dms-token give
// the same line.
TEST(StartLine, MasksTheTokenAndListsOnlyGivenFlags) {
  struct Row {
    std::vector<std::string> args;
    std::string default_token;
    std::string args_text;
  };
  const Row rows[] = {
      {{}, kToken, R"({"dms_token":"*****","debug":false})"},
      {{}, "", R"({"dms_token":"","debug":false})"},
      {{"--history-download"}, "", R"({"dms_token":"","debug":false,"history_download":true})"},
      {{"--debug"}, kToken, R"({"dms_token":"*****","debug":true})"},
      {{"--dms-token", "other-secret"}, "", R"({"dms_token":"*****","debug":false})"},
      {{"--dms-token=other-secret", "--debug", "--history-download"},
       kToken,
       R"({"dms_token":"*****","debug":true,"history_download":true})"},
      {{"--dms-token", ""}, kToken, R"({"dms_token":"","debug":false})"},
  };
  for (const auto& row : rows) {
    auto options = parse_ok(row.args, row.default_token);
    auto line = ops::start_line("0.3.6", "/opt/velmora/bin/velmora", options);
    EXPECT_EQ(line, "Velmora v0.3.6 (/opt/velmora/bin/velmora) started with args " + row.args_text);
    EXPECT_EQ(line.find(kToken), std::string::npos);
    EXPECT_EQ(line.find("other-secret"), std::string::npos);
  }
}

TEST(CommandLine, OptionsReachTheirDestinations) {
  auto defaults = parse_ok({});
  EXPECT_EQ(defaults.dms_token, kToken);
  EXPECT_FALSE(defaults.debug);
  EXPECT_FALSE(defaults.history_download);
  EXPECT_FALSE(defaults.simulate);

  auto given = parse_ok({"--history-download", "--dms-token", "t0k", "--simulate", "--debug"});
  EXPECT_EQ(given.dms_token, "t0k");
  EXPECT_TRUE(given.debug);
  EXPECT_TRUE(given.history_download);
  EXPECT_TRUE(given.simulate);

  auto view = parse_ok({"--view", "a.csv", "b c.csv"});
  EXPECT_EQ(view.view_files, (std::vector<std::string>{"a.csv", "b c.csv"}));
  // view appears only when it is given, as a list of files that keeps the space inside "b c.csv".
  EXPECT_EQ(ops::masked_args_text(view), R"({"dms_token":"*****","debug":false,"view":["a.csv","b c.csv"]})");
  // --view with no file after it is a parse failure.
  EXPECT_FALSE(ops::parse_command_line(std::vector<std::string>{"--view"}, kToken).options);
}

// The bad forms are an unknown long option, a missing value, a positional argument, a value on a
// flag and a short option. Each gives no options, a non-zero exit code, the usage text and no
// token in `err`.
TEST(CommandLine, BadOptionEndsWithUsageAndNonZeroStatus) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--dms-token"}, {"stray"}, {"--debug=maybe"}, {"-x"},
  };
  for (const auto& args : bad) {
    auto parsed = ops::parse_command_line(args, kToken);
    EXPECT_FALSE(parsed.options) << args[0];
    EXPECT_NE(parsed.exit_code, 0) << args[0];
    EXPECT_NE(parsed.err.find("Usage: velmora [OPTIONS]"), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.err.find(kToken), std::string::npos) << parsed.err;
  }
}

// Help is not an error: it gives exit code 0 and no options, and its text goes to `out`.
TEST(CommandLine, HelpNamesTheOptionsButNeverTheDefaultToken) {
  auto parsed = ops::parse_command_line(std::vector<std::string>{"--help"}, kToken);
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_code, 0);
  for (const char* text : {"Update and Recording Tool", "--dms-token", "Device Management Server Auth Token to use.",
                           "--debug", "--history-download", "--simulate", "Run against the built-in simulator"})
    EXPECT_NE(parsed.out.find(text), std::string::npos) << text;
  EXPECT_EQ(parsed.out.find(kToken), std::string::npos) << parsed.out;
}

TEST(CommandLine, ArgvFormSkipsTheProgramName) {
  const char* argv[] = {"velmora", "--history-download"};
  // The count includes argv[0], which is dropped, so only "--history-download" is parsed.
  auto parsed = ops::parse_command_line(2, argv, "");
  ASSERT_TRUE(parsed.options);
  EXPECT_TRUE(parsed.options->history_download);
}

TEST(Startup, TitleVersionAndNewVersionText) {
  EXPECT_EQ(ops::PROGRAM_VERSION, "0.3.6");
  EXPECT_EQ(ops::window_title(ops::PROGRAM_VERSION), "Velmora (v0.3.6)");
  // Release notes, when given, are returned as they are. Without notes, a fixed contact text that
  // includes the download URL is returned.
  EXPECT_EQ(ops::new_version_text("Version 0.3.10:\nfaster downloads", "https://dl.example.com/velmora"),
            "Version 0.3.10:\nfaster downloads");
  EXPECT_EQ(ops::new_version_text(std::nullopt, "https://dl.example.com/velmora"),
            "Please contact Dovrana or visit\nhttps://dl.example.com/velmora\nto receive an update of this software.");
}

TEST(Startup, ProgramPathIsTheRunningFile) {
  // The given relative name is not used as the result: the path returned is absolute and exists.
  auto path = std::filesystem::path(ops::program_path("relative/name"));
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}
