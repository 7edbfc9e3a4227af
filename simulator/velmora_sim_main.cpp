// velmora-sim: the simulated world as a process of its own.
//
// Starts emulated BLED112 dongles, simulated sensors and the mock servers,
// then prints one `export NAME='value'` line per setting that points Velmora
// there (eval-able by a POSIX shell) and runs until SIGINT or SIGTERM. Logs go
// to stderr, so stdout holds only the export lines. Bad options print the
// usage and end with exit code 2; a world that cannot start ends with 1.
#include <spdlog/sinks/stdout_sinks.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "packaging/version/velmora_version.hpp"
#include "simulator/simulation.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

// Returned for bad options and for ValueError raised while building or starting the world; any
// other start failure returns 1.
constexpr int EXIT_USAGE = 2;

// Single quotes keep everything literal in a POSIX shell; a quote inside
// closes the quoting, adds an escaped quote and opens it again.
std::string shell_quoted(const std::string& value) {
  std::string out = "'";
  // Each quote becomes '\'' inside the quoting, so it's turns into 'it'\''s', which the shell
  // reads back as it's.
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Defaults mirror the simulation's own: adv_interval_ms and packets_per_event start from
// SensorSetup and LinkModel defaults, so an unset option changes nothing. sensors is optional so
// that an absent --sensors can be told apart from --sensors 0.
struct Arguments {
  std::size_t dongles = 2;
  std::optional<std::size_t> sensors;
  std::size_t serial_sensors = 0;
  std::vector<std::string> profiles;
  std::vector<std::string> states;
  std::vector<std::string> wearers;
  double heat_ramp_minutes = 20.0;
  double adv_interval_ms = sim::SensorSetup{}.adv_interval_s * 1000.0;
  std::optional<double> recorded_hours;
  std::optional<double> link_loss_after_s;
  std::optional<std::size_t> link_loss_after_bytes;
  double overload = 0.0;
  double slow_answers_s = 0.0;
  std::vector<std::string> silent_uris;
  double corrupt = 0.0;
  double time_scale = 1.0;
  unsigned packets_per_event = sim::LinkModel{}.packets_per_event;
  double latency_s = 0.0;
  int http_port = 0;
  std::size_t arrivals = 0;
  double over_minutes = 0.0;
  std::optional<double> leave_after_s;
  std::uint64_t seed = 1;
  bool verbose = false;
};

// The world the arguments describe. Without --sensors, --profile or --state
// it is the default world; --serial-sensors adds sensors after it either way.
sim::SimulationOptions simulation_options(const Arguments& a) {
  sim::SimulationOptions o;
  // A given --sensors, even 0, counts as custom and replaces the default world with an empty one.
  const bool custom = a.sensors || !a.profiles.empty() || !a.states.empty();
  if (!custom) o = sim::SimulationOptions::default_world();
  std::vector<sim::FirmwareProfile> profiles;
  for (const auto& p : a.profiles) profiles.push_back(sim::profile_from_name(p));
  if (profiles.empty()) profiles.push_back(sim::FirmwareProfile::Current);
  std::vector<sim::DeviceStatus> states;
  for (const auto& s : a.states) states.push_back(sim::status_from_name(s));
  if (states.empty()) states.push_back(sim::DeviceStatus::READY);

  // Without --sensors, a custom world has as many air sensors as the longer of the profile and
  // state lists. For example, --profile current,legacy,factory --state 3 gives 3 sensors: the
  // state repeats, profiles cycle. Serial sensors follow, continuing the same cycle index. In the
  // default world no air sensors are added, but serial ones still are, with the cycle restarting
  // at index 0.
  const std::size_t ble = custom ? a.sensors.value_or(std::max(profiles.size(), states.size())) : 0;
  for (std::size_t i = 0; i < ble + a.serial_sensors; ++i) {
    sim::SensorSetup s;
    s.profile = profiles[i % profiles.size()];
    s.status = states[i % states.size()];
    s.serial = i >= ble;
    o.sensors.push_back(s);
  }
  if (a.recorded_hours) {
    // Only sensors whose state holds data record; the others stay empty.
    for (auto& s : o.sensors) s.recorded_hours = sim::can_hold_recorded_data(s.status) ? *a.recorded_hours : 0.0;
  }
  // Wearers cycle by position over all sensors, default-world ones included. Heat ramp and
  // advertising interval are overwritten on every sensor. For example, 250 ms becomes 0.25 s.
  for (std::size_t i = 0; i < o.sensors.size(); ++i) {
    auto& s = o.sensors[i];
    if (!a.wearers.empty()) s.wearer = sim::wearer_from_name(a.wearers[i % a.wearers.size()]);
    s.heat_ramp_minutes = a.heat_ramp_minutes;
    s.adv_interval_s = a.adv_interval_ms / 1000.0;
  }
  for (auto& s : o.sensors) {
    s.faults.answer_delay = sim::Seconds(a.slow_answers_s);
    s.faults.overload_probability = a.overload;
    s.faults.silent_uris.insert(a.silent_uris.begin(), a.silent_uris.end());
    if (a.link_loss_after_s) s.faults.link_loss_after = sim::Seconds(*a.link_loss_after_s);
    s.faults.link_loss_after_bytes = a.link_loss_after_bytes;
    // The cast keeps only the low 32 bits of --seed, while o.seed receives all 64.
    s.faults.seed = static_cast<std::uint32_t>(a.seed);
  }
  o.arrivals.count = a.arrivals;
  o.arrivals.over_minutes = a.over_minutes;
  // Arrivals take the recorded hours only when they are above zero; otherwise the arrival setting
  // keeps its own value.
  if (a.recorded_hours && *a.recorded_hours > 0.0) o.arrivals.recorded_hours = *a.recorded_hours;
  o.leave_after_ready_s = a.leave_after_s;
  o.dongles = a.dongles;
  o.seed = a.seed;
  o.http_port = a.http_port;
  o.link.time_scale = a.time_scale;
  o.link.packets_per_event = a.packets_per_event;
  o.link.latency = sim::Seconds(a.latency_s);
  o.link_faults.corrupt_probability = a.corrupt;
  o.link_faults.seed = static_cast<std::uint32_t>(a.seed);
  return o;
}

// The full help goes first, then the message, both on stderr, so stdout stays free for export
// lines.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << app.help() << "\nvelmora-sim: " << message << "\n";
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Simulated BLED112 dongles, Nimba sensors and servers for Velmora.\n"
      "Prints the settings as export lines, then runs until SIGINT or SIGTERM."};
  app.set_version_flag("--version", "velmora-sim " + std::string(velmora::version_text()),
                       "Print the program's version and exit");
  Arguments a;
  // CLI::Range rejects out-of-range values during parse, which ends in the usage error with exit
  // code 2.
  app.add_option("--dongles", a.dongles, "Emulated BLED112 dongles")->check(CLI::Range(0, 16));
  app.add_option("--sensors", a.sensors, "Sensors on the air (default: the default world's five)")
      ->check(CLI::Range(0, 64));
  app.add_option("--serial-sensors", a.serial_sensors, "Sensors on their own serial port")->check(CLI::Range(0, 16));
  // With ',' as delimiter, --profile current,legacy is the same as --profile current --profile
  // legacy.
  app.add_option("--profile", a.profiles,
                 "Firmware profile, repeated or a list, cycled over the sensors: current, no-device-settings, "
                 "ant-only-hr, ant-only-hr-no-clear, no-hr, legacy, no-bootloader, factory")
      ->delimiter(',');
  app.add_option("--state", a.states, "Device state by name or number, repeated or a list, cycled over the sensors")
      ->delimiter(',');
  app.add_option("--wearer", a.wearers,
                 "Wearer, repeated or a list, cycled over the sensors: ordinary, heat-stress (core temperature "
                 "climbing from 37.2 to 39.8 degC and back)")
      ->delimiter(',');
  app.add_option("--heat-ramp-minutes", a.heat_ramp_minutes, "Minutes a heat-stressed wearer takes from 37.2 to 39.8 degC")
      ->check(CLI::Range(0.05, 1440.0));
  app.add_option("--adv-interval-ms", a.adv_interval_ms, "Milliseconds between two advertisements of a sensor")
      ->check(CLI::Range(20.0, 10240.0));
  app.add_option("--recorded-hours", a.recorded_hours,
                 "Hours recorded before the start, by every sensor whose state holds data")
      ->check(CLI::Range(0.0, 48.0));
  app.add_option("--link-loss-after", a.link_loss_after_s, "Link loss this many seconds after each connect")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--link-loss-after-bytes", a.link_loss_after_bytes, "Link loss after this many payload bytes");
  app.add_option("--overload", a.overload, "Chance that the sensor refuses a data frame as overloaded")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--slow-answers", a.slow_answers_s, "Every answer of a sensor comes this many seconds late")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--silent-uri", a.silent_uris, "A resource the sensors never answer (repeatable)");
  app.add_option("--corrupt", a.corrupt, "Chance that a radio payload gets a flipped bit")->check(CLI::Range(0.0, 1.0));
  app.add_option("--time-scale", a.time_scale, "Factor on every modelled radio duration")
      ->check(CLI::Range(0.001, 1000.0));
  // Unsigned bounds match the type of packets_per_event.
  app.add_option("--packets-per-event", a.packets_per_event, "Radio packets per connection event each way")
      ->check(CLI::Range(1U, 64U));
  app.add_option("--latency", a.latency_s, "Extra seconds a radio packet takes")->check(CLI::Range(0.0, 10.0));
  app.add_option("--http-port", a.http_port, "Port of the mock servers on 127.0.0.1 (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--arrivals", a.arrivals,
                 "Sensors in 'Download ready' with recorded data that come into reach one after another, after "
                 "the others")
      ->check(CLI::Range(0, 64));
  app.add_option("--over", a.over_minutes, "Minutes over which the --arrivals come (0: all at once)")
      ->check(CLI::Range(0.0, 1440.0));
  app.add_option("--leave-after-s", a.leave_after_s,
                 "Seconds after a sensor was put into READY that it leaves the dongles' reach")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--seed", a.seed, "Seed of the sensors' identities, data and faults");
  app.add_flag("--verbose", a.verbose, "Log debug lines");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive as parse errors carrying a success code. app.exit prints
    // the help or version text and returns 0 instead of treating them as usage errors.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help
    return usage_error(app, e.what());
  }

  // Logging is set up only after parsing. The stderr sink keeps log lines out of the eval-able
  // stdout.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(qfa::log::make_formatter());
  qfa::log::add_sink(sink);
  qfa::log::set_level(qfa::log::ROOT, a.verbose ? spdlog::level::debug : spdlog::level::info);

  sim::SimulationOptions options;
  try {
    // Unknown profile, state or wearer names surface here as ValueError and are reported as bad
    // options.
    options = simulation_options(a);
  } catch (const qfa::ValueError& e) {
    return usage_error(app, e.what());
  }

  // Every thread the simulation starts inherits this mask, so the signals
  // reach only the sigwait below.
  sigset_t stop_signals;
  // Blocking must happen before the Simulation starts any thread, or a thread without the mask
  // could receive SIGINT or SIGTERM and take the default action.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<sim::Simulation> simulation;
  try {
    // A ValueError from the world's constructor counts as a bad option (exit 2); any other
    // exception is a failed start (exit 1).
    simulation = std::make_unique<sim::Simulation>(std::move(options));
  } catch (const qfa::ValueError& e) {
    return usage_error(app, e.what());
  } catch (const std::exception& e) {
    std::cerr << "velmora-sim: " << e.what() << "\n";
    return 1;
  }
  // The export lines are printed only once the world is up. Flushing them before blocking lets a
  // reader of the pipe act on them at once.
  for (const auto& [name, value] : simulation->environment())
    std::cout << "export " << name << "=" << shell_quoted(value) << "\n";
  std::cout.flush();

  int received = 0;
  // sigwait blocks until one of the blocked stop signals arrives and stores its number in
  // received.
  sigwait(&stop_signals, &received);
  qfa::log::root()->info("velmora-sim: {}, stopping", received == SIGINT ? "interrupted" : "terminated");
  simulation.reset();
  return 0;
}
