// Firmware upload over the real stack: one simulated sensor on one emulated
// BLED112 with the default link model (7.5 ms connection interval, 4 packets
// of 20 bytes per event each way), an image of the size the mock device
// management server builds (48 KiB payload and its header), written through
// the BLE channel and flashed.
//
// FirmwareUpload/16 (the pipelined upload) and FirmwareUpload/1 (one write at
// a time) run side by side. The sensor's erase is set to take no time, so the
// figures are those of the writes (the simulated erase adds 1.5 s when it
// takes its usual time). Counters: seconds, image_bytes_per_s,
// from_host_bytes_per_s (bytes the radio carried towards the sensor) and
// link_utilisation = from_host_bytes_per_s / the link's capacity in that
// direction.
#include <benchmark/benchmark.h>

#include <chrono>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/sensor/firmware_update.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/firmware_image.hpp"
#include "simulator/simulated_sensor.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

namespace {

void FirmwareUpload(benchmark::State& state) {
  auto clock = std::make_shared<sim::SystemClock>();
  sim::World world;  // the default link model
  world.add_dongle();
  sim::SensorConfig config;
  config.seed = 17;
  config.fw_erase_duration_us = 0;
  auto sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock);
  const auto image = sim::make_image({sim::SENSOR_MODEL, "9.9.9", sensor->model()->device_id(), sim::DEFAULT_PAYLOAD_SIZE});

  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  qfa::FirmwareUploadOptions options;
  options.max_outstanding_writes = static_cast<std::size_t>(state.range(0));
  options.erase_poll_interval_s = 0.01;
  double seconds = 0.0;
  std::size_t from_host = 0;
  for (auto _ : state) {
    auto client = qfa::ble_device(central, false, sensor->model()->address_text());
    auto scope = client->scoped();
    auto& json = *client;
    const auto before = world.dongle(0).stats().bytes_from_host;
    const auto start = std::chrono::steady_clock::now();
    qfa::FirmwareUpload(image, {}, "/fw", options).run(json);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    from_host += world.dongle(0).stats().bytes_from_host - before;
    if (sensor->model()->firmware_version() != "9.9.9") state.SkipWithError("the sensor did not flash the image");
  }
  central->close();
  const double interval_s = qfa::BleBlueGigaDevice::CONN_INTERVAL_MIN * 0.00125;
  const auto& model = world.link_model();
  const double capacity_bytes_per_s = model.packets_per_event * 20.0 / (interval_s * model.time_scale);
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds / runs;
  state.counters["image_bytes"] = static_cast<double>(image.size());
  state.counters["image_bytes_per_s"] = static_cast<double>(image.size()) * runs / seconds;
  state.counters["from_host_bytes_per_s"] = static_cast<double>(from_host) / seconds;
  state.counters["link_capacity_bytes_per_s"] = capacity_bytes_per_s;
  state.counters["link_utilisation"] = static_cast<double>(from_host) / seconds / capacity_bytes_per_s;
}
BENCHMARK(FirmwareUpload)->Arg(16)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
