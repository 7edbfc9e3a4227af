/*
 * Simulates a two-way byte link in memory: each end writes into its own direction's queue and
 * reads from the other end's queue. A write takes that direction's mutex and uses its seeded
 * generator to trim, cut, drop, corrupt, duplicate or pad the bytes. It then stamps a due time and
 * queues the result, and the reader pops each item and sleeps until it is due. Cutting the link
 * pushes an end marker into both queues, so readers get every chunk queued before it and then the
 * end. Both ends share one Link through shared_ptr, and event sequences hold it as well.
 */
#include "firmware_api/link/memory_stream.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace quarnel_firmware_api {

using Clock = std::chrono::steady_clock;

// A chunk on its way, or the end marker of a cut link.
struct MemoryLinkItem {
  Bytes data;
  // Zero means no delay; otherwise the reader sleeps until this point before handing the data on.
  Clock::time_point due{};
  bool end = false;
};

// One direction of the link: written by one end, read by the other.
struct MemoryLinkDirection {
  std::mutex mutex;  // faults, generator and the cut counter; held only during a write
  LinkFaults faults;
  std::mt19937_64 rng;
  // Bytes let through in this direction so far, counted after the `max_write_bytes` trim; compared
  // with `cut_after_bytes`.
  std::size_t passed = 0;
  // Due time of the last delayed chunk; later chunks are never due earlier, so the reader's
  // successive sleeps never go backwards.
  Clock::time_point last_due{};
  BlockingQueue<MemoryLinkItem> queue;
  // Set once the end marker has been taken, so later reads return at once instead of waiting on a
  // queue that gets nothing more.
  std::atomic<bool> drained{false};
  std::atomic<std::size_t> written{0};
};

struct MemoryByteStream::Link {
  std::atomic<bool> closed{false};
  MemoryLinkDirection dirs[2];  // dirs[side] carries what `side` writes

  void cut() {
    // `exchange` lets the cut happen once: a second call, from either end or from a cutting write,
    // pushes no further markers.
    if (closed.exchange(true)) return;
    for (auto& d : dirs) d.queue.push(MemoryLinkItem{{}, {}, true});
  }

  // The reading side's next chunk; `deadline` bounds the wait for an item.
  std::optional<Bytes> take(MemoryLinkDirection& d, std::optional<Clock::time_point> deadline) {
    if (d.drained.load()) return std::nullopt;
    std::optional<MemoryLinkItem> item;
    if (deadline) {
      item = d.queue.pop_for(*deadline - Clock::now());
    } else {
      item = d.queue.pop();
    }
    // A timed-out `pop_for` gives nullopt, which reaches the caller as a time-out; the direction
    // is not marked drained.
    if (!item) return std::nullopt;
    if (item->end) {
      d.drained = true;
      return std::nullopt;
    }
    // The wait for the due time happens here on the reader's thread and is not bounded by
    // `deadline`.
    if (item->due != Clock::time_point{} && item->due > Clock::now()) std::this_thread::sleep_until(item->due);
    return std::move(item->data);
  }
};

namespace {

bool chance(std::mt19937_64& rng, double p) {
  if (p <= 0.0) return false;
  if (p >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
}

}  // namespace

MemoryStreamPair MemoryStreamPair::create(LinkFaults a_to_b, LinkFaults b_to_a, std::uint64_t seed) {
  auto link = std::make_shared<MemoryByteStream::Link>();
  link->dirs[0].faults = a_to_b;
  // Odd and even offsets give the two directions different streams from one seed: seed 1 gives 3
  // and 4.
  link->dirs[0].rng.seed(seed * 2 + 1);
  link->dirs[1].faults = b_to_a;
  link->dirs[1].rng.seed(seed * 2 + 2);
  return MemoryStreamPair{std::make_shared<MemoryByteStream>(link, 0), std::make_shared<MemoryByteStream>(link, 1)};
}

MemoryByteStream::MemoryByteStream(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

MemoryByteStream::~MemoryByteStream() = default;

void MemoryByteStream::start() {
  if (link_->closed.load()) throw IOError("memory link is cut");
}

void MemoryByteStream::close() { link_->cut(); }

EventSequence MemoryByteStream::event_source() {
  return EventSequence([link = link_, side = side_]() -> std::optional<Event> {
    // Reads the other side's direction; the lambda holds its own `link` pointer, so the sequence
    // keeps the link alive after the stream is gone.
    auto chunk = link->take(link->dirs[1 - side], std::nullopt);
    if (!chunk) return std::nullopt;
    return Event{std::move(*chunk), std::nullopt};
  });
}

std::optional<Bytes> MemoryByteStream::receive_for(std::chrono::milliseconds timeout) {
  return link_->take(link_->dirs[1 - side_], Clock::now() + timeout);
}

bool MemoryByteStream::is_closed() const { return link_->closed.load(); }

std::size_t MemoryByteStream::bytes_written() const { return link_->dirs[side_].written.load(); }

void MemoryByteStream::set_faults(const LinkFaults& faults) {
  auto& d = link_->dirs[side_];
  std::lock_guard lock(d.mutex);
  d.faults = faults;
}

std::size_t MemoryByteStream::write(ByteView buffer) {
  if (link_->closed.load()) throw IOError("memory link is cut");
  if (buffer.empty()) return 0;
  auto& d = link_->dirs[side_];
  std::unique_lock lock(d.mutex);
  const LinkFaults& f = d.faults;
  std::size_t taken = buffer.size();
  if (f.max_write_bytes > 0 && taken > f.max_write_bytes) taken = f.max_write_bytes;
  // Counts every taken byte, including bytes later lost to a cut or a fault, matching what this
  // call returns.
  d.written += taken;

  Bytes chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  bool cut_now = false;
  if (f.cut_after_bytes) {
    // Example: cut at 10 with 8 already passed and a 5-byte write gives `left` 2, so two bytes go
    // through, the link is cut, and the call still returns 5.
    std::size_t left = *f.cut_after_bytes > d.passed ? *f.cut_after_bytes - d.passed : 0;
    if (chunk.size() >= left) {
      chunk.resize(left);
      cut_now = true;
    }
  }
  d.passed += chunk.size();

  if (f.drop_byte_probability > 0.0 || f.corrupt_byte_probability > 0.0) {
    Bytes kept;
    kept.reserve(chunk.size());
    for (std::uint8_t byte : chunk) {
      if (chance(d.rng, f.drop_byte_probability)) continue;
      if (chance(d.rng, f.corrupt_byte_probability)) {
        // XOR with a value in 1..255 never leaves the byte unchanged, so a corrupted byte always
        // differs from the original.
        byte = static_cast<std::uint8_t>(byte ^ std::uniform_int_distribution<int>(1, 255)(d.rng));
      }
      kept.push_back(byte);
    }
    chunk = std::move(kept);
  }

  std::vector<Bytes> out;
  // Queue order for one write: the optional garbage burst, then the optional duplicate, then the
  // chunk itself.
  if (!chance(d.rng, f.drop_chunk_probability)) {
    if (chance(d.rng, f.garbage_probability) && f.garbage_max_bytes > 0) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, f.garbage_max_bytes)(d.rng);
      Bytes garbage(n);
      for (auto& g : garbage) g = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(d.rng));
      out.push_back(std::move(garbage));
    }
    if (chance(d.rng, f.duplicate_chunk_probability)) out.push_back(chunk);
    out.push_back(std::move(chunk));
  }

  Clock::time_point due{};
  if (f.delay.count() > 0 || f.jitter.count() > 0) {
    auto extra = f.jitter.count() > 0
                     ? std::chrono::microseconds(std::uniform_int_distribution<long long>(0, f.jitter.count())(d.rng))
                     : std::chrono::microseconds(0);
    due = std::max(Clock::now() + f.delay + extra, d.last_due);
    d.last_due = due;
  }
  for (auto& c : out) {
    // Empty pieces are not queued, such as a chunk whose bytes were all dropped or cut to zero.
    if (!c.empty()) d.queue.push(MemoryLinkItem{std::move(c), due, false});
  }
  lock.unlock();
  // The cut comes after the chunk is queued, so the bytes that got through reach the reader ahead
  // of the end marker.
  if (cut_now) link_->cut();
  return taken;
}

}  // namespace quarnel_firmware_api
