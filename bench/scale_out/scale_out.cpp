// Downloads on many dongles at once, measured from outside: the simulator
// (`velmora-sim`) runs in its own process and `velmora-cli download` in
// another, as a user runs them, with one sensor per dongle.
//
//   scale_out [--dongles 1,2,4,8,16] [--hours H] [--time-scale X]
//             [--sim PATH] [--cli PATH]
//
// Per N it prints: the whole command's wall time; the logging phase (from
// the first sensor's logging connect to the last sensor's logging file) and
// its ratio to the link bound (the payload bytes the radio carried to the
// host per link over the link's capacity); the efficiency (throughput with
// N / (N x throughput with one)); each process's CPU seconds (user and
// system) per sensor-hour of data, the cores each used during the logging
// phase, and the longest one sensor's own logging phase took (dev_s). When
// the machine's cores were nearly all busy, it ran out of CPU before the
// radio: the line says so and names the one of the two processes that used
// more. The host's share of a core per dongle is the figure its CPU budget
// is stated in. Each run checks that every sensor's two files were saved.
//
// Files, the CLI's home and the logs go to a temporary folder, removed
// afterwards unless a run fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_api/cloud/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qfa = quarnel_firmware_api;
using Clock = std::chrono::steady_clock;

// The link model's capacity at time scale 1: four 20-byte packets per 7.5 ms
// connection event (the interval the host asks for).
constexpr double CAPACITY_BYTES_PER_S = 4 * 20 / 0.0075;
// Both processes together above this share of the cores: the CPU, not the
// radio, sets the pace.
constexpr double CPU_BOUND_SHARE = 0.9;
// A logging phase within this factor of the link bound is paced by the radio.
constexpr double RADIO_BOUND_RATIO = 1.3;

struct Options {
  std::vector<int> dongles{1, 2, 4, 8, 16};
  double hours = 0.5;
  double time_scale = 0.1;
  std::string sim = VELMORA_SIM_PATH;
  std::string cli = VELMORA_CLI_PATH;
};

struct CpuTimes {
  double user = 0.0;
  double sys = 0.0;
  double total() const { return user + sys; }
  CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, sys - o.sys}; }
};

// User and system seconds of a live process (all its threads).
CpuTimes cpu_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3, utime 14 and stime 15 of the whole line.
  if (fields.size() < 13) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

// Busy and total jiffies of the whole machine (all cores), from /proc/stat.
struct MachineTimes {
  double busy = 0.0;
  double total = 0.0;
};
MachineTimes machine_times() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  MachineTimes t;
  double v = 0.0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.total += v;
    if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
  }
  return t;
}

double since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

// `export NAME='value'` → NAME=value.
std::optional<std::string> export_line(const std::string& line) {
  constexpr std::string_view prefix = "export ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string value;
  bool quoted = false;
  for (std::size_t i = eq + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == '\\' && !quoted && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else {
      value.push_back(c);
    }
  }
  return line.substr(prefix.size(), eq - prefix.size()) + "=" + value;
}

// Reads lines from `fd` until it ends, calling `on_line` with each and the time it came.
void read_lines(int fd, const std::function<void(const std::string&, Clock::time_point)>& on_line) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      on_line(pending.substr(start, nl - start), now);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}

struct Simulator {
  pid_t pid = -1;
  std::vector<std::string> environment;
  std::string control_url;

  Simulator(const Options& o, int n, const fs::path& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = ::open((dir / "sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid = spawn({o.sim, "--dongles", std::to_string(n), "--sensors", std::to_string(n), "--state", "download-ready",
                 "--recorded-hours", fmt::format("{}", o.hours), "--time-scale", fmt::format("{}", o.time_scale)},
                env, out[1], err);
    ::close(out[1]);
    ::close(err);
    // The settings come in one burst; a quiet 200 ms after the ports line ends it.
    std::string text;
    bool ports = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, ports ? 200 : 1000) == 0) {
        if (ports) break;
        continue;
      }
      char buffer[4096];
      const ssize_t r = ::read(out[0], buffer, sizeof buffer);
      if (r <= 0) break;
      text.append(buffer, static_cast<std::size_t>(r));
      ports = text.find("VELMORA_BLED112_PORTS") != std::string::npos;
    }
    ::close(out[0]);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (auto setting = export_line(line)) {
        environment.push_back(*setting);
        if (setting->rfind("VELMORA_DMS_API_URL=", 0) == 0)
          control_url =
              qfa::url_origin(setting->substr(std::string_view("VELMORA_DMS_API_URL=").size())) + "/control/dongles";
      }
    }
    if (!ports || control_url.empty()) throw std::runtime_error("velmora-sim printed no settings (see sim.log)");
  }
  ~Simulator() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Payload bytes all dongles carried to the host so far.
  double bytes_to_host() const {
    const auto answer = qfa::http_get(control_url);
    answer.raise_for_status();
    double total = 0.0;
    for (const auto& d : answer.json()) total += d.at("bytes_to_host").get<double>();
    return total;
  }
};

struct Run {
  int n = 0;
  double wall_s = 0.0;
  double logging_s = 0.0;
  double link_bound_s = 0.0;
  CpuTimes host;            // the whole command
  CpuTimes simulator;       // while the command ran
  double host_cores = 0.0;  // during the logging phase
  double sim_cores = 0.0;
  double machine_busy = 0.0;      // share of all cores busy (any process) during the logging phase
  double longest_device_s = 0.0;  // the longest one sensor's own logging phase took
  bool ok = false;
  std::string failure;
};

Run run_once(const Options& o, int n, const fs::path& root) {
  Run run;
  run.n = n;
  const auto dir = root / fmt::format("n{}", n);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "out");
  Simulator sim(o, n, dir);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back("HOME=" + (dir / "home").string());
  for (const auto& s : sim.environment) env.push_back(s);

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int out = ::open((dir / "cli.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto sim_before = cpu_of(sim.pid);
  const auto start = Clock::now();
  const pid_t cli = spawn({o.cli, "download", "--out", (dir / "out").string()}, env, out, err[1]);
  ::close(out);
  ::close(err[1]);

  // The logging phase of each sensor: its second connect (the first is the
  // preview's) to its logging file.
  std::map<std::string, int> connects;
  std::optional<Clock::time_point> first_start, last_end;
  int finished = 0;
  double bytes_at_start = 0.0, bytes_at_end = 0.0;
  CpuTimes host_at_start, sim_at_start, host_at_end, sim_at_end;
  MachineTimes machine_at_start, machine_at_end;
  std::map<std::string, Clock::time_point> device_start;
  double longest = 0.0;
  std::ofstream log(dir / "cli.log");
  read_lines(err[0], [&](const std::string& line, Clock::time_point at) {
    log << line << "\n";
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return;
    const auto device = line.substr(0, colon);
    const auto text = std::string_view(line).substr(colon + 2);
    if (text.rfind("Connecting to device", 0) == 0 && ++connects[device] == 2) {
      device_start[device] = at;
      if (first_start) return;
      first_start = at;
      host_at_start = cpu_of(cli);
      sim_at_start = cpu_of(sim.pid);
      machine_at_start = machine_times();
      bytes_at_start = sim.bytes_to_host();
    } else if (text == "Logging data download from device finished.") {
      if (const auto it = device_start.find(device); it != device_start.end())
        longest = std::max(longest, since(it->second, at));
      if (++finished < n) return;
      last_end = at;
      host_at_end = cpu_of(cli);
      sim_at_end = cpu_of(sim.pid);
      machine_at_end = machine_times();
      bytes_at_end = sim.bytes_to_host();
    }
  });
  ::close(err[0]);
  const auto sim_after = cpu_of(sim.pid);
  int status = 0;
  rusage usage{};
  ::wait4(cli, &status, 0, &usage);
  run.wall_s = since(start, Clock::now());
  run.host = {static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
              static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6};
  run.simulator = sim_after - sim_before;

  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir / "out"))
    if (f.path().extension() == ".csv") ++files;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.failure =
        fmt::format("velmora-cli download ended with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else if (files != static_cast<std::size_t>(2 * n) || !first_start || !last_end) {
    run.failure = fmt::format("{} files saved for {} sensors", files, n);
  } else {
    run.ok = true;
    run.logging_s = since(*first_start, *last_end);
    const double capacity = CAPACITY_BYTES_PER_S / o.time_scale;
    run.link_bound_s = (bytes_at_end - bytes_at_start) / n / capacity;
    run.host_cores = (host_at_end - host_at_start).total() / run.logging_s;
    run.sim_cores = (sim_at_end - sim_at_start).total() / run.logging_s;
    const double machine_total = machine_at_end.total - machine_at_start.total;
    run.machine_busy = machine_total > 0 ? (machine_at_end.busy - machine_at_start.busy) / machine_total : 0.0;
    run.longest_device_s = longest;
  }
  if (run.ok) fs::remove_all(dir);
  return run;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--dongles") {
        o.dongles = parse_list(value());
      } else if (a == "--hours") {
        o.hours = std::stod(value());
      } else if (a == "--time-scale") {
        o.time_scale = std::stod(value());
      } else if (a == "--sim") {
        o.sim = value();
      } else if (a == "--cli") {
        o.cli = value();
      } else {
        std::fprintf(stderr,
                     "usage: scale_out [--dongles 1,2,4,8,16] [--hours H] [--time-scale X] [--sim PATH] "
                     "[--cli PATH]\n");
        return 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scale_out: %s\n", e.what());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto root = fs::temp_directory_path() / fmt::format("scale_out_{}", ::getpid());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fmt::print("scale_out: {} h of data per sensor, time scale {}, {} cores\n", o.hours, o.time_scale, cores);
  fmt::print("{:>3} {:>8} {:>9} {:>8} {:>9} {:>6} | {:>15} {:>15} | {:>6} {:>6} {:>9} {:>6} | {}\n", "N", "wall_s",
             "logging_s", "bound_s", "log/bound", "eff", "host u/s s/sh", "sim u/s s/sh", "host_c", "sim_c",
             "host%/dgl", "dev_s", "limit");
  std::optional<double> one_logging_s;
  int failures = 0;
  for (const int n : o.dongles) {
    Run r;
    try {
      r = run_once(o, n, root);
    } catch (const std::exception& e) {
      r.n = n;
      r.failure = e.what();
    }
    if (!r.ok) {
      ++failures;
      fmt::print("{:>3} FAILED: {} (files kept in {})\n", n, r.failure, root.string());
      continue;
    }
    if (n == 1) one_logging_s = r.logging_s;
    const double sensor_hours = n * o.hours;
    // The radio sets the pace while the phase stays near its bound, however
    // busy the machine was; past the bound, the CPU when the machine's cores
    // were busy (by anyone) nearly all the time.
    std::string limit;
    const bool cpu_busy = r.machine_busy > CPU_BOUND_SHARE || r.host_cores + r.sim_cores > CPU_BOUND_SHARE * cores;
    if (r.logging_s <= RADIO_BOUND_RATIO * r.link_bound_s)
      limit = "radio";
    else if (cpu_busy)
      limit = fmt::format("CPU ({:.0f} % of the machine busy; of ours {} uses more)", 100 * r.machine_busy,
                          r.host_cores >= r.sim_cores ? "velmora-cli" : "velmora-sim");
    else
      limit = "neither CPU nor radio";
    const std::string efficiency = one_logging_s ? fmt::format("{:.2f}", *one_logging_s / r.logging_s) : "-";
    fmt::print(
        "{:>3} {:>8.1f} {:>9.1f} {:>8.1f} {:>9.2f} {:>6} | {:>7.2f}/{:<7.2f} {:>7.2f}/{:<7.2f} | {:>6.2f} {:>6.2f} "
        "{:>9.2f} {:>6.1f} | {}\n",
        n, r.wall_s, r.logging_s, r.link_bound_s, r.logging_s / r.link_bound_s, efficiency, r.host.user / sensor_hours,
        r.host.sys / sensor_hours, r.simulator.user / sensor_hours, r.simulator.sys / sensor_hours, r.host_cores,
        r.sim_cores, 100.0 * r.host_cores / n, r.longest_device_s, limit);
    std::fflush(stdout);
  }
  if (failures == 0) fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
