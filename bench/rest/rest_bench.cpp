// Request throughput of the REST client and server over the framed in-memory
// link, side by side with the raw packet rate of the same link, in one run.
//
//   BM_TransmissionPackets  packets of a read's size pushed through a
//                           TransmissionSerial pair (the ceiling)
//   BM_PipelinedReads/N     N reads of different URIs issued at once and
//                           answered by a JsonRestServer; counters: requests
//                           per second and mean latency per request
//   BM_SequentialReads      one read at a time (latency of one round trip)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "firmware_api/link/memory_stream.hpp"
#include "firmware_api/link/packet.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "firmware_api/link/transmission.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

struct Pair {
  Pair() {
    auto streams = qfa::MemoryStreamPair::create();
    host = std::make_shared<qfa::TransmissionSerial>(streams.a);
    device = std::make_shared<qfa::TransmissionSerial>(streams.b);
  }
  std::shared_ptr<qfa::TransmissionSerial> host;
  std::shared_ptr<qfa::TransmissionSerial> device;
};

std::string uri_of(int i) { return "/bench/resource/" + std::to_string(i); }

void BM_TransmissionPackets(benchmark::State& state) {
  const int batch = 64;
  Pair pair;
  pair.host->start();
  pair.device->start();
  std::mutex mutex;
  std::condition_variable cv;
  long received = 0;
  qfa::EventConsumerThread reader(*pair.device, [&](const qfa::Event& e) {
    if (e.meta != qfa::Transmission::META_INCOMING) return;
    std::lock_guard lock(mutex);
    ++received;
    cv.notify_all();
  });
  reader.start();
  const auto packet = qfa::PacketJsonTransfer::get(uri_of(1)).buffer();
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) pair.host->push(packet);
    expected += batch;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return received >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
  pair.host->close();
  reader.join();
}
BENCHMARK(BM_TransmissionPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

struct RestLink {
  RestLink() : server(pair.device), client(pair.host, std::make_shared<qfa::PacketJsonTransferRequestSerializer>()) {
    auto module = std::make_shared<qfa::RestModule>();
    module->route("/bench/resource/:n", "R", [](qfa::RestCall& call) { return qfa::Json{{"n", call.text("n")}}; });
    registration = server.register_module(module);
    server.start();
    client.start();
  }
  ~RestLink() {
    client.stop();
    server.stop();
  }
  Pair pair;
  qfa::JsonRestServer server;
  qfa::JsonRestClient client;
  qfa::RestServer::ModuleRegistration registration;
};

void BM_PipelinedReads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RestLink link;
  double latency_sum_s = 0;
  long requests = 0;
  std::vector<std::chrono::steady_clock::time_point> done_at(n);
  std::mutex mutex;
  std::condition_variable cv;
  int completed = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<qfa::JsonRequest>> batch;
    batch.reserve(n);
    completed = 0;
    const auto issued = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      batch.push_back(link.client.read(uri_of(i)));
      // Completion callbacks run after the waiters are woken: count them so
      // that none is still running when the batch is read.
      batch.back()->future()->add_done_callback([&, i] {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        done_at[i] = now;
        ++completed;
        cv.notify_all();
      });
    }
    for (auto& request : batch) benchmark::DoNotOptimize(request->response());
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return completed == n; });
    for (int i = 0; i < n; ++i) latency_sum_s += std::chrono::duration<double>(done_at[i] - issued).count();
    requests += n;
  }
  state.SetItemsProcessed(requests);
  state.counters["mean_latency_ms"] = requests ? 1000.0 * latency_sum_s / static_cast<double>(requests) : 0.0;
}
BENCHMARK(BM_PipelinedReads)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SequentialReads(benchmark::State& state) {
  RestLink link;
  for (auto _ : state) benchmark::DoNotOptimize(link.client.read(uri_of(0))->response());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequentialReads)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
