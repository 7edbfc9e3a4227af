// Byte-stream throughput through an emulated BLED112 with the link model at
// a 7.5 ms connection interval, as a ratio of the model's own capacity
// (packets per connection event x 20 bytes / interval), measured in the same
// run: central → device by writes without response (with the central's
// back-off), device → central by notifications, and a framed echo
// conversation (TransmissionSerial on both ends).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bgapi/host.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/echo_peripheral.hpp"
#include "tests/support/bgapi_central.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velmora::sim;
namespace qfa = quarnel_firmware_api;

// Connection intervals are counted in 1.25 ms units, so 6 units give 7.5 ms; the same constant
// feeds both the connect command and the capacity formula, which keeps the measured and the
// theoretical figures on one interval.
constexpr std::uint16_t INTERVAL_UNITS = 6;  // 7.5 ms
const bgapi::BdAddr DEVICE{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};

// Bytes per second the link model can carry one way: packets per event times 20 bytes, over the
// scaled interval; with 4 packets and a time_scale of 1 that is 80 / 0.0075 ≈ 10667 bytes/s.
double capacity_bytes_per_s(const sim::LinkModel& model) {
  return model.packets_per_event * 20.0 / (INTERVAL_UNITS * 0.00125 * model.time_scale);
}

// A device with a sink characteristic (write without response) and a source (notify).
struct RawDevice {
  // The benchmarks take value_handles[0] as the sink and value_handles[1] as the source, the order
  // in which the two specs are passed to add_service.
  std::shared_ptr<sim::SimPeripheral> device;
  sim::ServiceHandles handles;
  // Guards received, which the simulator's write callback raises while the benchmark thread waits
  // on cv.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t received = 0;

  explicit RawDevice(sim::World& world) {
    sim::SimPeripheral::Config config;
    config.address = DEVICE;
    config.name = "BENCH";
    config.adv_interval = 0.02s;
    device = std::make_shared<sim::SimPeripheral>(config);
    sim::CharacteristicSpec sink;
    sink.uuid = bgapi::uuid16_bytes(0xFFF1);
    sink.properties = sim::gatt_prop::WRITE_WITHOUT_RESPONSE;
    // Counts bytes under the lock, then notifies after releasing it so the woken waiter does not
    // block straight away on the mutex.
    sink.on_write = [this](const bgapi::Bytes& v) {
      {
        std::lock_guard lock(mutex);
        received += v.size();
      }
      cv.notify_all();
    };
    sim::CharacteristicSpec source;
    source.uuid = bgapi::uuid16_bytes(0xFFF2);
    source.properties = sim::gatt_prop::NOTIFY;
    handles = device->gatt().add_service(sim::ServiceSpec{bgapi::uuid16_bytes(0xFFF0), true, {sink, source}});
    world.add_peripheral(device);
  }

  // Returns once the running total reaches bytes or after 60 s; no error is raised on timeout, so
  // a stall shows up only as a long measured time.
  void wait_for(std::size_t bytes) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 60s, [&] { return received >= bytes; });
  }
};

void report(benchmark::State& state, double bytes, const sim::LinkModel& model) {
  // kIsRate makes Google Benchmark divide bytes by the elapsed time it measured, which is real
  // time here because of UseRealTime.
  state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["capacity_bytes_per_s"] = capacity_bytes_per_s(model);
}

// The ratio needs the rate, which Google Benchmark computes after the loop:
// compute it from our own clock instead.
void report_ratio(benchmark::State& state, double bytes, double seconds, const sim::LinkModel& model) {
  state.counters["ratio_of_capacity"] = bytes / seconds / capacity_bytes_per_s(model);
}

// Each iteration sends 400 chunks of 20 bytes, 8000 bytes, without waiting for acknowledgement,
// then blocks until the device has counted them all.
void BM_WriteWithoutResponse(benchmark::State& state) {
  sim::LinkModel model;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  RawDevice raw(world);
  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(velmora::test::connect_command(DEVICE, 1, INTERVAL_UNITS), 5s);
  velmora::test::GattClient gatt{host, connection};
  const std::size_t chunk_count = 400;
  const bgapi::Bytes chunk(20, 0x5A);
  double bytes = 0, seconds = 0;
  std::size_t refusals = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < chunk_count; ++i)
      refusals += gatt.write_no_response(raw.handles.value_handles[0], chunk);
    // received never resets, so the target is cumulative: the first iteration waits for 8000
    // bytes, the second for 16000, and bytes is only raised afterwards.
    raw.wait_for(static_cast<std::size_t>(bytes) + chunk_count * 20);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += chunk_count * 20.0;
  }
  report(state, bytes, model);
  report_ratio(state, bytes, seconds, model);
  state.counters["refusals"] = static_cast<double>(refusals);
}

void BM_Notifications(benchmark::State& state) {
  sim::LinkModel model;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  RawDevice raw(world);
  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(velmora::test::connect_command(DEVICE, 1, INTERVAL_UNITS), 5s);
  velmora::test::GattClient gatt{host, connection};
  gatt.discover();
  const auto source = raw.handles.value_handles[1];
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t got = 0;
  gatt.subscribe(source, [&](const bgapi::evt::AttclientAttributeValue& v) {
    {
      std::lock_guard lock(mutex);
      got += v.value.size();
    }
    cv.notify_all();
  });
  const std::size_t chunk_count = 400;
  const bgapi::Bytes chunk(20, 0xA5);
  double bytes = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // i only advances on an accepted notification, so exactly 400 chunks are queued whatever the
    // number of retries.
    for (std::size_t i = 0; i < chunk_count;) {
      if (raw.device->notify(source, chunk) == sim::NotifyStatus::ok) {
        ++i;
      } else {
        std::this_thread::sleep_for(1ms);  // the peripheral's buffer is full: as BleByteStreamService waits
      }
    }
    std::unique_lock lock(mutex);
    // got is cumulative like received above; the lock taken before the wait is what the predicate
    // and the callback share.
    cv.wait_for(lock, 60s, [&] { return got >= static_cast<std::size_t>(bytes) + chunk_count * 20; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += chunk_count * 20.0;
  }
  report(state, bytes, model);
  report_ratio(state, bytes, seconds, model);
}

// Pushes 40 framed packets of 200 bytes, 8000 payload bytes, and counts incoming events until all
// 40 return; both ends use the same settings, including the 0.5 s acknowledgement timeout.
void BM_EchoConversation(benchmark::State& state) {
  sim::LinkModel model;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  qfa::TransmissionSettings settings;
  settings.ack_timeout = 0.5;
  sim::EchoPeripheral echo(
      world,
      [] {
        sim::SimPeripheral::Config c;
        c.address = DEVICE;
        c.name = "ECHO";
        c.adv_interval = 0.02s;
        return c;
      }(),
      settings);
  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(velmora::test::connect_command(DEVICE, 1, INTERVAL_UNITS), 5s);
  velmora::test::GattClient gatt{host, connection};
  gatt.discover();
  auto stream = std::make_shared<velmora::test::HostByteStream>(gatt);
  stream->start();
  qfa::TransmissionSerial transmission(stream, settings);
  transmission.start();
  auto events = transmission.event_source();
  const std::size_t packets = 40;
  const qfa::Bytes packet(200, 0x33);
  double bytes = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packets; ++i) transmission.push(packet);
    std::size_t back = 0;
    while (back < packets) {
      auto e = events.next();
      // An empty event ends the wait early; only the packets actually counted in back are added to
      // bytes.
      if (!e) break;
      if (e->meta == qfa::Transmission::META_INCOMING) ++back;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += static_cast<double>(back * packet.size());
  }
  transmission.close();
  // Payload bytes echoed; each also crossed the link the other way.
  report(state, bytes, model);
  report_ratio(state, bytes, seconds, model);
}

}  // namespace

// Three fixed iterations each, timed on the wall clock, since the waiting happens on other threads
// and in the emulator.
BENCHMARK(BM_WriteWithoutResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Notifications)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EchoConversation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
