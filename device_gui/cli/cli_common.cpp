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

#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace qfa = quarnel_firmware_api;

// ---------------------------------------------------------------- simulate

void add_simulate_flag(CLI::App& sub, bool& simulate) {
  sub.add_flag("--simulate", simulate, "Run against the built-in simulated world instead of the dongles plugged in");
}

std::unique_ptr<velmora::sim::InProcessSimulation> start_simulation_if(bool simulate) {
  if (!simulate) return nullptr;
  auto simulation = std::make_unique<velmora::sim::InProcessSimulation>();
  // Standard error: standard output holds only the command's results.
  std::cerr << simulation->summary() << "\n";
  return simulation;
}

// ---------------------------------------------------------------- devices

namespace {

// Upper case without colons, for comparing addresses as typed.
std::string address_key(std::string_view address) {
  std::string key;
  for (char c : address) {
    if (c != ':') key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

std::string device_label(const ops::NimbaDevice& device) { return device.name().value_or(device.address()); }

}  // namespace

void add_device_options(CLI::App& sub, DeviceSelection& selection) {
  sub.add_option("--device", selection.addresses, "BLE address of a sensor to work on (repeatable; default: every sensor found)");
  sub.add_option("--scan-seconds", selection.scan_seconds, "How long to scan for the sensors")
      ->check(CLI::PositiveNumber);
}

void add_target_options(CLI::App& sub, DeviceSelection& selection) {
  selection.all_by_default = false;
  auto* device = sub.add_option("--device", selection.addresses,
                                "BLE address of a sensor to change (repeatable; or --all)");
  sub.add_flag("--all", selection.all, "Change every sensor found")->excludes(device);
  sub.add_option("--scan-seconds", selection.scan_seconds, "How long to scan for the sensors")
      ->check(CLI::PositiveNumber);
}

FoundDevices find_devices(const DeviceSelection& selection, const std::function<bool(const ops::NimbaDevice&)>& keep) {
  const auto ports = qfa::enumerate_bled112_adapters();
  if (ports.empty()) throw ops::BleDongleError(std::string(ops::NO_DONGLE_TEXT));
  auto scan = ops::scan_sensors(ports, selection.scan_seconds);
  for (const auto& failure : scan.failures) std::cerr << "Skipping dongle " << failure << "\n";
  if (scan.scanned_ports.empty()) throw ops::BleDongleError(std::string(ops::DONGLES_NOT_WORKING_TEXT));

  FoundDevices found;
  found.dongle_ports = scan.scanned_ports;
  if (selection.addresses.empty() && !selection.all && !selection.all_by_default) {
    // A command that writes changes no sensor it was not pointed at.
    std::cerr << "Choose the sensors to change with --device ADDR (repeatable) or --all. In reach:\n";
    for (const auto& sensor : scan.sensors) std::cerr << "  " << sensor->address() << "  " << device_label(*sensor) << "\n";
    if (scan.sensors.empty()) std::cerr << "  (none)\n";
    found.nothing_chosen = true;
    return found;
  }
  if (selection.addresses.empty()) {
    for (auto& sensor : scan.sensors) {
      if (!keep || keep(*sensor)) found.devices.push_back(sensor);
    }
    return found;
  }
  std::set<std::string> taken;
  for (const auto& wanted : selection.addresses) {
    const auto key = address_key(wanted);
    auto it = std::find_if(scan.sensors.begin(), scan.sensors.end(),
                           [&](const auto& sensor) { return address_key(sensor->address()) == key; });
    if (it == scan.sensors.end()) {
      std::cerr << "Device " << wanted << " not found\n";
      found.missing.push_back(wanted);
    } else if (taken.insert(key).second) {
      found.devices.push_back(*it);
    }
  }
  return found;
}

// ---------------------------------------------------------------- running

namespace {

std::atomic<bool> g_cancel{false};

// The address of the device the calling BLE worker runs a call for (empty
// elsewhere): a question names the sensor it is about, and the worker that
// asks is the one that waits for the answer.
thread_local std::string t_device_address;

class DeviceOfThisThread {
 public:
  explicit DeviceOfThisThread(std::string address) { t_device_address = std::move(address); }
  ~DeviceOfThisThread() { t_device_address.clear(); }
  DeviceOfThisThread(const DeviceOfThisThread&) = delete;
  DeviceOfThisThread& operator=(const DeviceOfThisThread&) = delete;
};

extern "C" void on_interrupt(int) {
  if (g_cancel.exchange(true)) std::_Exit(130);
}

// The progress shown on standard error: on a terminal one bar per device
// redrawn in place below the lines printed so far; otherwise plain lines.
class ConsoleProgress {
 public:
  ConsoleProgress(const std::vector<std::shared_ptr<ops::NimbaDevice>>& devices, bool messages_to_stdout)
      : tty_(::isatty(STDERR_FILENO) == 1), messages_to_stdout_(messages_to_stdout) {
    for (const auto& device : devices) {
      rows_.push_back(Row{device->address(), device_label(*device), 0.0, "waiting"});
    }
    std::lock_guard lock(mutex_);
    draw_bars();
  }

  // Worker threads.
  void update(const std::string& address, const qfa::ProgressUpdate& update) {
    std::lock_guard lock(mutex_);
    auto* row = find(address);
    if (const auto* fraction = std::get_if<double>(&update)) {
      if (row) row->fraction = std::clamp(*fraction, 0.0, 1.0);
      if (tty_) redraw();
    } else if (const auto* message = std::get_if<qfa::DeviceMessage>(&update)) {
      if (row) row->status = message->message;
      print_line(messages_to_stdout_, label_of(row, message->device) + ": " + message->message);
    } else if (const auto* failure = std::get_if<qfa::DeviceFailure>(&update)) {
      std::string text = failure->message;
      if (failure->error) text += " " + qfa::exception_to_oneliner(failure->error);
      if (row) row->status = text;
      print_line(false, label_of(row, failure->device) + ": " + text);
    } else if (const auto* text = std::get_if<std::string>(&update)) {
      print_line(false, *text);
    }
  }

  void finish(const std::string& address, const std::string& status) {
    std::lock_guard lock(mutex_);
    if (auto* row = find(address)) {
      row->status = status;
      if (tty_) redraw();
    }
  }

  // Result and failure lines, printed above the bars.
  void result_line(bool to_stdout, const std::string& line) {
    std::lock_guard lock(mutex_);
    print_line(to_stdout, line);
  }

 private:
  struct Row {
    std::string address;
    std::string label;
    double fraction;
    std::string status;
  };

  Row* find(const std::string& address) {
    for (auto& row : rows_) {
      if (row.address == address) return &row;
    }
    return nullptr;
  }

  static std::string label_of(const Row* row, const qfa::DeviceRef& device) {
    if (row) return row->label;
    return device.name.empty() ? device.address : device.name;
  }

  void erase_bars() {
    if (!tty_ || drawn_ == 0) return;
    std::cerr << "\x1b[" << drawn_ << "F\x1b[J";
    drawn_ = 0;
  }

  void draw_bars() {
    if (!tty_) return;
    constexpr int kWidth = 30;
    for (const auto& row : rows_) {
      const int filled = static_cast<int>(std::lround(row.fraction * kWidth));
      std::string status = row.status.substr(0, 60);
      std::cerr << fmt::format("{:<18} [{}{}] {:3.0f}%  {}\n", row.label, std::string(filled, '#'),
                               std::string(kWidth - filled, '-'), row.fraction * 100.0, status);
    }
    drawn_ = static_cast<int>(rows_.size());
    std::cerr.flush();
  }

  void redraw() {
    erase_bars();
    draw_bars();
  }

  void print_line(bool to_stdout, const std::string& line) {
    erase_bars();
    if (to_stdout) {
      std::cout << line << std::endl;
    } else {
      std::cerr << line << "\n";
    }
    draw_bars();
  }

  const bool tty_;
  const bool messages_to_stdout_;
  std::mutex mutex_;
  std::vector<Row> rows_;
  int drawn_ = 0;
};

}  // namespace

const ops::CancelFlag& cancel_flag() { return g_cancel; }

void install_cancel_on_interrupt() { std::signal(SIGINT, on_interrupt); }

int run_on_devices(const std::string& call_name, const FoundDevices& found, const DeviceCall& call,
                   const RunOptions& options) {
  if (found.nothing_chosen) return NO_CHOICE_STATUS;
  int status = found.missing.empty() ? 0 : 1;
  if (found.devices.empty()) return status;
  ops::BleWorkExecutor pool([ports = found.dongle_ports] { return ports; });
  ConsoleProgress progress(found.devices, options.messages_to_stdout);

  std::vector<qfa::Future<std::string>> futures;
  for (const auto& device : found.devices) {
    const auto address = device->address();
    futures.push_back(pool.submit(
        call_name,
        [&call, &progress, address](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device) {
          const ops::Notify notify = [&progress, address](const qfa::ProgressUpdate& update) {
            progress.update(address, update);
          };
          const DeviceOfThisThread asking(address);
          return call(dongle, device, notify);
        },
        device));
  }
  for (std::size_t i = 0; i < futures.size(); ++i) {
    const auto& device = found.devices[i];
    const auto label = device_label(*device);
    try {
      const auto result = futures[i].result();
      progress.finish(device->address(), result.empty() ? "done" : result);
      if (!result.empty()) progress.result_line(true, fmt::format("{}: {}", label, result));
    } catch (const DeviceFailureShown&) {
      progress.finish(device->address(), "failed");
      status = 1;
    } catch (...) {
      const auto text = qfa::exception_to_oneliner(std::current_exception());
      progress.finish(device->address(), "failed");
      progress.result_line(false, fmt::format("{}: {}", label, text));
      status = 1;
    }
  }
  return status;
}

// ---------------------------------------------------------------- questions

void add_yes_flag(CLI::App& sub, bool& yes, const std::string& help) { sub.add_flag("--yes,-y", yes, help); }

ops::Ask terminal_ask(bool yes_to_all) {
  if (!yes_to_all) return terminal_ask(PresetAnswer());
  return terminal_ask(PresetAnswer([](const ops::Question&) { return std::optional<bool>(true); }));
}

ops::Ask terminal_ask(PresetAnswer preset) {
  auto mutex = std::make_shared<std::mutex>();
  return [mutex, preset = std::move(preset)](const ops::Question& question) {
    if (preset) {
      if (const auto answer = preset(question)) return *answer;
    }
    if (::isatty(STDIN_FILENO) != 1) {
      throw qfa::RuntimeError("Question needs a terminal (use --yes): " + question.text);
    }
    std::lock_guard lock(*mutex);
    const auto& address = t_device_address;
    std::cerr << (address.empty() ? "" : address + ": ") << question.title << ": " << question.text << (question.default_yes ? " [Y/n] " : " [y/N] ")
              << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    std::string lower;
    for (char c : answer) {
      if (!std::isspace(static_cast<unsigned char>(c))) lower.push_back(static_cast<char>(std::tolower(c)));
    }
    if (lower.empty()) return question.default_yes;
    return lower == "y" || lower == "yes";
  };
}

}  // namespace device_gui::cli
