// An in-memory pair of connected byte streams with fault injection, for
// tests, benchmarks and the simulator.
//
// `MemoryStreamPair::create()` gives two ends, `a` and `b`. Each `write` on one
// end arrives as one chunk (or several, see faults) in the other end's event
// sequence, in order. `close` of either end cuts the link: both sequences end
// after the chunks already on their way, and later writes on either end raise
// IOError. Each direction has its own `LinkFaults` and its own seeded random
// generator, so a run with the same seeds and the same writes repeats.
//
// Threads: `write` may be called from one thread per end, `close` and
// `set_faults` from any thread; each end's sequence is read by one consumer.
// A delayed chunk is held back on the reading side, so a delay never blocks
// the writer. The pair shares one link object; the ends keep it alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "firmware_api/link/communication.hpp"

namespace quarnel_firmware_api {

// What one direction of the link does to the bytes written into it.
// Probabilities are in [0, 1]; zero everywhere is a perfect link.
struct LinkFaults {
  // Per byte: the byte is replaced by a different random value.
  double corrupt_byte_probability = 0.0;
  // Per byte: the byte is lost.
  double drop_byte_probability = 0.0;
  // Per write: the whole chunk is lost.
  double drop_chunk_probability = 0.0;
  // Per write: the chunk arrives twice.
  double duplicate_chunk_probability = 0.0;
  // Per write: a burst of 1 to `garbage_max_bytes` random bytes arrives before the chunk.
  double garbage_probability = 0.0;
  std::size_t garbage_max_bytes = 16;
  // Each chunk arrives this long after its write, plus up to `jitter`
  // (chunks never overtake each other).
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  // At most this many bytes are taken per `write` (0: no limit), to exercise
  // the callers' loops over short writes.
  std::size_t max_write_bytes = 0;
  // The link is cut once this many bytes have passed in this direction; the
  // rest of that write is lost.
  std::optional<std::size_t> cut_after_bytes;
};

class MemoryByteStream;

class MemoryStreamPair {
 public:
  // `seed` feeds both directions' generators (each derives its own).
  static MemoryStreamPair create(LinkFaults a_to_b = {}, LinkFaults b_to_a = {}, std::uint64_t seed = 1);

  std::shared_ptr<MemoryByteStream> a;
  std::shared_ptr<MemoryByteStream> b;
};

class MemoryByteStream : public ByteStream {
 public:
  struct Link;
  MemoryByteStream(std::shared_ptr<Link> link, int side);
  ~MemoryByteStream() override;

  // Nothing to open: the link exists from creation. Raises IOError once cut.
  void start() override;
  // Cuts the link for both ends (idempotent, any thread).
  void close() override;
  EventSequence event_source() override;
  // Takes the whole buffer (or `max_write_bytes` of it); raises IOError once
  // the link is cut. Never blocks.
  std::size_t write(ByteView buffer) override;

  // Faults of the direction this end writes into; takes effect with the next write.
  void set_faults(const LinkFaults& faults);
  // Test helper, instead of `event_source()` (not both): the next chunk that
  // arrived at this end, waiting at most `timeout`; std::nullopt on time-out
  // or once the link is cut and drained.
  std::optional<Bytes> receive_for(std::chrono::milliseconds timeout);
  // True once the link is cut.
  bool is_closed() const;
  // Bytes this end has taken in `write` so far.
  std::size_t bytes_written() const;

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

}  // namespace quarnel_firmware_api
