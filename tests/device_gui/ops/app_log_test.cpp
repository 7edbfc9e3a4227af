/*
 * Checks the application's log setup: where the data directory and log file go on each platform,
 * and how records are laid out and filtered in the file. It also checks that a reopened file is
 * appended to, that records from many threads stay whole, and that unusable paths raise IOError.
 * TempDir gives each test a fresh directory that is deleted afterwards, and env_of stands in for
 * the process environment. LogFileTest attaches a file sink before each test, then detaches it and
 * resets the levels so the next test starts from defaults. Lines are read back and split into
 * level and message by kLine.
 */
#include "device_gui/ops/app_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace qlog = quarnel_firmware_api::log;
namespace ops = device_gui::ops;
using ops::Platform;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora_log_XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place inside the buffer, so the same string then
    // holds the created path; a null return means no directory was made.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A name missing from the map gives nullopt, but a name mapped to "" gives an empty string; the
// Linux row with an empty XDG_CONFIG_HOME depends on that difference.
ops::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Group 1 is the level name and group 2 the message; lines that do not match, such as traceback
// lines, are not records.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] (.*)$)");

// The log file in a temp dir, attached for the test and detached after it.
class LogFileTest : public ::testing::Test {
 protected:
  // The returned sink is kept so TearDown, and AppendsToAnExistingFile, can detach exactly this
  // sink.
  void SetUp() override { sink = ops::configure_log_file(file); }
  // set_debug in the layout test changes the root level, so root goes back to info and the bgapi
  // logger's own level is cleared.
  void TearDown() override {
    qlog::remove_sink(sink);
    qlog::set_level(qlog::ROOT, spdlog::level::info);
    qlog::clear_level(ops::BGAPI_LOGGER);
  }

  TempDir dir;
  // Members are initialised in declaration order, so dir exists before file is built from its
  // path.
  fs::path file = dir.path() / "nimbatool.log";
  spdlog::sink_ptr sink;
};

}  // namespace

TEST(JoinToLogDir, PlatformRows) {
  TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto xdg = tmp.path() / "xdg";
  const auto local = tmp.path() / "local";
  struct Row {
    Platform platform;
    std::map<std::string, std::string> env;
    fs::path dir;
  };
  // Linux uses XDG_CONFIG_HOME when it is set and non-empty, and otherwise home/.config. Windows
  // uses LOCALAPPDATA, falling back to home/AppData/Local. macOS ignores XDG_CONFIG_HOME.
  const Row rows[] = {
      {Platform::MACOS, {{"XDG_CONFIG_HOME", xdg.string()}}, home / "Library/Application Support/Dovrana/Velmora"},
      {Platform::LINUX, {{"XDG_CONFIG_HOME", xdg.string()}}, xdg / "Dovrana/Velmora"},
      {Platform::LINUX, {}, home / ".config/Dovrana/Velmora"},
      {Platform::LINUX, {{"XDG_CONFIG_HOME", ""}}, home / ".config/Dovrana/Velmora"},
      {Platform::WINDOWS, {{"LOCALAPPDATA", local.string()}}, local / "Programs/Dovrana/Velmora"},
      {Platform::WINDOWS, {}, home / "AppData/Local/Programs/Dovrana/Velmora"},
  };
  for (const auto& row : rows) {
    auto env = env_of(row.env);
    EXPECT_EQ(ops::data_dir_for(row.platform, env, home), row.dir);
    for (int twice = 0; twice < 2; ++twice) {  // an existing directory is no error
      EXPECT_EQ(ops::join_to_log_dir_for(row.platform, env, home, "nimbatool.log"),
                (row.dir / "nimbatool.log").string());
    }
    // The second join shows that the directory the first join created is accepted as it is.
    EXPECT_TRUE(fs::is_directory(row.dir)) << row.dir;
  }
  // An unknown platform uses the current directory, and the file name is joined to "." without
  // creating anything new.
  EXPECT_EQ(ops::data_dir_for(Platform::OTHER, env_of({}), home), fs::path("."));
  EXPECT_EQ(ops::join_to_log_dir_for(Platform::OTHER, env_of({}), home, "groups.cfg"), "./groups.cfg");
}

TEST(JoinToLogDir, DirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";  // a file where a directory is needed
  try {
    // XDG_CONFIG_HOME names a regular file, so the data directory beneath it cannot be created.
    ops::join_to_log_dir_for(Platform::LINUX, env_of({{"XDG_CONFIG_HOME", (tmp.path() / "file").string()}}), tmp.path(),
                             "nimbatool.log");
    ADD_FAILURE() << "no failure";
  } catch (const quarnel_firmware_api::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not create the data directory"), std::string::npos) << e.what();
  }
}

TEST(JoinToLogDir, ThisMachineUsesTheProcessEnvironment) {
  // Only the process environment is read here, so only the Linux rule can be set up.
  if (ops::current_platform() != Platform::LINUX) GTEST_SKIP() << "environment row of Linux";
  TempDir tmp;
  velmora::test::ScopedEnv env{{"XDG_CONFIG_HOME", tmp.path().string()}};
  auto path = ops::join_to_log_dir("nimbatool.log");
  // The changed variable is needed only for the call above, so it is restored before the checks.
  env.restore();
  EXPECT_EQ(path, (tmp.path() / "Dovrana/Velmora/nimbatool.log").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Dovrana/Velmora"));
}

// At INFO, root debug is hidden and the bgapi logger shows only warnings and up. After
// set_debug(ROOT), other loggers show debug but bgapi debug stays hidden.
TEST_F(LogFileTest, LineLayoutLevelsAndBgapiCap) {
  qlog::root()->debug("root debug hidden at INFO");
  qlog::root()->info("device_info: started");
  qlog::get("quarnel.ble")->warn("link weak");
  qlog::get("quarnel.device.rest")->error("request failed");
  qlog::root()->critical("stop");
  qlog::get(ops::BGAPI_LOGGER)->info("bgapi packet dump hidden");
  qlog::get(ops::BGAPI_LOGGER)->warn("bgapi warning shown");

  qlog::set_debug(qlog::ROOT);  // what --debug does
  qlog::get("quarnel.async")->debug("debug shown in debug mode");
  qlog::get(ops::BGAPI_LOGGER)->debug("bgapi debug hidden in debug mode");
  try {
    try {
      throw quarnel_firmware_api::IOError("inner cause");
    } catch (...) {
      // This builds a nested exception, outer runtime_error over an inner IOError, so log_error
      // has a cause chain to print.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    qlog::log_error(qlog::root(), spdlog::level::err, "DeviceGui init: RuntimeError outer", std::current_exception());
  }

  auto lines = read_lines(file);
  std::vector<std::pair<std::string, std::string>> records;  // level, message
  for (const auto& line : lines) {
    std::smatch m;
    // Only lines matching kLine become records, so the traceback lines do not appear in records.
    if (std::regex_match(line, m, kLine)) records.emplace_back(m[1], m[2]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "device_info: started"},
      {"WARNING", "link weak"},
      {"ERROR", "request failed"},
      {"CRITICAL", "stop"},
      {"WARNING", "bgapi warning shown"},
      {"DEBUG", "debug shown in debug mode"},
      {"ERROR", "DeviceGui init: RuntimeError outer"},
  };
  EXPECT_EQ(records, expected);
  // The trace follows on lines of its own, after the error line.
  ASSERT_GE(lines.size(), 2u);
  // The trace is the last two lines of the file: the outer exception first, then its cause
  // indented.
  EXPECT_EQ(lines[lines.size() - 2], "Traceback: RuntimeError: outer");
  EXPECT_EQ(lines.back(), "  caused by IOError: inner cause");
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  qlog::root()->info("first run");
  // The first sink is detached before the file is opened again, so only one sink writes; the
  // second open must append, which gives two lines.
  qlog::remove_sink(sink);
  sink = ops::configure_log_file(file);
  qlog::root()->info("second run");
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] first run"));
  EXPECT_TRUE(lines[1].ends_with("[INFO] second run"));
}

// 8 threads share three loggers (t % 3). Each pads its message with t*37 % 200 copies of 'a'+t;
// for t = 7 that is 259 % 200 = 59 copies of 'h'.
TEST_F(LogFileTest, RecordsOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto logger = qlog::get("quarnel.thread" + std::to_string(t % 3));
      std::string padding(t * 37 % 200, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) logger->info("t{} r{} {}", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();

  std::map<int, int> next_per_thread;
  int count = 0;
  for (const auto& line : read_lines(file)) {
    std::smatch m;
    // Every line must be a whole record; interleaved writes would break the layout or the padding.
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::istringstream message(m[2]);
    char tag = 0;
    int t = -1;
    std::string r, padding;
    // "t3 r12 ddd…" reads as tag 't', t = 3, r = "r12", then the padding. For t = 0 the padding is
    // empty, the read fails and padding stays "", which matches.
    message >> tag >> t >> r >> padding;
    ASSERT_EQ(tag, 't') << line;
    // operator[] starts each thread's counter at 0, so each thread's records must read r0, r1, …
    // with none skipped.
    ASSERT_EQ(r, "r" + std::to_string(next_per_thread[t])) << line;  // in order per thread, none lost
    EXPECT_EQ(padding, std::string(t * 37 % 200, static_cast<char>('a' + t))) << line;
    ++next_per_thread[t];
    ++count;
  }
  // 8 × 400 = 3200 lines in all.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(ConfigureLogFile, FileThatCannotBeOpenedFails) {
  TempDir tmp;
  // The path is a directory, so the file cannot be opened for writing.
  EXPECT_THROW(ops::configure_log_file(tmp.path()), quarnel_firmware_api::IOError);  // a directory
}
