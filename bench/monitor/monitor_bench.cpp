// The live monitor under load, as figures against its goals:
//
//   live     100 simulated sensors advertising every 250 ms on 2 emulated
//            dongles for 60 s (VELMORA_BENCH_SECONDS), heard by the scan
//            panel's passes of the real window (offscreen, default scan
//            pass), decoded, kept and shown in the Live tab. Figures: CPU of
//            the tool's threads per second of wall time (goal <= 5 % of a
//            core; the simulated world runs in the same process, on threads
//            of its own that started before the window, counted on their
//            own), and the age of the newest reading when the tab has
//            shown it (goal < 1 s): the wearers are heat-stressed with a
//            one-minute ramp, so the temperature shown tells when it was
//            advertised (to about 0.2 s).
//   session  one 12-hour session in compressed time: 100 sensors, one
//            reading each per second (the fake clock), kept by the monitor;
//            the process's resident memory growth (goal < 100 MB) and the
//            cost per reading.
//
// A plain program: it prints its figures and exits 0.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <QApplication>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "device_gui/ops/monitor.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "device_gui/ui/live_module.hpp"
#include "device_gui/ui/velmora_window.hpp"
#include "simulator/simulation.hpp"

namespace {

namespace ops = device_gui::ops;
namespace sim = velmora::sim;
namespace ui = device_gui::ui;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of one thread of this process (0 once it has ended).
double thread_cpu_seconds(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::set<std::string> thread_ids() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) out.insert(entry.path().filename());
  return out;
}

void live(double seconds) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "monitor_bench";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  sim::SimulationOptions options;
  options.dongles = 2;
  for (int i = 0; i < 100; ++i) {
    sim::SensorSetup setup;
    setup.status = sim::DeviceStatus::LOGGING;
    setup.adv_interval_s = 0.25;
    setup.wearer = sim::Wearer::HeatStress;
    setup.heat_ramp_minutes = 1.0;
    options.sensors.push_back(setup);
  }
  sim::Simulation simulation(options);
  // Every thread but this one is the simulated world's.
  auto world_threads = thread_ids();
  world_threads.erase(std::to_string(::getpid()));
  std::map<std::string, std::shared_ptr<sim::SensorModel>> models;
  for (const auto& model : simulation.sensors()) models[model->address_text()] = model;

  const auto ports = simulation.world().ports();
  auto gui = std::make_unique<ui::DeviceGui>(
      "Velmora", ui::velmora_scan_panel(),
      std::vector<ui::TabDefinition>{{ui::LIVE_TAB_LABEL,
                                      [](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
                                        return new ui::LiveFrame(notebook, assets);
                                      }}},
      std::nullopt, [ports] { return ports; });
  auto* tab = dynamic_cast<ui::LiveFrame*>(gui->tab_frames().at(0));
  gui->root()->show();

  // After the tab's own listener: the pass is on screen.
  double worst_age = 0, age_sum = 0;
  std::size_t ages = 0, passes = 0;
  gui->assets().scan_pass_listeners.push_back([&](const ops::DiscoveredDevices& found) {
    ++passes;
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    double newest = 1e9;
    for (const auto& device : found.devices) {
      const auto temp = device->adv_data().core_temp;
      const auto it = models.find(device->address());
      if (!temp || it == models.end()) continue;
      const auto offset_us = it->second->device_time_us() - now_us;
      for (int step = 0; step <= 1000; ++step) {
        const auto t = now_us + offset_us - std::int64_t{step} * 10'000;
        if (std::abs(it->second->physiology().at(t).core_c - *temp) < 0.01) {
          newest = std::min(newest, step * 0.01);
          break;
        }
      }
    }
    if (newest < 1e9) {
      worst_age = std::max(worst_age, newest);
      age_sum += newest;
      ++ages;
    }
  });

  std::map<std::string, double> cpu0;
  for (const auto& tid : thread_ids()) cpu0[tid] = thread_cpu_seconds(tid);
  const double process0 = cpu_seconds();
  const double t0 = wall_now();
  while (wall_now() - t0 < seconds) {
    app.processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double wall = wall_now() - t0;
  double world_cpu = 0;
  for (const auto& tid : world_threads) world_cpu += thread_cpu_seconds(tid) - cpu0[tid];
  const double process_cpu = cpu_seconds() - process0;
  std::printf("live: %.0f s, %zu scan passes, %zu sensors in the tab (%d rows)\n", wall, passes,
              tab->monitor().sensors().size(), tab->table()->rowCount());
  std::printf("live: CPU of the tool's threads %.1f %% of a core (whole process %.1f %%, simulated world %.1f %%)\n",
              100.0 * (process_cpu - world_cpu) / wall, 100.0 * process_cpu / wall, 100.0 * world_cpu / wall);
  std::printf("live: age of the newest reading when shown: mean %.2f s, worst %.2f s over %zu passes\n",
              ages ? age_sum / static_cast<double>(ages) : 0.0, worst_age, ages);
  gui.reset();
}

void session() {
  const double rss0 = resident_mb();
  ops::Monitor monitor;
  const double hours = 12;
  const double cpu0 = cpu_seconds();
  std::size_t n = 0;
  for (double t = 0; t < hours * 3600; t += 1.0) {
    for (int s = 0; s < 100; ++s) {
      ops::MonitorReading r;
      r.time_s = 1.7e9 + t;
      r.address = "C6:55:44:33:00:" + std::to_string(10 + s);
      r.name = "NIMBA 00:" + std::to_string(10 + s);
      r.state = ops::DeviceStatus::LOGGING;
      r.core_temp = 37.0 + 0.001 * static_cast<double>((n * 7) % 1000);
      r.quality = 3;
      r.rssi = -60;
      monitor.add(r);
      ++n;
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf("session: 12 h of 100 sensors at 1 Hz, %zu readings, resident memory growth %.1f MB, %.2f us CPU "
              "per reading\n",
              n, resident_mb() - rss0, 1e6 * cpu / static_cast<double>(n));
}

}  // namespace

int main() {
  const char* env = std::getenv("VELMORA_BENCH_SECONDS");
  session();
  live(env ? std::atof(env) : 60.0);
  return 0;
}
