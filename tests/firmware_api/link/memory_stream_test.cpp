/*
 * Tests an in-memory pair of connected byte streams. Each write on one end becomes a chunk on the
 * other, read through receive_for or through an event sequence. The tests cover chunk order in
 * both directions, closing from either end, a link cut after a byte count, short writes, seeded
 * random faults that repeat exactly for the same seed, and delayed delivery.
 */
#include "firmware_api/link/memory_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "firmware_api/core/errors.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

namespace {

// Everything `end` receives until `total` bytes arrived or nothing more comes.
qfa::Bytes receive_all(qfa::MemoryByteStream& end, std::size_t total, std::chrono::milliseconds quiet = 200ms) {
  // Stops once `total` bytes have arrived or no chunk comes within `quiet`. Passing SIZE_MAX reads
  // until the stream goes quiet or ends.
  qfa::Bytes out;
  while (out.size() < total) {
    auto chunk = end.receive_for(quiet);
    if (!chunk) break;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

qfa::Bytes pattern(std::size_t n) {
  qfa::Bytes b(n);
  // `i * 7 + 3` wraps modulo 256 and gives bytes that differ from their neighbours, so dropped,
  // duplicated or changed bytes show up in comparisons.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

}  // namespace

TEST(MemoryStream, WritesArriveAsChunksInOrderBothWays) {
  auto pair = qfa::MemoryStreamPair::create();
  // write returns the number of bytes the link accepted. Chunk boundaries are kept, so two writes
  // arrive as two events, and bytes_written sums them (5 + 6 = 11).
  EXPECT_EQ(pair.a->write(qfa::to_bytes("hello")), 5u);
  EXPECT_EQ(pair.a->write(qfa::to_bytes(" world")), 6u);
  EXPECT_EQ(pair.b->write(qfa::to_bytes("back")), 4u);
  auto seq = pair.b->event_source();
  EXPECT_EQ(qfa::to_string(seq.next()->data), "hello");
  EXPECT_EQ(qfa::to_string(seq.next()->data), " world");
  EXPECT_EQ(qfa::to_string(*pair.a->receive_for(1s)), "back");
  EXPECT_EQ(pair.a->bytes_written(), 11u);
}

TEST(MemoryStream, CloseOfEitherEndEndsBothSequencesAfterQueuedChunks) {
  auto pair = qfa::MemoryStreamPair::create();
  pair.a->write(qfa::to_bytes("x"));
  auto seq_a = pair.a->event_source();
  auto seq_b = pair.b->event_source();
  // Closing from another thread is joined before any check, so the checks see a fully closed pair.
  std::thread closer([&] { pair.b->close(); });
  closer.join();
  pair.b->close();  // idempotent
  // A chunk queued before the close is still delivered, and only then does b's sequence end. a's
  // sequence ends too and stays ended.
  EXPECT_EQ(qfa::to_string(seq_b.next()->data), "x");
  EXPECT_FALSE(seq_b.next());
  EXPECT_FALSE(seq_a.next());
  EXPECT_FALSE(seq_a.next());
  // After a close, writes on either end and restarting an end throw IOError.
  EXPECT_THROW(pair.a->write(qfa::to_bytes("y")), qfa::IOError);
  EXPECT_THROW(pair.b->write(qfa::to_bytes("y")), qfa::IOError);
  EXPECT_THROW(pair.a->start(), qfa::IOError);
}

TEST(MemoryStream, CutAfterNBytesDeliversExactlyNThenEnds) {
  qfa::LinkFaults faults;
  faults.cut_after_bytes = 10;
  auto pair = qfa::MemoryStreamPair::create(faults);
  EXPECT_EQ(pair.a->write(pattern(6)), 6u);
  EXPECT_FALSE(pair.a->is_closed());
  // With a cut after 10 bytes, 6 + 6 is accepted in full but only 6 + 4 = 10 reach b, and the
  // writer's end closes.
  EXPECT_EQ(pair.a->write(pattern(6)), 6u);  // the link takes it; only 4 bytes get through
  EXPECT_TRUE(pair.a->is_closed());
  auto got = receive_all(*pair.b, 100);
  EXPECT_EQ(got.size(), 10u);
  // Nothing beyond the 10 bytes arrives after the cut.
  EXPECT_FALSE(pair.b->receive_for(10ms));
  EXPECT_THROW(pair.a->write(pattern(1)), qfa::IOError);
}

TEST(MemoryStream, ShortWritesTakeAtMostTheLimit) {
  qfa::LinkFaults faults;
  faults.max_write_bytes = 3;
  auto pair = qfa::MemoryStreamPair::create(faults);
  // With a limit of 3, a 10-byte write takes only 3 bytes, and exactly the first 3 bytes of the
  // pattern arrive.
  EXPECT_EQ(pair.a->write(pattern(10)), 3u);
  EXPECT_EQ(receive_all(*pair.b, 3), qfa::Bytes(pattern(3)));
}

// Each fault kind runs twice with seed 42 over 100 writes of 20 bytes, 2000 bytes in total. Both
// runs must match each other and differ from what was sent. Dropping shortens the output,
// duplicating or adding garbage lengthens it, and corruption keeps the length.
TEST(MemoryStream, FaultsAlterTheStreamAsConfiguredAndRepeatWithTheSeed) {
  struct Case {
    const char* name;
    qfa::LinkFaults faults;
    bool longer;   // more bytes than written arrive
    bool shorter;  // fewer bytes arrive
  };
  qfa::LinkFaults corrupt, drop_bytes, drop_chunks, duplicate, garbage;
  corrupt.corrupt_byte_probability = 0.05;
  drop_bytes.drop_byte_probability = 0.05;
  drop_chunks.drop_chunk_probability = 0.2;
  duplicate.duplicate_chunk_probability = 0.2;
  garbage.garbage_probability = 0.2;
  const Case cases[] = {{"corrupt", corrupt, false, false},
                        {"drop bytes", drop_bytes, false, true},
                        {"drop chunks", drop_chunks, false, true},
                        {"duplicate", duplicate, true, false},
                        {"garbage", garbage, true, false}};
  for (const auto& c : cases) {
    std::vector<qfa::Bytes> runs;
    for (int run = 0; run < 2; ++run) {
      auto pair = qfa::MemoryStreamPair::create(c.faults, {}, 42);
      for (int i = 0; i < 100; ++i) pair.a->write(pattern(20));
      // Closing the writer lets receive_all end at the end of the stream instead of waiting out
      // the 1 s quiet period.
      pair.a->close();
      runs.push_back(receive_all(*pair.b, SIZE_MAX, 1s));
    }
    const qfa::Bytes sent = [] {
      qfa::Bytes all;
      for (int i = 0; i < 100; ++i) {
        auto p = pattern(20);
        all.insert(all.end(), p.begin(), p.end());
      }
      return all;
    }();
    EXPECT_EQ(runs[0], runs[1]) << c.name << ": same seed, same result";
    EXPECT_NE(runs[0], sent) << c.name;
    if (c.longer) {
      EXPECT_GT(runs[0].size(), sent.size()) << c.name;
    } else if (c.shorter) {
      EXPECT_LT(runs[0].size(), sent.size()) << c.name;
    } else {
      EXPECT_EQ(runs[0].size(), sent.size()) << c.name;
    }
  }
}

// With a 30 ms delay plus up to 20 ms of jitter, 20 one-byte writes still arrive in write order,
// and not before 30 ms have passed.
TEST(MemoryStream, DelayedChunksKeepTheirOrderAndArriveNoEarlierThanTheDelay) {
  qfa::LinkFaults faults;
  faults.delay = 30ms;
  faults.jitter = 20ms;
  auto pair = qfa::MemoryStreamPair::create(faults);
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) pair.a->write(qfa::Bytes{static_cast<std::uint8_t>(i)});
  auto got = receive_all(*pair.b, 20, 2s);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}
