// Long soak of the framed transmission: many numbered packets each way over
// faulty links, counting what became of every one of them.
//
//   soak [--packets N] [--seed S] [--phase memory|dongle|both] [--time-scale X]
//        [--loss-every N] [--corrupt P] [--corrupt-bytes P] [--log LEVEL]
//
// Phase "memory": two transmissions over the fault-injecting in-memory pair
// (per byte: 1 % corrupted (--corrupt-bytes), 1 % dropped; per write: 1 % of chunks dropped,
// 1 % duplicated, 1 % preceded by garbage; every chunk delayed by up to
// 0.5 ms), seeded. Phase "dongle": the host's transmission over an emulated
// BLED112 to a simulated device running the peer transmission, with the link
// model's write refusals and a link loss after a random number (around
// --loss-every, default 3000) of packets; the host connects again after each
// loss and both sides go on with their next numbers. --corrupt adds bit
// flips per radio payload (default 0).
//
// Every packet carries its direction and number; the receiving side checks
// its bytes. Per direction it prints: sent, delivered (first time),
// reported failed (an error event from the sender: the caller knows),
// reported failed although delivered, silently lost (neither delivered nor
// reported), duplicated deliveries and corrupted deliveries. Exit status 1
// on any silent loss, duplicate or corrupted delivery.
//
// Threads: per transmission a pusher (paced: at most a window of packets
// outstanding) and a consumer of its events; the tallies are guarded by one
// mutex.
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/link/memory_stream.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::size_t packets = 100'000;
  std::uint64_t seed = 1;
  std::string phase = "both";
  double time_scale = 1.0;
  std::size_t loss_every = 3000;
  double corrupt = 0.0;
  double corrupt_bytes = 0.01;
  std::string log_level = "off";
};

// The bytes of packet `index` in direction `dir`: direction, number, then a
// length and filler that follow from both.
qfa::Bytes packet_bytes(std::uint8_t dir, std::uint32_t index) {
  std::uint32_t x = index * 2654435761u + dir * 40503u + 17;
  const std::size_t filler = 1 + (x >> 7) % 58;  // 6 to 63 bytes in all
  qfa::Bytes b;
  b.reserve(5 + filler);
  b.push_back(dir);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
  for (std::size_t i = 0; i < filler; ++i) {
    x = x * 1103515245u + 12345u;
    b.push_back(static_cast<std::uint8_t>(x >> 16));
  }
  return b;
}

// What became of the packets of one direction.
class Tally {
 public:
  Tally(std::uint8_t dir, std::size_t count) : dir_(dir), delivered_(count, 0), failed_(count, false) {}

  std::uint8_t dir() const { return dir_; }
  std::size_t count() const { return delivered_.size(); }

  // A packet arrived at the peer.
  void arrived(const qfa::Bytes& data) {
    std::lock_guard lock(mutex_);
    if (data.size() < 5 || data[0] != dir_) {
      ++corrupted_;
      return;
    }
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(data[1 + i]) << (8 * i);
    if (index >= delivered_.size() || data != packet_bytes(dir_, index)) {
      ++corrupted_;
      return;
    }
    ++delivered_[index];
    cv_.notify_all();
  }

  // The sender reported a packet failed.
  void failed(const qfa::Bytes& data) {
    std::lock_guard lock(mutex_);
    if (data.size() < 5 || data[0] != dir_) return;
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(data[1 + i]) << (8 * i);
    if (index < failed_.size()) failed_[index] = true;
    cv_.notify_all();
  }

  // Waits until at most `window` of the first `pushed` packets are
  // unaccounted for (neither delivered nor reported failed), or `until`.
  bool wait_room(std::size_t pushed, std::size_t window, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, until, [&] { return open_locked(pushed) <= window; });
  }

  std::size_t open(std::size_t pushed) {
    std::lock_guard lock(mutex_);
    return open_locked(pushed);
  }

  struct Figures {
    std::size_t sent = 0, delivered = 0, failed = 0, failed_delivered = 0, silent = 0, duplicates = 0, corrupted = 0;
  };
  Figures figures(std::size_t sent) const {
    std::lock_guard lock(mutex_);
    Figures f;
    f.sent = sent;
    f.corrupted = corrupted_;
    for (std::size_t i = 0; i < delivered_.size(); ++i) {
      if (delivered_[i] > 0) ++f.delivered;
      if (delivered_[i] > 1) f.duplicates += delivered_[i] - 1;
      if (failed_[i]) ++f.failed;
      if (failed_[i] && delivered_[i] > 0) ++f.failed_delivered;
      if (i < sent && delivered_[i] == 0 && !failed_[i]) ++f.silent;
    }
    return f;
  }

 private:
  // Counted from the front: everything before `settled_` is accounted for.
  std::size_t open_locked(std::size_t pushed) {
    while (settled_ < pushed && (delivered_[settled_] > 0 || failed_[settled_])) ++settled_;
    std::size_t open = 0;
    for (std::size_t i = settled_; i < pushed; ++i) open += (delivered_[i] == 0 && !failed_[i]) ? 1 : 0;
    return open;
  }

  const std::uint8_t dir_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> delivered_;
  std::vector<bool> failed_;
  std::size_t corrupted_ = 0;
  std::size_t settled_ = 0;
};

constexpr std::size_t WINDOW = 64;

// One side of a conversation: pushes its own packets (paced by what the
// other side's tally has seen), takes in the peer's, and counts its own
// failures. Ends when the transmission's events end.
class Side {
 public:
  Side(Tally& outgoing, Tally& incoming, std::atomic<std::size_t>& next)
      : outgoing_(outgoing), incoming_(incoming), next_(next) {}

  // Runs one session on `t` (started); returns when its events have ended.
  void run(qfa::TransmissionSerial& t) {
    std::atomic<bool> ended{false};
    std::thread pusher([&] {
      while (!ended) {
        const std::size_t index = next_.load();
        if (index >= outgoing_.count()) break;
        if (!outgoing_.wait_room(index, WINDOW, std::chrono::steady_clock::now() + 100ms)) continue;
        // A packet the ended transmission did not take goes out again in
        // the next session: only packets taken are counted as sent.
        if (!t.try_push(packet_bytes(outgoing_.dir(), static_cast<std::uint32_t>(index)))) break;
        next_.store(index + 1);
      }
    });
    auto events = t.event_source();
    while (auto e = events.next()) {
      if (e->meta == qfa::Transmission::META_INCOMING)
        incoming_.arrived(e->data);
      else
        outgoing_.failed(e->data);
    }
    ended = true;
    pusher.join();
  }

 private:
  Tally& outgoing_;
  Tally& incoming_;
  std::atomic<std::size_t>& next_;
};

bool report(const std::string& phase, const Tally& a_to_b, std::size_t sent_ab, const Tally& b_to_a,
            std::size_t sent_ba, double seconds) {
  bool ok = true;
  for (const auto& [name, tally, sent] :
       {std::tuple{"host->device", &a_to_b, sent_ab}, std::tuple{"device->host", &b_to_a, sent_ba}}) {
    const auto f = tally->figures(sent);
    fmt::print(
        "{:7} {:13} sent {:7} delivered {:7} reported-failed {:6} (of which delivered {:5}) silently-lost {:3} "
        "duplicated {:3} corrupted {:3}\n",
        phase, name, f.sent, f.delivered, f.failed, f.failed_delivered, f.silent, f.duplicates, f.corrupted);
    ok = ok && f.silent == 0 && f.duplicates == 0 && f.corrupted == 0;
  }
  fmt::print("{:7} {:.1f} s\n", phase, seconds);
  std::fflush(stdout);
  return ok;
}

// Waits until every pushed packet is accounted for, or nothing moved for `quiet`.
void settle(Tally& a, const std::atomic<std::size_t>& na, Tally& b, const std::atomic<std::size_t>& nb,
            std::chrono::milliseconds quiet) {
  auto last_open = a.open(na) + b.open(nb);
  auto last_change = std::chrono::steady_clock::now();
  while (last_open > 0 && std::chrono::steady_clock::now() - last_change < quiet) {
    std::this_thread::sleep_for(20ms);
    const auto open = a.open(na) + b.open(nb);
    if (open != last_open) {
      last_open = open;
      last_change = std::chrono::steady_clock::now();
    }
  }
}

bool memory_phase(const Options& o) {
  qfa::LinkFaults faults;
  faults.corrupt_byte_probability = o.corrupt_bytes;
  faults.drop_byte_probability = 0.01;
  faults.drop_chunk_probability = 0.01;
  faults.duplicate_chunk_probability = 0.01;
  faults.garbage_probability = 0.01;
  faults.jitter = std::chrono::microseconds(500);
  auto pair = qfa::MemoryStreamPair::create(faults, faults, o.seed);
  qfa::TransmissionSettings settings;
  settings.ack_timeout = 0.1;
  settings.sync_req_expiration_time = 0.1;
  qfa::TransmissionSerial a(pair.a, settings), b(pair.b, settings);
  Tally ab(1, o.packets), ba(2, o.packets);
  std::atomic<std::size_t> next_a{0}, next_b{0};
  const auto start = std::chrono::steady_clock::now();
  a.start();
  b.start();
  Side side_a(ab, ba, next_a), side_b(ba, ab, next_b);
  std::thread ta([&] { side_a.run(a); });
  std::thread tb([&] { side_b.run(b); });
  // Progress once a minute.
  auto next_line = start + 60s;
  while (next_a < o.packets || next_b < o.packets) {
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() >= next_line) {
      fmt::print("memory  ... {} / {} pushed\n", next_a.load(), next_b.load());
      std::fflush(stdout);
      next_line += 60s;
    }
  }
  settle(ab, next_a, ba, next_b, 5s);
  a.close();
  b.close();
  ta.join();
  tb.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report("memory", ab, next_a, ba, next_b, seconds);
}

// The device's side: the byte-stream service with a fresh transmission per
// subscription (as a sensor does per connection).
class SoakDevice {
 public:
  SoakDevice(sim::World& world, sim::SimPeripheral::Config config, qfa::TransmissionSettings settings, Tally& outgoing,
             Tally& incoming, std::atomic<std::size_t>& next)
      : settings_(settings),
        side_(outgoing, incoming, next),
        server_(std::make_shared<sim::EmulatedBleServer>(world, std::move(config))) {
    peripheral_ = std::make_shared<qfa::BleByteStreamPeripheral>(server_);
    service_ = peripheral_->enter();
    service_->set_on_subscription([this](bool subscribed) {
      std::lock_guard lock(mutex_);
      changes_.push_back(subscribed);
      cv_.notify_all();
    });
    sessions_ = std::thread([this] { run(); });
    server_->start();
  }
  ~SoakDevice() {
    server_->close();
    service_->set_on_subscription({});
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
    }
    sessions_.join();
    peripheral_->exit();
  }
  const std::shared_ptr<sim::SimPeripheral>& device() const { return server_->device(); }

 private:
  void run() {
    std::unique_ptr<qfa::TransmissionSerial> t;
    std::thread session;
    auto end = [&] {
      if (!t) return;
      t->close();
      session.join();
      t.reset();
    };
    for (;;) {
      bool subscribed = false;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !changes_.empty(); });
        if (stopping_) break;
        subscribed = changes_.front();
        changes_.erase(changes_.begin());
      }
      end();
      if (!subscribed) continue;
      t = std::make_unique<qfa::TransmissionSerial>(service_, settings_);
      t->start();
      session = std::thread([this, p = t.get()] { side_.run(*p); });
    }
    end();
  }

  qfa::TransmissionSettings settings_;
  Side side_;
  std::shared_ptr<sim::EmulatedBleServer> server_;
  std::shared_ptr<qfa::BleByteStreamPeripheral> peripheral_;
  std::shared_ptr<qfa::BleByteStreamService> service_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> changes_;
  bool stopping_ = false;
  std::thread sessions_;
};

bool dongle_phase(const Options& o) {
  sim::LinkModel model;
  model.time_scale = o.time_scale;
  sim::World world(model);
  world.add_dongle();
  qfa::TransmissionSettings settings;
  settings.ack_timeout = 0.5;
  Tally hd(1, o.packets), dh(2, o.packets);
  std::atomic<std::size_t> next_h{0}, next_d{0};
  sim::SimPeripheral::Config config;
  config.address = {0x42, 0x42, 0x33, 0x44, 0x55, 0xC6};
  config.name = "SOAK";
  config.adv_interval = sim::Seconds(0.02);
  SoakDevice device(world, config, settings, dh, hd, next_d);
  std::mt19937_64 rng(o.seed);
  // Link loss after a random share of the bytes of `loss_every` packets each way (data, acks).
  const double bytes_per_packet = 2 * (34.5 + 6 + 4);
  std::uniform_real_distribution<double> around(0.5, 1.5);

  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  const auto start = std::chrono::steady_clock::now();
  std::size_t sessions = 0;
  Side host(hd, dh, next_h);
  auto next_line = start + 60s;
  while (next_h < o.packets || next_d < o.packets || hd.open(next_h) + dh.open(next_d) > 0) {
    sim::LinkFaults faults;
    faults.loss_after_bytes =
        static_cast<std::size_t>(around(rng) * static_cast<double>(o.loss_every) * bytes_per_packet);
    faults.corrupt_probability = o.corrupt;
    faults.seed = static_cast<std::uint32_t>(rng());
    device.device()->set_faults(faults);
    try {
      auto stream = std::make_shared<qfa::BleByteStream>(central, false, "C6:55:44:33:42:42");
      qfa::TransmissionSerial t(stream, settings);
      t.start();
      ++sessions;
      std::atomic<bool> over{false};
      std::thread watch([&] {
        // After the last packets are accounted for, the session ends.
        while (!over) {
          std::this_thread::sleep_for(50ms);
          if (next_h >= o.packets && next_d >= o.packets && hd.open(next_h) + dh.open(next_d) == 0) {
            t.close();
            return;
          }
        }
      });
      host.run(t);
      over = true;
      t.close();
      watch.join();
    } catch (const std::exception& e) {
      fmt::print("dongle  session {} failed to start: {}\n", sessions, e.what());
      std::this_thread::sleep_for(200ms);
    }
    if (std::chrono::steady_clock::now() >= next_line) {
      fmt::print("dongle  ... {} / {} pushed, {} sessions\n", next_h.load(), next_d.load(), sessions);
      std::fflush(stdout);
      next_line += 60s;
    }
  }
  central->close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("dongle  {} sessions (link losses {}), {} write refusals\n", sessions, sessions - 1,
             world.dongle(0).stats().refused_writes);
  return report("dongle", hd, next_h, dh, next_d, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} wants a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--packets") {
      o.packets = std::stoul(value());
    } else if (arg == "--seed") {
      o.seed = std::stoull(value());
    } else if (arg == "--phase") {
      o.phase = value();
    } else if (arg == "--time-scale") {
      o.time_scale = std::stod(value());
    } else if (arg == "--loss-every") {
      o.loss_every = std::stoul(value());
    } else if (arg == "--corrupt") {
      o.corrupt = std::stod(value());
    } else if (arg == "--corrupt-bytes") {
      o.corrupt_bytes = std::stod(value());
    } else if (arg == "--log") {
      o.log_level = value();
    } else {
      fmt::print(stderr,
                 "usage: soak [--packets N] [--seed S] [--phase memory|dongle|both] [--time-scale X] "
                 "[--loss-every N] [--corrupt P] [--corrupt-bytes P] [--log LEVEL]\n");
      return 2;
    }
  }
  qfa::log::set_level(qfa::log::ROOT, spdlog::level::from_str(o.log_level));
  if (o.log_level != "off") qfa::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  bool ok = true;
  if (o.phase == "memory" || o.phase == "both") ok = memory_phase(o) && ok;
  if (o.phase == "dongle" || o.phase == "both") ok = dongle_phase(o) && ok;
  fmt::print("{}\n", ok ? "soak: no silent loss, no duplicate" : "soak: FAILED");
  return ok ? 0 : 1;
}
