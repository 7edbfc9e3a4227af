// The streaming readout over the real stack, and the time-series parser next
// to memcpy of the same bytes.
//
// ReadoutOverEmulatedLink: one simulated sensor holding 24 h of logging data
// on one emulated BLED112 with the default link model (7.5 ms connection
// interval, 4 packets of 20 bytes per event each way); the newest
// VELMORA_BENCH_READOUT_BUCKETS buckets (default 600) are read through the
// BLE channel. Counters: buckets_per_s, payload_bytes_per_s (time-series
// payload bytes delivered), link_utilisation = bytes the radio carried
// towards the host / its capacity over the readout, and to_host_bytes_per_s.
//
// ParseDense16 vs Memcpy (bytes_per_second): one-go parsing of dense 16-bit
// payloads (rows x channels as args) against copying the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/simulated_sensor.hpp"
#include "simulator/timeseries_encoder.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

namespace {

std::size_t readout_buckets() {
  if (const char* v = std::getenv("VELMORA_BENCH_READOUT_BUCKETS")) return static_cast<std::size_t>(std::atol(v));
  return 600;
}

void ReadoutOverEmulatedLink(benchmark::State& state) {
  auto clock = std::make_shared<sim::ManualClock>();
  sim::World world;  // the default link model
  world.add_dongle();
  sim::SensorConfig config;
  config.seed = 11;
  sim::StorageConfig storage_config;
  storage_config.init_duration_us = 0;
  storage_config.bucket_count = 10'000;  // 24 h: 9000 native buckets and the preview
  config.storage = storage_config;
  auto sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock);
  sensor->model()->with_storage([](auto& s) { s.record_fresh(sim::RecordMode::Full); });
  clock->advance(std::chrono::hours(24));
  std::uint32_t newest = 0;
  std::size_t stored = 0;
  sensor->model()->with_storage([&](auto& s) {
    newest = s.last_seq(sim::SignalStorageModel::ENDPOINT_NATIVE);
    stored = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE).size();
  });

  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  const std::size_t wanted = std::min(readout_buckets(), stored);
  std::size_t buckets = 0;
  std::size_t payload_bytes = 0;
  double seconds = 0.0;
  std::size_t to_host = 0;
  for (auto _ : state) {
    auto client = qfa::ble_device(central, false, sensor->model()->address_text());
    auto scope = client->scoped();
    qfa::SignalStorage storage(*client);
    // The newest `wanted` native buckets: seq numbers are global, so the
    // end marker is found by walking the model's chain.
    std::int64_t end = 0;
    sensor->model()->with_storage([&](auto& s) {
      const auto chain = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE);
      end = chain.size() > wanted ? chain[wanted] : 0;
    });
    const auto readout = storage.readout_initialize({"cbta:d"}, std::nullopt,
                                                    std::map<std::string, std::int64_t>{{"cbta:d", end}});
    const auto before = world.dongle(0).stats().bytes_to_host;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
      auto stream = storage.readout_stream_buckets(readout);
      while (auto element = stream.next()) {
        ++buckets;
        sensor->model()->with_storage([&](auto& s) {
          if (const auto* b = s.find(static_cast<std::uint32_t>(element->seq))) payload_bytes += b->payload.size();
        });
      }
    });
    worker.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    to_host += world.dongle(0).stats().bytes_to_host - before;
  }
  central->close();
  const double interval_s = qfa::BleBlueGigaDevice::CONN_INTERVAL_MIN * 0.00125;
  const auto& model = world.link_model();
  const double capacity_bytes_per_s = model.packets_per_event * 20.0 / (interval_s * model.time_scale);
  state.counters["buckets_per_s"] = static_cast<double>(buckets) / seconds;
  state.counters["payload_bytes_per_s"] = static_cast<double>(payload_bytes) / seconds;
  state.counters["to_host_bytes_per_s"] = static_cast<double>(to_host) / seconds;
  state.counters["link_capacity_bytes_per_s"] = capacity_bytes_per_s;
  state.counters["link_utilisation"] = static_cast<double>(to_host) / seconds / capacity_bytes_per_s;
  state.counters["buckets_stored"] = static_cast<double>(stored);
  (void)newest;
}
BENCHMARK(ReadoutOverEmulatedLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

qfa::Bytes dense_payload(int rows, int channels) {
  sim::Series s;
  s.dtype = sim::DType::S16;
  s.channels = channels;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> v(-32768, 32767);
  for (int i = 0; i < rows * channels; ++i) s.values.push_back(v(rng));
  s.t0_us = 1'700'000'000'000'000;
  s.dt_us = 400'000;
  return sim::encode_dense(s);
}

void ParseDense16(benchmark::State& state) {
  const auto payload = dense_payload(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  qfa::TimeSeriesParser parser;
  for (auto _ : state) {
    auto table = parser.parse(payload);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(ParseDense16)->Args({24, 7})->Args({146, 7})->Args({1000, 1})->Args({2000, 8});

void Memcpy(benchmark::State& state) {
  const auto payload = dense_payload(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  qfa::Bytes copy(payload.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(Memcpy)->Args({24, 7})->Args({146, 7})->Args({1000, 1})->Args({2000, 8});

}  // namespace

BENCHMARK_MAIN();
