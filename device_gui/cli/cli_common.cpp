/*
 * Shared pieces of the command-line tools: common flags, picking sensors from a scan over the free
 * BLED112 dongles, running one call per sensor on a worker pool with console progress, Ctrl+C
 * cancellation, and yes/no questions on the terminal. find_devices turns the --device and --all
 * choices into a FoundDevices, which run_on_devices consumes. While run_on_devices is active, it
 * publishes its ConsoleProgress through a mutex-guarded global, so print_result_line and the
 * terminal questions write through the progress display instead of raw streams. A thread-local
 * address tells a question which sensor's worker is asking.
 */
#include "device_gui/cli/cli_common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "device_gui/cli/console_progress.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace qfa = quarnel_firmware_api;

// ---------------------------------------------------------------- simulate

void add_simulate_flag(CLI::App& sub, bool& simulate) {
  // Only the flag is added here; start_simulation_if acts on the parsed value.
  sub.add_flag("--simulate", simulate, "Run against the built-in simulated world instead of the dongles plugged in");
}

// Returns null when not simulating; the caller keeps the simulation alive for as long as the
// command runs.
std::unique_ptr<velmora::sim::InProcessSimulation> start_simulation_if(bool simulate) {
  if (!simulate) return nullptr;
  auto simulation = std::make_unique<velmora::sim::InProcessSimulation>();
  // Standard error: standard output holds only the command's results.
  std::cerr << simulation->summary() << "\n";
  return simulation;
}

std::optional<std::filesystem::path> checked_save_folder(const std::string& out) {
  // An empty --out value means the default save path; any other text is taken as the folder.
  const auto folder = out.empty() ? ops::default_savepath() : std::filesystem::path(out);
  try {
    ops::check_save_folder(folder);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    // The reason is printed here, so callers only need to stop on nullopt.
    return std::nullopt;
  }
  return folder;
}

// ---------------------------------------------------------------- devices

namespace {

// Upper case without colons, for comparing addresses as typed.
std::string address_key(std::string_view address) {
  // For example, "f9:6e" becomes "F96E", so a typed address matches whatever separators and letter
  // case the sensor reports.
  std::string key;
  for (char c : address) {
    if (c != ':') key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

// A sensor without a name is labelled by its address.
std::string device_label(const ops::NimbaDevice& device) { return device.name().value_or(device.address()); }

std::string upper_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// A name as typed: older firmware appends its state letter (" [r]"), which
// changes with the state, so it may be left out.
bool name_fits(const std::string& wanted_upper, const std::optional<std::string>& name) {
  // An empty wanted name never matches, so a blank --device cannot select every unnamed sensor.
  if (!name || wanted_upper.empty()) return false;
  auto own = upper_trimmed(*name);
  if (own == wanted_upper) return true;
  const auto bracket = own.rfind(" [");
  // For example, the name "Nimba [r]" becomes "NIMBA [R]"; the text before the last " [" is
  // "NIMBA", which matches "nimba" typed without the state letter.
  return bracket != std::string::npos && own.back() == ']' && upper_trimmed(own.substr(0, bracket)) == wanted_upper;
}


}  // namespace

CLI::Validator above_zero() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0.0;
        // An empty return means the value passed; any other text is the message CLI11 shows.
        if (!CLI::detail::lexical_cast(text, value)) return "must be a number, not '" + text + "'";
        if (!std::isfinite(value)) return "must be a finite number";
        if (!(value > 0.0)) return "must be above 0";
        return {};
      },
      "NUMBER > 0");
}

std::vector<std::shared_ptr<ops::NimbaDevice>> sensors_named(
    const std::string& wanted, const std::vector<std::shared_ptr<ops::NimbaDevice>>& sensors) {
  // The key is built from trimmed upper-case text, so " 11:22:33:44:f9:6e " matches a sensor's
  // address exactly; an exact address match wins over every name and label.
  const auto key = address_key(upper_trimmed(wanted));
  for (const auto& sensor : sensors) {
    if (!key.empty() && address_key(sensor->address()) == key) return {sensor};
  }
  std::vector<std::shared_ptr<ops::NimbaDevice>> named;
  const auto wanted_upper = upper_trimmed(wanted);
  for (const auto& sensor : sensors) {
    const auto address = address_key(sensor->address());
    // A four-character key matches the last four hex digits of an address: "F9:6E" → "F96E" fits
    // "11:22:33:44:F9:6E". Label matches and name matches are collected together, so the result
    // may hold several sensors.
    const bool label = key.size() == 4 && address.size() >= 4 && address.compare(address.size() - 4, 4, key) == 0;
    if (label || name_fits(wanted_upper, sensor->name())) named.push_back(sensor);
  }
  return named;
}

void add_device_options(CLI::App& sub, DeviceSelection& selection) {
  sub.add_option("--device", selection.addresses,
                 "A sensor to work on: its address, short label (F9:6E) or name (repeatable; default: every sensor "
                 "found)");
  sub.add_option("--scan-seconds", selection.scan_seconds, "How long to scan for the sensors")
      ->check(above_zero());
}

void add_target_options(CLI::App& sub, DeviceSelection& selection) {
  // Commands that change sensors must be pointed at them; with neither --device nor --all,
  // find_devices lists the sensors and stops.
  selection.all_by_default = false;
  auto* device = sub.add_option("--device", selection.addresses,
                                "A sensor to change: its address, short label (F9:6E) or name (repeatable; or --all)");
  sub.add_flag("--all", selection.all, "Change every sensor found")->excludes(device);
  sub.add_option("--scan-seconds", selection.scan_seconds, "How long to scan for the sensors")
      ->check(above_zero());
}

std::vector<std::string> free_dongle_ports() {
  // "No dongle" and "every dongle in use" are told apart so the user gets the matching hint.
  const auto ports = qfa::enumerate_bled112_adapters();
  if (ports.empty()) throw ops::BleDongleError(std::string(ops::NO_DONGLE_TEXT));
  std::vector<std::string> free;
  for (const auto& port : ports) {
    // A dongle held by another program is skipped with a note rather than failing the whole
    // command.
    if (ops::port_held_by_another_program(port)) {
      std::cerr << "Skipping dongle " << port << ": in use by another program\n";
    } else {
      free.push_back(port);
    }
  }
  if (free.empty()) throw ops::BleDongleError(std::string(ops::DONGLES_IN_USE_TEXT));
  return free;
}

FoundDevices find_devices(const DeviceSelection& selection, const std::function<bool(const ops::NimbaDevice&)>& keep) {
  const auto ports = free_dongle_ports();
  auto scan = ops::scan_sensors(ports, selection.scan_seconds);
  for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
  // Dongles whose scan failed are dropped here; only those that scanned are handed to the worker
  // pool.
  if (scan.scanned_ports.empty()) throw ops::BleDongleError(std::string(ops::DONGLES_NOT_WORKING_TEXT));

  FoundDevices found;
  found.dongle_ports = scan.scanned_ports;
  // nothing_chosen makes run_on_devices return NO_CHOICE_STATUS without contacting any sensor.
  if (selection.addresses.empty() && !selection.all && !selection.all_by_default) {
    // A command that writes changes no sensor it was not pointed at.
    std::cerr << "Choose the sensors to change with --device ADDR (repeatable) or --all. In reach:\n";
    for (const auto& sensor : scan.sensors) std::cerr << "  " << sensor->address() << "  " << device_label(*sensor) << "\n";
    if (scan.sensors.empty()) std::cerr << "  (none)\n";
    found.nothing_chosen = true;
    return found;
  }
  // With no --device given, every sensor found is kept, filtered by keep when one is supplied.
  if (selection.addresses.empty()) {
    for (auto& sensor : scan.sensors) {
      if (!keep || keep(*sensor)) found.devices.push_back(sensor);
    }
    return found;
  }
  // Every name is resolved before anything runs: a sensor is only ever
  // contacted when each --device names one sensor at most.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<ops::NimbaDevice>>>> resolved;
  for (const auto& wanted : selection.addresses) resolved.emplace_back(wanted, sensors_named(wanted, scan.sensors));
  for (const auto& [wanted, named] : resolved) {
    // A --device that fits two or more sensors aborts the whole run with the candidates listed,
    // even if the other --device values were clear.
    if (named.size() < 2) continue;
    std::string list;
    for (const auto& sensor : named) {
      list += (list.empty() ? "" : ", ") + device_label(*sensor) + " (" + sensor->address() + ")";
    }
    throw UsageError("--device " + wanted + " fits " + std::to_string(named.size()) + " sensors: " + list +
                     "; give the full address");
  }
  std::set<std::string> taken;
  for (const auto& [wanted, named] : resolved) {
    // A name that fits nothing is reported and recorded in missing, which makes the exit status 1;
    // the other devices still run.
    if (named.empty()) {
      std::cerr << "Device " << wanted << " not found\n";
      found.missing.push_back(wanted);
    } else if (taken.insert(named.front()->address()).second) {
      found.devices.push_back(named.front());
    }
  }
  return found;
}

// ---------------------------------------------------------------- running

namespace {

// Set by the first SIGINT or SIGTERM; workers check it before starting a device.
std::atomic<bool> g_cancel{false};

// The address of the device the calling BLE worker runs a call for (empty
// elsewhere): a question names the sensor it is about, and the worker that
// asks is the one that waits for the answer.
thread_local std::string t_device_address;

class DeviceOfThisThread {
 public:
  // Scoped to one call on one worker, so a question asked during the call is prefixed with this
  // device's address.
  explicit DeviceOfThisThread(std::string address) { t_device_address = std::move(address); }
  ~DeviceOfThisThread() { t_device_address.clear(); }
  DeviceOfThisThread(const DeviceOfThisThread&) = delete;
  DeviceOfThisThread& operator=(const DeviceOfThisThread&) = delete;
};

extern "C" void on_interrupt(int) {
  // exchange returns the previous value: the first interrupt only requests cancellation, and a
  // second one exits at once with status 130.
  if (g_cancel.exchange(true)) std::_Exit(130);
}

// The progress of the `run_on_devices` under way, for the questions its
// workers ask (null when none runs).
std::mutex g_progress_mutex;
ConsoleProgress* g_progress = nullptr;

class ActiveProgress {
 public:
  // Questions and print_result_line route through this progress until the destructor resets the
  // pointer.
  explicit ActiveProgress(ConsoleProgress& progress) {
    std::lock_guard lock(g_progress_mutex);
    g_progress = &progress;
  }
  ~ActiveProgress() {
    std::lock_guard lock(g_progress_mutex);
    g_progress = nullptr;
  }
  ActiveProgress(const ActiveProgress&) = delete;
  ActiveProgress& operator=(const ActiveProgress&) = delete;
};

}  // namespace

const ops::CancelFlag& cancel_flag() { return g_cancel; }

void install_cancel_on_interrupt() { std::signal(SIGINT, on_interrupt); }

void install_cancel_on_stop_signals() {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
}

int run_on_devices(const std::string& call_name, const FoundDevices& found, const DeviceCall& call,
                   const RunOptions& options) {
  if (found.nothing_chosen) return NO_CHOICE_STATUS;
  // Devices that were asked for but not found already make the status 1, even when every other
  // device succeeds.
  int status = found.missing.empty() ? 0 : 1;
  if (found.devices.empty()) return status;
  std::vector<ConsoleProgress::Device> rows;
  for (const auto& device : found.devices) rows.push_back({device->address(), device_label(*device)});
  // Whether standard error is a terminal is passed on, as is whether messages go to standard
  // output.
  ConsoleProgress progress(rows, options.messages_to_stdout, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
  // Every worker's question is answered before its future is: the progress
  // outlives every question asked through it.
  const ActiveProgress active(progress);
  // Made after the progress, so it is gone (its workers joined) before the
  // progress is, on every way out of here: the calls post to the progress.
  ops::BleWorkExecutor pool([ports = found.dongle_ports] { return ports; });

  std::vector<qfa::Future<std::string>> futures;
  for (const auto& device : found.devices) {
    const auto address = device->address();
    futures.push_back(pool.submit(
        call_name,
        [&call, &progress, address](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device) {
          const ops::Notify notify = [&progress, address](const qfa::ProgressUpdate& update) {
            progress.update(address, update);
          };
          // After Ctrl+C a device still waiting for a dongle is left alone.
          if (g_cancel.load()) throw qfa::CancelledError("Not started: interrupted");
          const DeviceOfThisThread asking(address);
          return call(dongle, device, notify);
        },
        device));
  }
  for (std::size_t i = 0; i < futures.size(); ++i) {
    const auto& device = found.devices[i];
    const auto label = device_label(*device);
    try {
      // Futures are collected in device order, so each result blocks until that device is done;
      // rows finish in list order, not in completion order.
      const auto result = futures[i].result();
      progress.finish(device->address(), result.empty() ? "done" : result);
      if (!result.empty()) progress.result_line(true, fmt::format("{}: {}", label, result));
    } catch (const DeviceFailureShown&) {
      progress.finish(device->address(), "failed");
      status = 1;
    } catch (...) {
      // Any other exception is reduced to one line and printed next to the device's label.
      const auto text = qfa::exception_to_oneliner(std::current_exception());
      progress.finish(device->address(), "failed");
      progress.result_line(false, fmt::format("{}: {}", label, text));
      status = 1;
    }
  }
  return status;
}

void print_result_line(const std::string& line) {
  std::lock_guard lock(g_progress_mutex);
  // While a run is active, a result line goes through the progress display, so it does not collide
  // with the live rows.
  if (g_progress) {
    g_progress->result_line(true, line);
  } else {
    std::cout << line << std::endl;
  }
}

// ---------------------------------------------------------------- questions

void add_yes_flag(CLI::App& sub, bool& yes, const std::string& help) { sub.add_flag("--yes,-y", yes, help); }

ops::Ask terminal_ask(bool yes_to_all) {
  // Without --yes, the preset is empty and every question goes to the terminal; with --yes, every
  // question is answered yes without asking.
  if (!yes_to_all) return terminal_ask(PresetAnswer());
  return terminal_ask(PresetAnswer([](const ops::Question&) { return std::optional<bool>(true); }));
}

ops::Ask terminal_ask(PresetAnswer preset, std::string options) {
  // Shared by every copy of the returned function, so questions from parallel workers are asked
  // one at a time.
  auto mutex = std::make_shared<std::mutex>();
  return [mutex, preset = std::move(preset), options = std::move(options)](const ops::Question& question) {
    if (preset) {
      // A preset that returns nullopt for a question passes that question on to the terminal.
      if (const auto answer = preset(question)) return *answer;
    }
    if (::isatty(STDIN_FILENO) != 1) {
      // Without a terminal on standard input, a question cannot be answered, so it fails and names
      // the option that would answer it in advance.
      throw qfa::RuntimeError("Question needs a terminal (use " + options + "): " + question.text);
    }
    std::lock_guard lock(*mutex);
    const auto& address = t_device_address;
    // The box's title names the sensor ("Warning - NAME (ADDRESS)"); the line
    // starts with the address instead, so only the title's kind stays.
    const auto kind = address.empty() ? question.title : question.title.substr(0, question.title.find(" - "));
    const auto prompt = (address.empty() ? std::string() : address + ": ") + kind + ": " + question.text +
                        (question.default_yes ? " [Y/n] " : " [y/N] ");
    std::optional<std::string> line;
    {
      // The progress lock is held for the whole prompt, so the active progress cannot be cleared
      // mid-question, and print_result_line waits until the question is answered.
      std::lock_guard progress_lock(g_progress_mutex);
      if (g_progress) line = g_progress->ask(prompt, std::cin);
      else {
        std::cerr << prompt << std::flush;
        std::string text;
        if (std::getline(std::cin, text)) line = std::move(text);
      }
    }
    // End of input counts as no.
    if (!line) return false;
    const auto& answer = *line;
    std::string lower;
    for (char c : answer) {
      if (!std::isspace(static_cast<unsigned char>(c))) lower.push_back(static_cast<char>(std::tolower(c)));
    }
    // Whitespace is dropped and letters lowered: an empty answer takes the default, "y" or " Yes "
    // means yes, and anything else means no.
    if (lower.empty()) return question.default_yes;
    return lower == "y" || lower == "yes";
  };
}

}  // namespace device_gui::cli
