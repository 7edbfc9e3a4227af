#include "firmware_api/link/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "firmware_api/link/transmission.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

namespace {

// A pseudo-terminal: the test holds the master side, the code under test
// opens the slave by its path.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
  }
  ~Pty() { close_master(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void write(const qfa::Bytes& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `n` bytes arrived or nothing more comes for a while.
  qfa::Bytes read(std::size_t n, std::chrono::milliseconds quiet = 2s) const {
    qfa::Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      std::uint8_t buf[4096];
      ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// The master side of a pty as a byte stream, so that a second transmission
// can talk to one over a SerialStream.
class MasterStream : public qfa::ByteStream {
 public:
  explicit MasterStream(Pty& pty) : pty_(pty) {}
  void start() override {}
  void close() override { closed_ = true; }
  qfa::EventSequence event_source() override {
    return qfa::EventSequence([this]() -> std::optional<qfa::Event> {
      while (!closed_) {
        pollfd p{pty_.master(), POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready < 0) return std::nullopt;
        if (ready == 0) continue;
        std::uint8_t buf[1024];
        ssize_t got = ::read(pty_.master(), buf, sizeof buf);
        if (got <= 0) return std::nullopt;
        return qfa::Event{qfa::Bytes(buf, buf + got), std::nullopt};
      }
      return std::nullopt;
    });
  }
  std::size_t write(qfa::ByteView buffer) override {
    if (closed_) throw qfa::IOError("closed");
    ssize_t n = ::write(pty_.master(), buffer.data(), buffer.size());
    if (n < 0) throw qfa::IOError("write failed");
    return static_cast<std::size_t>(n);
  }

 private:
  Pty& pty_;
  std::atomic<bool> closed_{false};
};

qfa::Bytes pattern(std::size_t n) {
  qfa::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

}  // namespace

// --- sizes and pacing -----------------------------------------------------------

TEST(SerialStream, CapacityAndChunkSizeFollowTheBaudRate) {
  struct Case {
    unsigned baud;
    std::size_t bytes;
  };
  for (const auto& c : {Case{115200, 576}, Case{1000000, 5000}, Case{25600, 128}, Case{9600, 128}}) {
    qfa::SerialStream s("/dev/null-not-opened", c.baud);
    EXPECT_EQ(s.write_capacity(), c.bytes) << c.baud;
    EXPECT_EQ(s.read_chunk_size(), c.bytes) << c.baud;
  }
}

TEST(WritePacer, LimitsWhatWaitsInTheFifoAndDrainsWithLineTime) {
  qfa::WritePacer pacer(11520.0, 576);             // 115200 baud
  EXPECT_EQ(pacer.take(10.0, 10000, 1000), 576u);  // a large write takes at most the capacity
  EXPECT_EQ(pacer.take(10.0, 10000, 1000), 0u);    // right after, nothing fits
  // 10 ms later about 115 bytes have gone out on the line.
  EXPECT_EQ(pacer.take(10.01, 10000, 1000), 115u);
  // The driver reporting less than the estimate wins.
  EXPECT_EQ(pacer.take(10.01, 76, 1000), 500u);
  // A blocked writer sleeps at most 20 ms, less for small writes.
  EXPECT_DOUBLE_EQ(pacer.block_s(1000), 0.02);
  EXPECT_DOUBLE_EQ(pacer.block_s(23), 23 / 11520.0);
  qfa::WritePacer slow(960.0, 128);  // 9600 baud: half the capacity of line time is shortest
  EXPECT_DOUBLE_EQ(slow.block_s(1000), std::min(0.02, 64 / 960.0));
}

// --- accumulator ------------------------------------------------------------------

TEST(ByteStreamAccumulator, GrowsKeepsOrderAndSignalsEndOfStream) {
  auto queue = std::make_shared<qfa::EventQueue>();
  for (int i = 0; i < 5; ++i) queue->push(qfa::Event{pattern(300), std::nullopt});
  queue->push(qfa::Event{qfa::Bytes{1, 2, 3}, std::nullopt});
  queue->push(std::nullopt);
  qfa::ByteStreamAccumulator acc(qfa::EventSequence::from_queue(queue));
  ASSERT_TRUE(acc.wait(1500));
  EXPECT_EQ(acc.size(), 1500u);
  EXPECT_EQ(acc.capacity(), 2048u);
  EXPECT_EQ(acc[299], pattern(300)[299]);
  EXPECT_EQ(acc[300], pattern(300)[0]);
  acc.discard(1499);
  EXPECT_EQ(acc[0], pattern(300)[299]);
  ASSERT_TRUE(acc.wait(4));  // compaction moves the held byte to the front
  const auto view = acc.view(0, 4);
  EXPECT_EQ(qfa::Bytes(view.begin(), view.end()), (qfa::Bytes{pattern(300)[299], 1, 2, 3}));
  acc.discard(1);
  EXPECT_FALSE(acc.wait(4));  // three bytes held, the sequence has ended
  EXPECT_EQ(acc.size(), 3u);
}

// --- over a pseudo-terminal ----------------------------------------------------------

TEST(SerialStream, CarriesBytesBothWaysOverAPty) {
  Pty pty;
  qfa::SerialStream stream(pty.path(), 115200);
  stream.start();
  auto seq = stream.event_source();

  // Outgoing: a large write is cut to the room the pacing allows; the caller loops.
  const auto out = pattern(1000);
  std::size_t sent = stream.write(out);
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, stream.write_capacity());
  while (sent < out.size()) sent += stream.write(qfa::ByteView(out).subspan(sent));
  EXPECT_EQ(pty.read(1000), out);

  // Incoming: a burst arrives in chunks of at most the chunk size plus one.
  const auto in = pattern(3000);
  std::thread writer([&] { pty.write(in); });
  qfa::Bytes got;
  while (got.size() < in.size()) {
    auto e = seq.next();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->data.empty());
    EXPECT_LE(e->data.size(), stream.read_chunk_size() + 1);
    got.insert(got.end(), e->data.begin(), e->data.end());
  }
  writer.join();
  EXPECT_EQ(got, in);

  // Bytes one by one make chunks of their own.
  pty.write({0x42});
  auto single = seq.next();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->data, qfa::Bytes{0x42});
}

TEST(SerialStream, SecondOpenOfAPortInUseFails) {
  Pty pty;
  qfa::SerialStream first(pty.path(), 115200);
  first.start();
  qfa::SerialStream second(pty.path(), 115200);
  EXPECT_THROW(second.start(), std::system_error);
  first.close();
  qfa::SerialStream third(pty.path(), 115200);  // free again after close
  EXPECT_NO_THROW(third.start());
}

TEST(SerialStream, OpeningAMissingPortRaises) {
  qfa::SerialStream stream("/dev/velmora-no-such-port", 115200);
  EXPECT_THROW(stream.start(), std::system_error);
}

TEST(SerialStream, CloseFromAnyThreadEndsAWaitingReaderAndLaterWrites) {
  Pty pty;
  qfa::SerialStream stream(pty.path(), 115200);
  stream.start();
  qfa::BlockingQueue<int> ended;
  std::thread reader([&, seq = stream.event_source()]() mutable {
    while (seq.next()) {
    }
    ended.push(1);
  });
  std::thread c1([&] { stream.close(); });
  std::thread c2([&] { stream.close(); });
  c1.join();
  c2.join();
  EXPECT_TRUE(ended.pop_for(5s).has_value());  // well before the 1-second read time-out would repeat
  reader.join();
  EXPECT_THROW(stream.write(pattern(4)), qfa::IOError);
  EXPECT_NO_THROW(stream.close());
  EXPECT_THROW(stream.start(), qfa::IOError);
}

TEST(SerialStream, WriterFacingAPeerThatStoppedReadingIsEndedByClose) {
  Pty pty;  // the master never reads: the driver's buffer fills up
  qfa::SerialStream stream(pty.path(), 115200);
  stream.start();
  qfa::BlockingQueue<std::string> news;
  std::thread writer([&] {
    bool stalled = false;
    try {
      for (;;) {
        if (stream.write(pattern(500)) == 0 && !stalled) {
          stalled = true;
          news.push("stalled");
        }
      }
    } catch (const qfa::IOError&) {
      news.push("ended");
    }
  });
  EXPECT_EQ(news.pop_for(10s).value_or("timeout"), "stalled");
  stream.close();
  EXPECT_EQ(news.pop_for(10s).value_or("timeout"), "ended");
  writer.join();
}

TEST(SerialStream, VanishedPeerEndsTheSequence) {
  Pty pty;
  qfa::SerialStream stream(pty.path(), 115200);
  stream.start();
  auto seq = stream.event_source();
  pty.write({1, 2});
  ASSERT_TRUE(seq.next());
  pty.close_master();
  EXPECT_FALSE(seq.next());
}

TEST(SerialStream, TwoTransmissionsHoldAConversationOverAPty) {
  Pty pty;
  auto serial = std::make_shared<qfa::SerialStream>(pty.path(), 115200);
  auto master = std::make_shared<MasterStream>(pty);
  qfa::TransmissionSerial::Settings settings;
  settings.ack_timeout = 0.5;
  qfa::TransmissionSerial host(serial, settings);
  qfa::TransmissionSerial sensor(master, settings);
  host.start();
  sensor.start();
  auto host_events = host.event_source();
  auto sensor_events = sensor.event_source();
  for (int i = 0; i < 40; ++i) {
    const std::string question = "question " + std::to_string(i);
    host.push(qfa::to_bytes(question));
    auto q = sensor_events.next();
    ASSERT_TRUE(q);
    EXPECT_EQ(qfa::to_string(q->data), question);
    EXPECT_EQ(*q->meta, "incoming");
    sensor.push(qfa::Bytes(200, static_cast<std::uint8_t>(i)));
    auto a = host_events.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, qfa::Bytes(200, static_cast<std::uint8_t>(i)));
  }
  host.close();
  sensor.close();
  while (host_events.next()) {
  }
  while (sensor_events.next()) {
  }
}
