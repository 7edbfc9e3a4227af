// The dongle checks of the self-check on real files standing in for dongle
// ports: a port another process holds names that process, a port the user
// may not open names both fixes, a free one opens; and the line and JSON
// forms the command prints.
#include "device_gui/ops/doctor.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
namespace ops = device_gui::ops;

namespace {

// Each test gets its own temporary folder holding an empty regular file named ttyACM7, which the
// checks are given as the one dongle port; TearDown removes the folder and everything in it.
class DoctorPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora_doctor_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    port_ = (dir_ / "ttyACM7").string();
    std::ofstream(port_) << "";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<ops::CheckLine> check() const {
    ops::DoctorInputs inputs;
    const auto port = port_;
    inputs.list_dongles = [port] { return std::vector<std::string>{port}; };
    return ops::check_dongles(inputs);
  }
  fs::path dir_;
  std::string port_;
};

// An empty dongle list gives exactly one fail line and no per-port lines.
TEST_F(DoctorPorts, NoDongleFailsNamingTheUsbIdAndWhatToCheck) {
  ops::DoctorInputs inputs;
  inputs.list_dongles = [] { return std::vector<std::string>{}; };
  const auto lines = ops::check_dongles(inputs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ops::check_line_text(lines[0]),
            "fail: no BLED112 dongle found (USB id 2458:0001) \u2014 plug a dongle in; if one is plugged in, check "
            "that 'lsusb' lists 2458:0001 and that it appears as a serial port (/dev/ttyACM*)");
}

// One free port gives two ok lines, the count and "opens", so any_failed is false.
TEST_F(DoctorPorts, AFreePortOpens) {
  const auto lines = check();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ops::check_line_text(lines[0]), "ok: 1 BLED112 dongle(s): " + port_);
  EXPECT_EQ(ops::check_line_text(lines[1]), "ok: " + port_ + ": opens");
  EXPECT_FALSE(ops::any_failed(lines));
}

// The child opens the port and takes an exclusive non-blocking flock, then pauses to keep holding
// it; the parent waits on the pipe so the check never runs before the lock exists.
TEST_F(DoctorPorts, APortAnotherProcessHoldsNamesThatProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(port_.c_str(), O_RDWR);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ::close(ready[0]);
  // If the child could not lock the file it sends '0', and the test stops here instead of looking
  // for a holder.
  ASSERT_EQ(locked, '1');

  // The child is killed and reaped before any ASSERT below can return early, so it never outlives
  // the test.
  const auto lines = check();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, ops::CheckLevel::FAIL);
  const auto text = ops::check_line_text(lines[1]);
  EXPECT_NE(text.find(port_ + ": in use by "), std::string::npos) << text;
  EXPECT_NE(text.find("(pid " + std::to_string(holder) + ")"), std::string::npos) << text;
  EXPECT_TRUE(ops::any_failed(lines));
}

// Mode 0 denies a normal user. Root ignores file modes, so as root a child drops to uid and gid
// 65534 and sends its line back through a pipe; the folder is opened to 0755 so that user can
// reach the port, which stays 0600 and owned by root.
TEST_F(DoctorPorts, APortTheUserMayNotOpenNamesTheUdevRuleAndTheDialoutGroup) {
  ASSERT_EQ(::chmod(port_.c_str(), 0600), 0);
  std::string text;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(port_.c_str(), 0), 0);
    text = ops::check_line_text(check().at(1));
  } else {
    // Root opens anything: the check runs as an unprivileged user instead.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::chmod(dir_.c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      std::string line = "(could not drop privileges)";
      // The gid is set first because after giving up root the process may no longer change it; if
      // either call fails, the placeholder text makes the expectations below fail.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) line = ops::check_line_text(check().at(1));
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buffer[1024];
    // Reads until end of file, which comes once the child exits and its write end closes; the
    // parent closed its own copy first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
  }
  // rfind at position 0 equals 0 only when the text starts with this prefix.
  EXPECT_EQ(text.rfind("fail: " + port_ + ": no permission to open it \u2014 ", 0), 0u) << text;
  EXPECT_NE(text.find("60-velmora-bled112.rules"), std::string::npos) << text;
  EXPECT_NE(text.find("'sudo usermod -aG dialout $USER'"), std::string::npos) << text;
}

// Levels come out in lower case, embedded quotes survive the JSON round trip, and an ok line with
// an empty fix prints only "ok: " and the what.
TEST(DoctorLines, TheJsonFormHoldsEveryFieldOfEveryLine) {
  const std::vector<ops::CheckLine> lines = {
      {"dongles", ops::CheckLevel::FAIL, "none", "plug one in"},
      {"time_zone", ops::CheckLevel::OK, "UTC", ""},
      {"keyring", ops::CheckLevel::WARN, "no \"keyring\"", "start it"},
  };
  const auto json = nlohmann::json::parse(ops::check_lines_json(lines));
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0], (nlohmann::json{{"check", "dongles"}, {"level", "fail"}, {"what", "none"}, {"fix", "plug one in"}}));
  EXPECT_EQ(json[1]["level"], "ok");
  EXPECT_EQ(json[2]["what"], "no \"keyring\"");
  EXPECT_EQ(ops::check_line_text(lines[1]), "ok: UTC");
}

}  // namespace
