// Throughput of the framed transmission over the in-memory pair, next to the
// raw pair's own throughput in the same run; CRC-16 next to memcpy.
//
// Read the ratios from one run: TransmissionPayload vs RawPairPayload
// (bytes_per_second), Crc16 vs Memcpy (bytes_per_second). cpu_us_per_packet
// is the process CPU time (all threads) per packet delivered.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <thread>

#include "firmware_api/link/crc.hpp"
#include "firmware_api/link/memory_stream.hpp"
#include "firmware_api/link/transmission.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void TransmissionPayload(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  constexpr int PACKETS = 2000;
  std::int64_t delivered = 0;
  double cpu_s = 0.0;
  for (auto _ : state) {
    auto pair = qfa::MemoryStreamPair::create();
    auto sender = std::make_shared<qfa::TransmissionSerial>(pair.a);
    auto receiver = std::make_shared<qfa::TransmissionSerial>(pair.b);
    sender->start();
    receiver->start();
    auto events = receiver->event_source();
    const qfa::Bytes packet(payload, 0xA7);
    const double cpu0 = process_cpu_s();
    std::thread pusher([&] {
      for (int i = 0; i < PACKETS; ++i) sender->push(packet);
    });
    for (int i = 0; i < PACKETS; ++i) {
      if (!events.next()) break;
      ++delivered;
    }
    cpu_s += process_cpu_s() - cpu0;
    pusher.join();
    state.PauseTiming();
    sender->close();
    receiver->close();
    sender.reset();
    receiver.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(payload));
  state.counters["cpu_us_per_packet"] = delivered > 0 ? cpu_s * 1e6 / static_cast<double>(delivered) : 0.0;
}
BENCHMARK(TransmissionPayload)->Arg(32)->Arg(230)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same number of writes of the same size through the bare pair, read on
// another thread: the ceiling the transmission runs under.
void RawPairPayload(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  constexpr int PACKETS = 2000;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto pair = qfa::MemoryStreamPair::create();
    auto seq = pair.b->event_source();
    const qfa::Bytes packet(payload, 0xA7);
    std::thread writer([&] {
      for (int i = 0; i < PACKETS; ++i) pair.a->write(packet);
    });
    std::size_t got = 0;
    while (got < payload * PACKETS) {
      auto e = seq.next();
      if (!e) break;
      got += e->data.size();
    }
    writer.join();
    bytes += static_cast<std::int64_t>(got);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(RawPairPayload)->Arg(32)->Arg(230)->UseRealTime()->Unit(benchmark::kMillisecond);

void Crc16(benchmark::State& state) {
  qfa::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5C);
  for (auto _ : state) benchmark::DoNotOptimize(qfa::crc16(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Crc16)->Arg(230)->Arg(64 * 1024);

void Memcpy(benchmark::State& state) {
  qfa::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5C), out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Memcpy)->Arg(230)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
