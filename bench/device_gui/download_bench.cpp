// The whole logging-data download (`download_device_data`: status checks,
// estimate, streaming readout, metadata, CSV file, status READY) over the
// real stack on emulated BLED112 dongles.
//
//   WholeDownload/N   N sensors on N dongles at once, each holding
//                     VELMORA_BENCH_DOWNLOAD_HOURS (default 24) of logging
//                     data, on the default link model. Counters:
//                     buckets_per_s (all sensors), wall_over_link_bound =
//                     wall time / (bytes the radio carried to the host /
//                     the link's capacity), estimate_ratio = wall time of
//                     one sensor / the estimate the tab shows, and for N > 1
//                     parallel_efficiency = throughput / (N x the one-sensor
//                     throughput measured first).
//   PeakRss30Days     one sensor with VELMORA_BENCH_RSS_DAYS (default 30) of
//                     data on a link 50 times faster; sim_rss_mb is what
//                     the process held once the simulated sensor had its
//                     recording, peak_rss_mb the process's peak resident
//                     memory during the download (the peak is reset when
//                     it starts; the simulated world included), and
//                     download_peak_mb that peak above sim_rss_mb: the
//                     download's own.
//                     It fails unless the file's rows are the samples its
//                     integrity line counts, that count is the recorded
//                     time over the 0.4 s sample interval, and no gap shows.
//
// Files go to the system's temporary folder and are removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "device_gui/ops/download.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/core/log.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/simulated_sensor.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in MB.
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0.0;
}

// Sets the process's peak resident memory back to what it holds now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double env_number(const char* name, double fallback) {
  if (const char* v = std::getenv(name)) return std::atof(v);
  return fallback;
}

struct Room {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world;
  std::vector<std::unique_ptr<sim::SimulatedSensor>> sensors;
  std::vector<std::shared_ptr<qfa::BleBlueGigaClient>> centrals;

  Room(int n, double hours, sim::LinkModel link) : world(link) {
    for (int i = 0; i < n; ++i) world.add_dongle();
    const int buckets = static_cast<int>(hours * 3600.0 / 9.6 * 1.1) + 64;
    for (int i = 0; i < n; ++i) {
      sim::SensorConfig config;
      config.seed = static_cast<std::uint64_t>(40 + i);
      config.initial_status = sim::DeviceStatus::LOGGING;
      sim::StorageConfig storage;
      storage.init_duration_us = 0;
      storage.bucket_count = buckets;
      config.storage = storage;
      sensors.push_back(std::make_unique<sim::SimulatedSensor>(world, config, clock));
    }
    clock->advance(std::chrono::microseconds(static_cast<std::int64_t>(hours * 3600e6)));
    for (auto& s : sensors) s->model()->handle(sim::Method::PUT, "/info/settings", {{"s", 3}});
    for (int i = 0; i < n; ++i)
      centrals.push_back(std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(static_cast<std::size_t>(i))));
  }
  ~Room() {
    for (auto& c : centrals) c->close();
    sensors.clear();
  }
  std::int64_t usage(int i) {
    std::int64_t n = 0;
    sensors[static_cast<std::size_t>(i)]->model()->with_storage([&](auto& s) { n = s.bucket_usage(); });
    return n;
  }
  std::size_t native_buckets(int i) {
    std::size_t n = 0;
    sensors[static_cast<std::size_t>(i)]->model()->with_storage(
        [&](auto& s) { n = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE).size(); });
    return n;
  }
};

ops::DownloadSettings bench_settings(const std::filesystem::path& dir) {
  ops::DownloadSettings s;
  s.folder = dir;
  s.retry_wait_s = 1.0;
  return s;
}

double g_one_sensor_buckets_per_s = 0.0;

// VELMORA_BENCH_LOG=debug (or info, warn) writes the library's log to stderr,
// to see why a download fell short.
[[maybe_unused]] const bool g_log_to_stderr = [] {
  const char* level = std::getenv("VELMORA_BENCH_LOG");
  if (!level) return false;
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(qfa::log::make_formatter());
  qfa::log::add_sink(sink);
  qfa::log::set_level(qfa::log::ROOT, spdlog::level::from_str(level));
  return true;
}();

// The simulated sensor's logging samples come every 0.4 s.
constexpr double LOGGING_INTERVAL_S = 0.4;

// Rows of a recording file below its header: the metadata lines, an empty
// line, then the column names.
std::size_t data_rows(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
  }
  std::getline(in, line);  // the column names
  std::size_t rows = 0;
  while (std::getline(in, line))
    if (!line.empty()) ++rows;
  return rows;
}

// "Integrity: 17997 samples, ..." → 17997.
std::optional<std::size_t> integrity_samples(const std::string& line) {
  constexpr std::string_view prefix = "Integrity: ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(line.c_str() + prefix.size(), nullptr, 10));
}

void WholeDownload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double hours = env_number("VELMORA_BENCH_DOWNLOAD_HOURS", 24.0);
  const auto dir = std::filesystem::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
  double wall = 0.0;
  std::size_t buckets = 0;
  std::size_t to_host = 0;
  double estimate = 0.0;
  double capacity = 0.0;
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Room room(n, hours, sim::LinkModel{});
    estimate = ops::calculate_download_time(room.usage(0), ops::SENSOR_LOGGING);
    for (int i = 0; i < n; ++i) buckets += room.native_buckets(i);
    std::vector<std::size_t> before;
    for (int i = 0; i < n; ++i) before.push_back(room.world.dongle(static_cast<std::size_t>(i)).stats().bytes_to_host);
    const auto settings = bench_settings(dir);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int i = 0; i < n; ++i) {
      workers.emplace_back([&, i] {
        ops::CancelFlag cancel{false};
        auto& central = *room.centrals[static_cast<std::size_t>(i)];
        const auto address = room.sensors[static_cast<std::size_t>(i)]->model()->address_text();
        ops::DownloadLink link;
        link.open = [&] { return ops::device_channel_for_address(central, address, settings.device); };
        link.restart = [&] { central.reopen(); };
        const auto result =
            ops::download_device_data(link, {address, address, {}}, ops::SENSOR_LOGGING, settings, {}, cancel);
        if (result.outcome != ops::DownloadOutcome::Saved) ++failures;
      });
    }
    for (auto& w : workers) w.join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    failed += failures.load();
    for (int i = 0; i < n; ++i)
      to_host += room.world.dongle(static_cast<std::size_t>(i)).stats().bytes_to_host - before[static_cast<std::size_t>(i)];
    const auto& model = room.world.link_model();
    capacity = model.packets_per_event * 20.0 / (qfa::BleBlueGigaDevice::CONN_INTERVAL_MIN * 0.00125 * model.time_scale);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  if (failed > 0) state.SkipWithError("a download failed");
  const double per_s = static_cast<double>(buckets) / wall;
  state.counters["buckets"] = static_cast<double>(buckets);
  state.counters["buckets_per_s"] = per_s;
  state.counters["wall_s"] = wall;
  // The link bound: every byte the radio carried at full capacity, per link.
  state.counters["wall_over_link_bound"] = wall / (static_cast<double>(to_host) / n / capacity);
  if (n == 1) {
    g_one_sensor_buckets_per_s = per_s;
    state.counters["estimate_s"] = estimate;
    state.counters["estimate_ratio"] = wall / estimate;
  } else if (g_one_sensor_buckets_per_s > 0) {
    state.counters["parallel_efficiency"] = per_s / (n * g_one_sensor_buckets_per_s);
  }
}
BENCHMARK(WholeDownload)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PeakRss30Days(benchmark::State& state) {
  const double days = env_number("VELMORA_BENCH_RSS_DAYS", 30.0);
  const auto dir = std::filesystem::temp_directory_path() / ("download_rss_bench_" + std::to_string(::getpid()));
  sim::LinkModel fast;
  fast.time_scale = 0.02;
  for (auto _ : state) {
    Room room(1, days * 24.0, fast);
    const auto settings = bench_settings(dir);
    ops::CancelFlag cancel{false};
    auto& central = *room.centrals[0];
    const auto address = room.sensors[0]->model()->address_text();
    ops::DownloadLink link;
    link.open = [&] { return ops::device_channel_for_address(central, address, settings.device); };
    std::string integrity;
    const ops::Notify notify = [&](const qfa::ProgressUpdate& update) {
      if (const auto* m = std::get_if<qfa::DeviceMessage>(&update); m && m->message.rfind("Integrity: ", 0) == 0)
        integrity = m->message;
    };
    const double sim_rss = status_mb("VmRSS:");
    state.counters["sim_rss_mb"] = sim_rss;
    reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        ops::download_device_data(link, {address, address, {}}, ops::SENSOR_LOGGING, settings, notify, cancel);
    state.counters["peak_rss_mb"] = status_mb("VmHWM:");
    state.counters["download_peak_mb"] = status_mb("VmHWM:") - sim_rss;
    state.counters["download_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.outcome != ops::DownloadOutcome::Saved || !result.file) {
      state.SkipWithError(("the download failed: " + result.error).c_str());
    } else {
      state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(*result.file)) / 1e6;
      // The file holds every sample the sensor recorded, once, without gaps:
      // its rows are the samples the integrity line counts, that count is
      // the recorded time over the sample interval, and no gap is reported.
      const auto rows = data_rows(*result.file);
      const auto samples = integrity_samples(integrity);
      const double expected = days * 86400.0 / LOGGING_INTERVAL_S;
      state.counters["rows"] = static_cast<double>(rows);
      if (integrity.find(", 0 gaps") == std::string::npos)
        state.SkipWithError(("gaps in the file: " + integrity).c_str());
      else if (!samples || *samples != rows)
        state.SkipWithError(("the integrity line does not count the file's rows: " + integrity).c_str());
      else if (std::abs(static_cast<double>(rows) - expected) > expected * 1e-3)
        state.SkipWithError(("rows missing: " + integrity).c_str());
    }
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(PeakRss30Days)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
