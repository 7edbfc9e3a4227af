// velmora-sim as a process: the export lines it prints, velmora-cli scanning
// the world they point at, the clean end on SIGTERM/SIGINT, bad options, and
// its dongles keeping their links when the program using them dies.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/pty_watch.hpp"
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bgapi/host.hpp"
#include "firmware_api/concurrency/queues.hpp"

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
};

// Starts `program` with `args`, stdout into a pipe, stderr to /dev/null, and
// the environment plus `extra_env`.
Child spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  child.out = fds[0];
  return child;
}

// Reads one line, waiting at most until `deadline`; nullopt at the end or on time-out.
std::optional<std::string> read_line(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      auto line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Everything up to the end of the stream (or the deadline).
std::string read_all(int fd, Clock::time_point deadline) {
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Exit code, or nullopt when the child did not end in time (it is killed then).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
  auto waited = std::async(std::launch::async, [pid] {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  if (waited.wait_for(timeout) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    waited.wait();
    return std::nullopt;
  }
  return waited.get();
}

// "export NAME='value'" with the '\'' escapes undone; nullopt for other lines.
std::optional<std::pair<std::string, std::string>> parse_export(const std::string& line) {
  const std::string prefix = "export ";
  const auto eq = line.find('=');
  if (line.rfind(prefix, 0) != 0 || eq == std::string::npos || line.size() < eq + 3 || line[eq + 1] != '\'' ||
      line.back() != '\'')
    return std::nullopt;
  std::string value = line.substr(eq + 2, line.size() - eq - 3);
  for (auto at = value.find("'\\''"); at != std::string::npos; at = value.find("'\\''", at + 1))
    value.replace(at, 4, "'");
  return std::make_pair(line.substr(prefix.size(), eq - prefix.size()), value);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

const char* const REQUIRED[] = {"VELMORA_BLED112_PORTS", "VELMORA_DMS_API_URL",       "VELMORA_VERSION_URL",
                                "VELMORA_UPLOAD_URL",    "VELMORA_DOWNLOAD_PAGE_URL", "VELMORA_CLOUD_APP_URL",
                                "VELMORA_DMS_TOKEN"};

// A running velmora-sim and the settings it printed.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) : child_(spawn(VELMORA_SIM, args)) {
    if (child_.pid < 0) return;
    const auto deadline = Clock::now() + 60s;
    auto complete = [this] {
      for (const char* name : REQUIRED)
        if (!settings.count(name)) return false;
      return true;
    };
    while (!complete()) {
      auto line = read_line(child_.out, buffer_, deadline);
      if (!line) break;
      lines.push_back(*line);
      if (auto setting = parse_export(*line)) settings.insert(*setting);
    }
  }
  ~SimProcess() {
    if (child_.pid > 0 && !ended_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.out >= 0) ::close(child_.out);
  }

  bool started() const { return child_.pid > 0; }
  std::optional<int> stop(int signal) {
    ::kill(child_.pid, signal);
    ended_ = true;
    return wait_exit(child_.pid, 30s);
  }
  std::vector<std::pair<std::string, std::string>> environment() const { return {settings.begin(), settings.end()}; }

  std::vector<std::string> lines;
  std::map<std::string, std::string> settings;

 private:
  Child child_;
  std::string buffer_;
  bool ended_ = false;
};

// Stops the simulator with `signal` and expects exit 0 with every pty in
// `paths` hung up (watched from before the signal).
void expect_clean_stop(SimProcess& sim, int signal, const std::vector<std::string>& paths) {
  std::vector<velmora::test::PtyWatch> ptys;
  for (const auto& path : paths) {
    ptys.emplace_back(path);
    ASSERT_TRUE(ptys.back().opened()) << path;
  }
  EXPECT_EQ(sim.stop(signal), 0);
  for (std::size_t i = 0; i < ptys.size(); ++i) EXPECT_TRUE(ptys[i].hung_up()) << paths[i];
}

TEST(VelmoraSim, PrintsSettingsThatLetVelmoraCliScanItsSensorsThenEndsCleanlyOnSigterm) {
  SimProcess sim({"--dongles", "2", "--sensors", "2", "--state", "ready,logging", "--profile", "no-hr", "--profile",
                  "current", "--serial-sensors", "1", "--recorded-hours", "0.1", "--seed", "7"});
  ASSERT_TRUE(sim.started());
  for (const char* name : REQUIRED) ASSERT_TRUE(sim.settings.count(name)) << name;
  ASSERT_TRUE(sim.settings.count("VELMORA_SERIAL_SENSOR_PORTS"));
  for (const auto& line : sim.lines) EXPECT_TRUE(parse_export(line)) << "stdout holds only export lines: " << line;
  const auto dongles = split(sim.settings.at("VELMORA_BLED112_PORTS"));
  EXPECT_EQ(dongles.size(), 2u);

  // What the simulator says it holds, from its control API.
  httplib::Client control(sim.settings.at("VELMORA_VERSION_URL"));
  control.set_read_timeout(10);
  const auto listed = control.Get("/control/sensors");
  ASSERT_TRUE(listed);
  const auto sensors = nlohmann::json::parse(listed->body);
  ASSERT_EQ(sensors.size(), 3u);
  EXPECT_EQ(sensors[2]["serial_port"], sim.settings.at("VELMORA_SERIAL_SENSOR_PORTS"));
  // Profiles and states cycle over the sensors, serial ones included; only the logging one recorded.
  EXPECT_EQ(sensors[0]["profile"], "no-hr");
  EXPECT_EQ(sensors[1]["profile"], "current");
  EXPECT_EQ(sensors[2]["profile"], "no-hr");
  EXPECT_EQ(sensors[2]["state"], "ready");
  EXPECT_EQ(sensors[0]["storage"]["buckets"], 0);
  EXPECT_NEAR(sensors[1]["storage"]["buckets"].get<double>(), 0.1 * 3600 / 9.6, 3.0);

  const Child cli = spawn(VELMORA_CLI, {"scan", "--seconds", "2"}, sim.environment());
  ASSERT_GT(cli.pid, 0);
  const auto output = read_all(cli.out, Clock::now() + 60s);
  ::close(cli.out);
  EXPECT_EQ(wait_exit(cli.pid, 30s), 0);
  // One row per sensor on the air, with its state (and "*" while a central holds it).
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string address = sensors[i]["address"];
    const std::string state = sensors[i]["state"];
    std::string row;
    std::stringstream rows(output);
    for (std::string line; std::getline(rows, line);)
      if (line.find(" " + address + " (ANT") != std::string::npos) row = line;
    ASSERT_FALSE(row.empty()) << address << " missing in:\n" << output;
    EXPECT_TRUE(row.ends_with("    " + state) || row.ends_with("    " + state + "*")) << row;
  }

  std::vector<std::string> paths = dongles;
  paths.push_back(sim.settings.at("VELMORA_SERIAL_SENSOR_PORTS"));
  expect_clean_stop(sim, SIGTERM, paths);
}

TEST(VelmoraSim, SigintEndsTheDefaultWorldCleanly) {
  SimProcess sim({"--http-port", "0"});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.settings.count("VELMORA_BLED112_PORTS"));
  EXPECT_FALSE(sim.settings.count("VELMORA_SERIAL_SENSOR_PORTS"));
  const auto dongles = split(sim.settings.at("VELMORA_BLED112_PORTS"));
  expect_clean_stop(sim, SIGINT, dongles);
}

TEST(VelmoraSim, BadOptionsPrintNothingOnStdoutAndExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--dongles", "many"},   {"--frobnicate"},      {"--profile", "current,nonsense"},
      {"--state", "sleeping"}, {"--overload", "1.5"}, {"--dongles", "0", "--sensors", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const Child child = spawn(VELMORA_SIM, args);
    ASSERT_GT(child.pid, 0);
    const auto output = read_all(child.out, Clock::now() + 30s);
    ::close(child.out);
    EXPECT_EQ(wait_exit(child.pid, 30s), 2);
    EXPECT_EQ(output, "");
  }
}

TEST(VelmoraSim, ADongleKeepsItsLinkWhenItsHostGoesAwayAndTheNextHostFindsItHeld) {
  SimProcess sim({"--dongles", "1", "--sensors", "1", "--http-port", "0"});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.settings.count("VELMORA_BLED112_PORTS"));
  const auto port = split(sim.settings.at("VELMORA_BLED112_PORTS")).at(0);

  std::uint8_t handle = 0;
  {
    // The program that dies: it connects to the sensor it hears, and its
    // port is closed with no disconnect, as the kernel closes it on SIGKILL.
    bgapi::Host host(port);
    quarnel_firmware_api::BlockingQueue<bgapi::evt::GapScanResponse> heard;
    const int id = host.on<bgapi::evt::GapScanResponse>([&heard](const auto& r) { heard.push(r); });
    ASSERT_EQ(host.call(bgapi::cmd::GapDiscover{2}).result, 0);
    const auto sensor = heard.pop_for(10s);
    host.remove_handler(id);
    host.call(bgapi::cmd::GapEndProcedure{});
    ASSERT_TRUE(sensor);
    const auto connection =
        host.connect(bgapi::cmd::GapConnectDirect{sensor->sender, sensor->address_type, 6, 48, 100, 0}, 5s);
    handle = connection->handle();
    host.close();
  }

  bgapi::Host next(port);
  // Held: the disconnect is accepted (a free handle answers "not connected")
  // and the link ends with the local host's reason.
  quarnel_firmware_api::BlockingQueue<bgapi::evt::ConnectionDisconnected> ended;
  next.on<bgapi::evt::ConnectionDisconnected>([&ended](const auto& e) { ended.push(e); });
  EXPECT_EQ(next.call(bgapi::cmd::ConnectionDisconnect{handle}).result, bgapi::result::SUCCESS);
  const auto event = ended.pop_for(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->connection, handle);
  EXPECT_EQ(event->reason, bgapi::result::LINK_LOCAL_HOST_TERMINATED);
  next.close();
  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

}  // namespace
