#include "firmware_api/link/transmission.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "firmware_api/link/crc.hpp"
#include "firmware_api/link/memory_stream.hpp"
#include "firmware_api/link/serial.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;
using Settings = qfa::TransmissionSerial::Settings;

namespace {

// Collects the messages logged while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { qfa::log::add_sink(sink_); }
  ~LogCapture() { qfa::log::remove_sink(sink_); }

  std::size_t count(const std::string& text) const {
    std::lock_guard lock(sink_->m);
    return static_cast<std::size_t>(std::count(sink_->lines.begin(), sink_->lines.end(), text));
  }
  bool wait_for(const std::string& text, std::size_t n = 1, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(sink_->m);
    return sink_->cv.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(sink_->lines.begin(), sink_->lines.end(), text)) >= n;
    });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(m);
        lines.emplace_back(msg.payload.begin(), msg.payload.end());
      }
      cv.notify_all();
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// One frame as the test's raw end sees it.
struct Frame {
  enum Kind { data, ack, sync };
  static Frame make(Kind k, std::uint8_t head = 0, std::uint8_t seq = 0, std::uint8_t ack_kind = 0) {
    Frame f;
    f.kind = k;
    f.head = head;
    f.seq = seq;
    f.ack_kind = ack_kind;
    return f;
  }
  Kind kind = sync;
  std::uint8_t head = 0;
  std::uint8_t seq = 0;
  std::uint8_t ack_kind = 0;
  qfa::Bytes payload;
  std::uint8_t sync_value = 0;
  std::size_t sync_length = 0;
};

// The peer as a test script: a raw stream end that writes frames and parses
// what the transmission under test sends.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<qfa::MemoryByteStream> end) : end_(std::move(end)) {}

  void send(const qfa::Bytes& bytes) { end_->write(bytes); }
  void send_data(std::uint8_t seq, const std::string& payload, std::uint8_t head = Settings::TMS_HEAD_DATA) {
    send(qfa::encode_data_frame(seq, qfa::to_bytes(payload), head));
  }
  void send_ack(std::uint8_t kind, std::uint8_t seq) {
    auto f = qfa::encode_ack_frame(kind, seq);
    send(qfa::Bytes(f.begin(), f.end()));
  }

  // The next frame, or nullopt when nothing arrives within `timeout`.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 3s) {
    if (!fill(1, timeout)) return std::nullopt;
    const std::uint8_t h = buf_[0];
    if (h == 0xFF || h == 0x00) {
      std::size_t run = 0;
      for (;;) {
        while (run < buf_.size() && buf_[run] == h) ++run;
        if (run < buf_.size() || !fill(buf_.size() + 1, 100ms)) break;
      }
      Frame f = Frame::make(Frame::sync);
      f.sync_value = h;
      f.sync_length = run;
      take(run);
      return f;
    }
    EXPECT_TRUE(fill(4, timeout));
    EXPECT_EQ(buf_[3], qfa::crc7_check(qfa::ByteView(buf_.data(), 3))) << "header check";
    if (h == Settings::TMS_HEAD_ACK) {
      Frame f = Frame::make(Frame::ack, h, buf_[2], buf_[1]);
      take(4);
      return f;
    }
    EXPECT_EQ(h, Settings::TMS_HEAD_DATA);
    const std::size_t length = buf_[1];
    EXPECT_TRUE(fill(length, timeout));
    Frame f = Frame::make(Frame::data, h, buf_[2]);
    f.payload.assign(buf_.begin() + 4, buf_.begin() + static_cast<std::ptrdiff_t>(length - 2));
    EXPECT_EQ(qfa::read_u16le(buf_, length - 2), qfa::crc16(f.payload)) << "payload CRC";
    take(length);
    return f;
  }

  Frame next_data() {
    auto f = next();
    EXPECT_TRUE(f && f->kind == Frame::data);
    return f.value_or(Frame::make(Frame::sync));
  }

  // Reads and acknowledges the eight opening frames.
  void open(int n = 8) {
    for (int i = 0; i < n; ++i) {
      auto f = next_data();
      EXPECT_EQ(f.seq, i);
      EXPECT_TRUE(f.payload.empty());
      send_ack(Settings::TMS_ACK, f.seq);
    }
  }

  bool quiet(std::chrono::milliseconds period = 150ms) { return !next(period); }

 private:
  bool fill(std::size_t n, std::chrono::milliseconds timeout) {
    while (buf_.size() < n) {
      auto chunk = end_->receive_for(timeout);
      if (!chunk) return false;
      buf_.insert(buf_.end(), chunk->begin(), chunk->end());
    }
    return true;
  }
  void take(std::size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }

  std::shared_ptr<qfa::MemoryByteStream> end_;
  qfa::Bytes buf_;
};

// Reads the transmission's events on a thread of its own.
class EventReader {
 public:
  explicit EventReader(qfa::Transmission& t) : seq_(t.event_source()) {
    thread_ = std::thread([this] {
      while (auto e = seq_.next()) queue_.push(std::move(e));
      queue_.push(std::nullopt);
    });
  }
  ~EventReader() { thread_.join(); }
  // The next event; nullopt means the sequence ended. Fails the test on time-out.
  std::optional<qfa::Event> next(std::chrono::milliseconds timeout = 5s) {
    auto item = queue_.pop_for(timeout);
    EXPECT_TRUE(item.has_value()) << "no event in time";
    return item ? *item : std::nullopt;
  }
  bool nothing_for(std::chrono::milliseconds period) { return !queue_.pop_for(period).has_value(); }

 private:
  qfa::EventSequence seq_;
  qfa::BlockingQueue<std::optional<qfa::Event>> queue_;
  std::thread thread_;
};

Settings fast(double ack_timeout = 0.1) {
  Settings s;
  s.ack_timeout = ack_timeout;
  return s;
}

// A transmission under test with a scripted raw peer on the other end.
struct Harness {
  explicit Harness(Settings settings = fast(), qfa::LinkFaults to_peer = {})
      : pair(qfa::MemoryStreamPair::create(to_peer)),
        peer(pair.b),
        t(std::make_shared<qfa::TransmissionSerial>(pair.a, settings)) {
    t->start();
    events = std::make_unique<EventReader>(*t);
  }
  ~Harness() {
    t->close();
    events.reset();
  }
  qfa::MemoryStreamPair pair;
  RawPeer peer;
  std::shared_ptr<qfa::TransmissionSerial> t;
  std::unique_ptr<EventReader> events;
};

std::string meta_of(const std::optional<qfa::Event>& e) { return e && e->meta ? *e->meta : "<none>"; }
std::string data_of(const std::optional<qfa::Event>& e) { return e ? qfa::to_string(e->data) : "<none>"; }

}  // namespace

// --- settings and push ------------------------------------------------------

TEST(TransmissionSettings, InvalidCombinationsAreRejected) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
  };
  const Case bad[] = {
      {"payload over 249", [](Settings& s) { s.max_payload = 250; }},
      {"window smaller than a frame", [](Settings& s) { s.max_pending_bytes = 235; }},
      {"history shorter than window", [](Settings& s) { s.seq_num_history_length = 7; }},
      {"sync run not longer than a frame", [](Settings& s) { s.sync_length = 236; }},
      {"sync run shorter than threshold", [](Settings& s) { s.sync_length = 240, s.sync_threshold = 241; }},
      {"threshold not above a frame", [](Settings& s) { s.sync_threshold = 236; }},
      {"no packets in flight", [](Settings& s) { s.max_pending_buffers = 0, s.seq_num_history_length = 0; }},
      {"more in flight than sequence numbers",
       [](Settings& s) { s.max_pending_buffers = 256, s.seq_num_history_length = 256; }},
  };
  for (const auto& c : bad) {
    Settings s;
    c.change(s);
    auto pair = qfa::MemoryStreamPair::create();
    try {
      qfa::TransmissionSerial t(pair.a, s);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const qfa::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid TransmissionSerial parameters. please check them!") << c.name;
    }
  }
  Settings edge;  // the limits themselves are allowed
  edge.max_pending_bytes = 236;
  edge.sync_threshold = 237;
  edge.sync_length = 237;
  auto pair = qfa::MemoryStreamPair::create();
  EXPECT_NO_THROW(qfa::TransmissionSerial(pair.a, edge));
}

TEST(TransmissionSerial, PushOfMoreThanMaxPayloadRaisesAndQueuesNothing) {
  Harness h;
  h.peer.open();
  try {
    h.t->push(qfa::Bytes(231, 1));
    ADD_FAILURE() << "231 bytes accepted";
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "maximum payload size exceeded!");
  }
  EXPECT_TRUE(h.peer.quiet());
  h.t->push(qfa::Bytes(230, 1));  // a frame of 236 bytes
  auto f = h.peer.next_data();
  EXPECT_EQ(f.seq, 8);
  EXPECT_EQ(f.payload.size(), 230u);
}

// --- sending ----------------------------------------------------------------

TEST(TransmissionSerial, StartSendsEightEmptyFramesThenPushedPacketsFromSequenceEight) {
  Harness h;
  h.t->push(qfa::to_bytes("first"));
  h.peer.open();
  auto f = h.peer.next_data();
  EXPECT_EQ(f.seq, 8);
  EXPECT_EQ(qfa::to_string(f.payload), "first");
  h.peer.send_ack(Settings::TMS_ACK, 8);
  EXPECT_TRUE(h.peer.quiet());
  EXPECT_TRUE(h.events->nothing_for(50ms));  // delivery produces no event
}

TEST(TransmissionSerial, WindowLimitsPacketCountAndFrameBytes) {
  Harness h(fast(5.0));
  h.peer.open();
  // Count: eight in flight, the ninth waits for an acknowledgement of the
  // oldest (while 8 is open, only seven may start after it).
  for (int i = 0; i < 9; ++i) h.t->push(qfa::to_bytes("n" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.peer.next_data().seq, 8 + i);
  EXPECT_TRUE(h.peer.quiet());
  h.peer.send_ack(Settings::TMS_ACK, 10);
  EXPECT_TRUE(h.peer.quiet());
  h.peer.send_ack(Settings::TMS_ACK, 8);
  auto ninth = h.peer.next_data();
  EXPECT_EQ(ninth.seq, 16);
  EXPECT_EQ(qfa::to_string(ninth.payload), "n8");
  for (int s : {9, 11, 12, 13, 14, 15, 16}) h.peer.send_ack(Settings::TMS_ACK, static_cast<std::uint8_t>(s));

  // Bytes: 300 frame bytes in flight leave no room for a 236-byte frame
  // (300 + 236 is not below 512); an acknowledgement makes room.
  h.t->push(qfa::Bytes(144, 1));
  h.t->push(qfa::Bytes(144, 2));
  auto a = h.peer.next_data();
  auto b = h.peer.next_data();
  h.t->push(qfa::Bytes(230, 3));
  EXPECT_TRUE(h.peer.quiet());
  h.peer.send_ack(Settings::TMS_ACK, a.seq);
  auto big = h.peer.next_data();
  EXPECT_EQ(big.payload, qfa::Bytes(230, 3));
  h.peer.send_ack(Settings::TMS_ACK, b.seq);
  h.peer.send_ack(Settings::TMS_ACK, big.seq);
  // With nothing in flight a 230-byte packet starts at once.
  h.t->push(qfa::Bytes(230, 4));
  EXPECT_EQ(h.peer.next_data().payload, qfa::Bytes(230, 4));
}

TEST(TransmissionSerial, SilentPeerGetsThreeWritesThenOneTimeoutError) {
  LogCapture logs;
  Harness h;
  h.peer.open();
  h.t->push(qfa::to_bytes("lost"));
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (int i = 0; i < 3; ++i) {
    auto f = h.peer.next_data();
    EXPECT_EQ(f.seq, 8);
    EXPECT_EQ(qfa::to_string(f.payload), "lost");
    seen.push_back(std::chrono::steady_clock::now());
  }
  auto e = h.events->next();
  EXPECT_EQ(meta_of(e), "error:timeout");
  EXPECT_EQ(data_of(e), "lost");
  EXPECT_TRUE(h.peer.quiet());
  EXPECT_GE(seen[1] - seen[0], 90ms);  // retransmission only after the acknowledgement time-out
  EXPECT_EQ(logs.count("timeout for packet (8)!"), 3u);
  EXPECT_TRUE(h.events->nothing_for(50ms));
}

TEST(TransmissionSerial, RefusedPacketIsRetriedThenReportedAsNack) {
  Harness h(fast(5.0));
  h.peer.open();
  h.t->push(qfa::to_bytes("refused"));
  for (int i = 0; i < 3; ++i) {
    auto f = h.peer.next_data();
    EXPECT_EQ(f.seq, 8);
    h.peer.send_ack(Settings::TMS_NACK, 8);
  }
  auto e = h.events->next();
  EXPECT_EQ(meta_of(e), "error:nack");
  EXPECT_EQ(data_of(e), "refused");
  // A refusal followed by an acknowledgement costs one retry and no error.
  h.t->push(qfa::to_bytes("second"));
  EXPECT_EQ(h.peer.next_data().seq, 9);
  h.peer.send_ack(Settings::TMS_NACK, 9);
  EXPECT_EQ(h.peer.next_data().seq, 9);
  h.peer.send_ack(Settings::TMS_ACK, 9);
  EXPECT_TRUE(h.events->nothing_for(100ms));
}

TEST(TransmissionSerial, OverloadAnswersRetransmitWithoutLimitAndRaiseNoError) {
  LogCapture logs;
  Harness h(fast(5.0));
  h.peer.open();
  h.t->push(qfa::to_bytes("busy"));
  for (int i = 0; i < 12; ++i) {  // far beyond the two retries
    auto f = h.peer.next_data();
    ASSERT_EQ(f.seq, 8);
    h.peer.send_ack(Settings::TMS_NACK_OL, 8);
  }
  EXPECT_EQ(h.peer.next_data().seq, 8);
  h.peer.send_ack(Settings::TMS_ACK, 8);
  EXPECT_TRUE(h.events->nothing_for(100ms));
  h.t->close();
  EXPECT_FALSE(h.events->next());
  // 8 opening frames and 13 writes of packet 8 were handed to the stream.
  EXPECT_TRUE(logs.wait_for("While transmitting packets 57.1 % overloaded the device (12 / 21)"));
}

TEST(TransmissionSerial, OnlyPacketsThePeerCanTellFromAStuckOneStartAfterIt) {
  // Packet 8 waits for its acknowledgement: it may have arrived with the
  // acknowledgement lost. The peer remembers the last 8 numbers it took, so
  // a retransmission of 8 is only recognised while fewer than 8 packets
  // have started after it: the eighth waits until 8 is settled.
  LogCapture logs;
  Harness h(fast(30.0));
  h.peer.open();
  h.t->push(qfa::to_bytes("stuck"));
  EXPECT_EQ(h.peer.next_data().seq, 8);
  std::vector<int> used;
  for (int i = 0; i < 7; ++i) {
    h.t->push(qfa::to_bytes("p" + std::to_string(i)));
    auto f = h.peer.next_data();
    h.peer.send_ack(Settings::TMS_ACK, f.seq);
    used.push_back(f.seq);
  }
  EXPECT_EQ(used, (std::vector<int>{9, 10, 11, 12, 13, 14, 15}));
  h.t->push(qfa::to_bytes("held"));
  EXPECT_TRUE(h.peer.quiet());
  h.peer.send_ack(Settings::TMS_ACK, 8);
  auto f = h.peer.next_data();
  EXPECT_EQ(f.seq, 16);
  EXPECT_EQ(qfa::to_string(f.payload), "held");
  h.peer.send_ack(Settings::TMS_ACK, 16);
  h.peer.send_ack(Settings::TMS_ACK, 8);  // late: the first one was taken
  EXPECT_TRUE(logs.wait_for("received unmatched ACK! (8)"));
  EXPECT_TRUE(h.events->nothing_for(50ms));
}

TEST(TransmissionSerial, OlderPacketWhoseLastCopyFollowsAStuckOneStillCountsAgainstIt) {
  // Packet 8 went out again after stuck packet 9 had started, then settled
  // (acknowledged, or reported failed). The peer may have taken only that
  // late copy of 8, after 9: it holds a place behind 9 in the peer's
  // duplicate history like a packet started after 9. With 10 to 16 taken
  // as well, 9 would be forgotten and its retransmission delivered twice.
  // So "held" waits for 9.
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "8 acknowledged" : "8 failed");
    Harness h(fast(30.0));
    h.peer.open();
    h.t->push(qfa::to_bytes("older"));
    EXPECT_EQ(h.peer.next_data().seq, 8);
    h.t->push(qfa::to_bytes("stuck"));
    EXPECT_EQ(h.peer.next_data().seq, 9);
    for (int i = 0; i < (acknowledged ? 1 : 2); ++i) {
      h.peer.send_ack(Settings::TMS_NACK, 8);
      EXPECT_EQ(h.peer.next_data().seq, 8);
    }
    if (acknowledged) {
      h.peer.send_ack(Settings::TMS_ACK, 8);
    } else {
      h.peer.send_ack(Settings::TMS_NACK, 8);
      auto e = h.events->next();
      EXPECT_EQ(meta_of(e), "error:nack");
      EXPECT_EQ(data_of(e), "older");
    }
    std::vector<int> used;
    for (int i = 0; i < 6; ++i) {
      h.t->push(qfa::to_bytes("p" + std::to_string(i)));
      auto f = h.peer.next_data();
      h.peer.send_ack(Settings::TMS_ACK, f.seq);
      used.push_back(f.seq);
    }
    EXPECT_EQ(used, (std::vector<int>{10, 11, 12, 13, 14, 15}));
    h.t->push(qfa::to_bytes("held"));
    EXPECT_TRUE(h.peer.quiet());
    h.peer.send_ack(Settings::TMS_ACK, 9);
    auto f = h.peer.next_data();
    EXPECT_EQ(f.seq, 16);
    EXPECT_EQ(qfa::to_string(f.payload), "held");
    h.peer.send_ack(Settings::TMS_ACK, 16);
    // Its copies are behind everything started since: it no longer counts,
    // and a full window of eight goes out unanswered.
    used.clear();
    for (int i = 0; i < 8; ++i) {
      h.t->push(qfa::to_bytes("q" + std::to_string(i)));
      used.push_back(h.peer.next_data().seq);
    }
    EXPECT_EQ(used, (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24}));
    for (int seq : used) h.peer.send_ack(Settings::TMS_ACK, static_cast<std::uint8_t>(seq));
    EXPECT_TRUE(h.events->nothing_for(50ms));
  }
}

TEST(TransmissionSerial, UnmatchedAcknowledgementIsLoggedAndIgnored) {
  LogCapture logs;
  Harness h;
  h.peer.open();
  h.peer.send_ack(Settings::TMS_ACK, 200);
  EXPECT_TRUE(logs.wait_for("received unmatched ACK! (200)"));
  h.t->push(qfa::to_bytes("still fine"));
  auto f = h.peer.next_data();
  EXPECT_EQ(f.seq, 8);
  h.peer.send_ack(Settings::TMS_ACK, 8);
  EXPECT_TRUE(h.events->nothing_for(200ms));
}

TEST(TransmissionSerial, CloseReportsEveryUnacknowledgedPacketThenEnds) {
  Harness h(fast(5.0));
  h.peer.open(0);  // nothing acknowledged: the empty opening frames stay pending too
  for (int i = 0; i < 11; ++i) h.t->push(qfa::to_bytes("c" + std::to_string(i)));
  EXPECT_TRUE(h.t->try_push(qfa::to_bytes("c11")));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.peer.next_data().seq, i);
  h.t->close();
  std::set<std::string> closed;
  while (auto e = h.events->next()) {
    EXPECT_EQ(meta_of(e), "error:close");
    closed.insert(data_of(e));
  }
  EXPECT_EQ(closed.size(), 12u);  // the eight empty ones are never delivered
  EXPECT_TRUE(closed.count("c0") && closed.count("c11"));
  h.t->push(qfa::to_bytes("late"));  // after the end: dropped, no crash
  EXPECT_FALSE(h.t->try_push(qfa::to_bytes("later")));  // and the caller can tell
}

TEST(TransmissionSerial, CutLinkShutsDownWithCloseErrors) {
  Harness h(fast(5.0));
  h.peer.open();
  h.t->push(qfa::to_bytes("in flight"));
  h.peer.next_data();
  h.pair.b->close();
  auto e = h.events->next();
  EXPECT_EQ(meta_of(e), "error:close");
  EXPECT_EQ(data_of(e), "in flight");
  EXPECT_FALSE(h.events->next());
}

// --- receiving ----------------------------------------------------------------

TEST(TransmissionSerial, ReceivedFramesAreAcknowledgedAndDeliveredOnce) {
  Harness h;
  h.peer.open();
  h.peer.send_data(3, "abc");
  auto ack = h.peer.next();
  ASSERT_TRUE(ack && ack->kind == Frame::ack);
  EXPECT_EQ(ack->ack_kind, Settings::TMS_ACK);
  EXPECT_EQ(ack->seq, 3);
  auto e = h.events->next();
  EXPECT_EQ(data_of(e), "abc");
  EXPECT_EQ(meta_of(e), "incoming");

  h.peer.send_data(3, "abc");  // duplicate: acknowledged again, not delivered
  EXPECT_EQ(h.peer.next()->seq, 3);
  h.peer.send_data(4, "");  // empty: acknowledged, enters the history, no event
  EXPECT_EQ(h.peer.next()->seq, 4);
  h.peer.send_data(4, "");
  EXPECT_EQ(h.peer.next()->seq, 4);
  // A remembered number with other bytes is no retransmission but a new
  // packet (its number may have been corrupted on the way): delivered.
  h.peer.send_data(4, "again");
  EXPECT_EQ(h.peer.next()->seq, 4);
  EXPECT_EQ(data_of(h.events->next()), "again");
  h.peer.send_data(4, "again");
  EXPECT_EQ(h.peer.next()->seq, 4);
  h.peer.send_data(5, "def");
  EXPECT_EQ(h.peer.next()->seq, 5);
  EXPECT_EQ(data_of(h.events->next()), "def");

  // Once eight other numbers have come in, number 3 counts as new again.
  for (int s = 6; s < 13; ++s) {
    h.peer.send_data(static_cast<std::uint8_t>(s), "");
    EXPECT_EQ(h.peer.next()->seq, s);
  }
  h.peer.send_data(3, "abc");
  EXPECT_EQ(h.peer.next()->seq, 3);
  EXPECT_EQ(data_of(h.events->next()), "abc");
}

TEST(TransmissionSerial, UnacknowledgedHeadIsDeliveredWithoutAnswerEvenOnCrcFailure) {
  LogCapture logs;
  Harness h;
  h.peer.open();
  h.peer.send_data(9, "quiet", Settings::TMS_HEAD_DATA_NOACK);
  EXPECT_EQ(data_of(h.events->next()), "quiet");
  auto broken = qfa::encode_data_frame(10, qfa::to_bytes("broken"), Settings::TMS_HEAD_DATA_NOACK);
  broken[6] ^= 0x01;
  h.peer.send(broken);
  EXPECT_TRUE(logs.wait_for("data CRC fail (10)"));
  EXPECT_TRUE(h.peer.quiet());
  EXPECT_TRUE(h.events->nothing_for(50ms));
}

TEST(TransmissionSerial, PayloadCrcFailureIsRefused) {
  LogCapture logs;
  Harness h;
  h.peer.open();
  auto frame = qfa::encode_data_frame(20, qfa::to_bytes("payload"));
  frame[frame.size() - 1] ^= 0xFF;
  h.peer.send(frame);
  auto nack = h.peer.next();
  ASSERT_TRUE(nack && nack->kind == Frame::ack);
  EXPECT_EQ(nack->ack_kind, Settings::TMS_NACK);
  EXPECT_EQ(nack->seq, 20);
  EXPECT_TRUE(logs.wait_for("data CRC fail (20)"));
  h.peer.send_data(20, "payload");  // the retransmission is taken
  EXPECT_EQ(h.peer.next()->ack_kind, Settings::TMS_ACK);
  EXPECT_EQ(data_of(h.events->next()), "payload");
}

TEST(TransmissionSerial, ResyncRequestRunIsAnsweredFromTheThreshold) {
  struct Case {
    std::size_t run;
    bool answered;
  };
  for (const auto& c : {Case{236, false}, Case{237, true}, Case{400, true}}) {
    LogCapture logs;
    Harness h;
    h.peer.open();
    h.peer.send(qfa::Bytes(c.run, 0xFF));
    h.peer.send_data(1, "after");  // also ends a run below the threshold
    if (c.answered) {
      auto answer = h.peer.next();
      ASSERT_TRUE(answer && answer->kind == Frame::sync) << c.run;
      EXPECT_EQ(answer->sync_value, 0x00);
      EXPECT_EQ(answer->sync_length, 245u);
      EXPECT_EQ(logs.count("received resync req"), 1u);
    }
    auto ack = h.peer.next();
    ASSERT_TRUE(ack && ack->kind == Frame::ack) << c.run;  // no request run: no framing error was seen
    EXPECT_EQ(data_of(h.events->next()), "after");
    EXPECT_TRUE(h.peer.quiet());
    EXPECT_EQ(logs.count("sent resync ans"), c.answered ? 1u : 0u);
    EXPECT_EQ(logs.count("sent resync rq"), 0u);
  }
}

TEST(TransmissionSerial, StrayByteCostsOneRequestRunAndTheFrameStillArrives) {
  LogCapture logs;
  Harness h;
  h.peer.open();
  auto bytes = qfa::encode_data_frame(1, qfa::to_bytes("ok"));
  bytes.insert(bytes.begin(), 0x12);
  for (auto b : bytes) h.peer.send(qfa::Bytes{b});  // byte by byte
  auto request = h.peer.next();
  ASSERT_TRUE(request && request->kind == Frame::sync);
  EXPECT_EQ(request->sync_value, 0xFF);
  EXPECT_EQ(request->sync_length, 245u);
  auto ack = h.peer.next();
  ASSERT_TRUE(ack && ack->kind == Frame::ack);
  EXPECT_EQ(data_of(h.events->next()), "ok");
  EXPECT_EQ(logs.count("discarding 1 bytes! [1]"), 1u);
  EXPECT_EQ(logs.count("sent resync rq"), 1u);
  // The peer's answer run ends the request; the next garbage asks again at once.
  h.peer.send(qfa::Bytes(245, 0x00));
  EXPECT_TRUE(logs.wait_for("received resync ans"));
  h.peer.send(qfa::Bytes{0x12});
  h.peer.send_data(2, "ok2");
  EXPECT_EQ(h.peer.next()->kind, Frame::sync);
  EXPECT_EQ(logs.count("sent resync rq"), 2u);
}

// --- the receiver alone, byte by byte -----------------------------------------

namespace {

struct RecordingSink : qfa::FrameReceiver::Sink {
  std::vector<std::string> log;
  void send_ack(std::uint8_t kind, std::uint8_t seq) override {
    log.push_back(fmt::format("ack {:02X} {}", kind, seq));
  }
  void send_sync(std::uint8_t value) override { log.push_back(fmt::format("sync {:02X}", value)); }
  void on_ack(std::uint8_t seq, qfa::AckKind kind) override {
    log.push_back(fmt::format("peer {} {}", static_cast<int>(kind), seq));
  }
  void on_packet(qfa::Bytes payload) override { log.push_back("packet " + qfa::to_string(payload)); }
};

// Feeds `input` one byte at a time, running the receiver as its thread would.
std::vector<std::string> feed_bytewise(const qfa::Bytes& input, double now_s = 100.0) {
  RecordingSink sink;
  qfa::FrameReceiver receiver(Settings{}, sink);
  qfa::ByteStreamAccumulator acc{qfa::EventSequence{}};
  std::size_t next = 0;
  for (;;) {
    auto step = receiver.step(acc.view(0, acc.size()), now_s);
    if (step.discard > 0) {
      EXPECT_LE(step.discard, acc.size()) << "discards bytes it does not hold";
      acc.discard(step.discard);
      continue;
    }
    if (acc.size() >= step.need) continue;
    if (next == input.size()) break;
    acc.append(qfa::ByteView(&input[next++], 1));
  }
  return sink.log;
}

qfa::Bytes concat(std::initializer_list<qfa::Bytes> parts) {
  qfa::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

qfa::Bytes ack_frame(std::uint8_t kind, std::uint8_t seq) {
  auto f = qfa::encode_ack_frame(kind, seq);
  return qfa::Bytes(f.begin(), f.end());
}

}  // namespace

TEST(FrameReceiver, DecodesFramesFedByteByByte) {
  struct Case {
    const char* name;
    qfa::Bytes input;
    std::vector<std::string> expected;
  };
  auto bad_header = qfa::encode_data_frame(1, qfa::to_bytes("x"));
  bad_header[3] ^= 0x02;
  auto short_length = qfa::encode_data_frame(1, {});
  short_length[1] = 5;
  short_length[3] = qfa::crc7_check(qfa::ByteView(short_length.data(), 3));
  const Case cases[] = {
      {"data", qfa::encode_data_frame(7, qfa::to_bytes("hi")), {"ack DA 7", "packet hi"}},
      {"acks of all kinds",
       concat({ack_frame(0xDA, 1), ack_frame(0x93, 2), ack_frame(0x26, 3)}),
       {"peer 0 1", "peer 1 2", "peer 2 3"}},
      {"unknown ack kind",
       concat({ack_frame(0x11, 1), qfa::encode_data_frame(2, qfa::to_bytes("y"))}),
       {"sync FF", "ack DA 2", "packet y"}},
      {"wrong header check is skipped",
       concat({bad_header, qfa::encode_data_frame(2, qfa::to_bytes("z"))}),
       {"sync FF", "ack DA 2", "packet z"}},
      {"length below six",
       concat({short_length, qfa::encode_data_frame(3, qfa::to_bytes("w"))}),
       {"sync FF", "ack DA 3", "packet w"}},
      {"largest frame",
       qfa::encode_data_frame(4, qfa::Bytes(249, 'a')),
       {"ack DA 4", "packet " + std::string(249, 'a')}},
      {"answer run", concat({qfa::Bytes(237, 0x00), ack_frame(0xDA, 9)}), {"peer 0 9"}},
      {"request run", concat({qfa::Bytes(237, 0xFF), ack_frame(0xDA, 9)}), {"sync 00", "peer 0 9"}},
      {"request run split by a frame does not count",
       concat({qfa::Bytes(200, 0xFF), ack_frame(0xDA, 9), qfa::Bytes(200, 0xFF)}),
       {"peer 0 9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_bytewise(c.input), c.expected) << c.name;
}

TEST(FrameReceiver, RequestRunsAreRateLimitedAndEndedByAnAnswer) {
  RecordingSink sink;
  qfa::FrameReceiver receiver(Settings{}, sink);
  auto run = [&](const qfa::Bytes& input, double now_s) {
    qfa::ByteStreamAccumulator acc{qfa::EventSequence{}};
    acc.append(input);
    for (;;) {
      auto step = receiver.step(acc.view(0, acc.size()), now_s);
      if (step.discard == 0) break;
      acc.discard(step.discard);
    }
    receiver.step(acc.view(0, acc.size()), now_s);  // the check after the last discard
  };
  const qfa::Bytes garbage{0x12, 0x34, 0x56, 0x78};
  run(garbage, 10.0);
  run(garbage, 10.2);  // request outstanding and young: no new one
  EXPECT_EQ(std::count(sink.log.begin(), sink.log.end(), "sync FF"), 1);
  run(qfa::Bytes(240, 0xFF), 10.3);  // the peer asks too, but ours is outstanding
  EXPECT_EQ(std::count(sink.log.begin(), sink.log.end(), "sync 00"), 0);
  run(garbage, 10.6);  // expired: ask again
  EXPECT_EQ(std::count(sink.log.begin(), sink.log.end(), "sync FF"), 2);
  run(qfa::Bytes(237, 0x00), 10.7);  // answered
  run(qfa::Bytes(237, 0xFF), 10.8);  // nothing outstanding: answer the peer
  EXPECT_EQ(std::count(sink.log.begin(), sink.log.end(), "sync 00"), 1);
}

// --- two transmissions over a lossy link ----------------------------------------

TEST(TransmissionSerial, SoakOverFaultyLinkLosesNothingSilently) {
  qfa::LinkFaults faults;
  faults.corrupt_byte_probability = 0.01;
  faults.drop_chunk_probability = 0.01;
  faults.duplicate_chunk_probability = 0.01;
  faults.garbage_probability = 0.01;
  auto pair = qfa::MemoryStreamPair::create(faults, faults, 2024);
  Settings s;
  s.ack_timeout = 0.03;
  s.max_transmit_retries = 6;
  auto a = std::make_shared<qfa::TransmissionSerial>(pair.a, s);
  auto b = std::make_shared<qfa::TransmissionSerial>(pair.b, s);
  a->start();
  b->start();

  constexpr int N = 3000;
  std::mt19937 rng(5);
  auto packet = [&](char side, int i) {
    std::string p = fmt::format("{}{:05}:", side, i);
    p.resize(p.size() + rng() % 120, static_cast<char>('a' + i % 26));
    return p;
  };
  // Both event sequences feed one queue, so the bookkeeping stays on this thread.
  qfa::BlockingQueue<std::pair<char, std::optional<qfa::Event>>> events;
  auto collect = [&events](qfa::Transmission& t, char side) {
    return std::thread([&events, side, seq = t.event_source()]() mutable {
      while (auto e = seq.next()) events.push({side, std::move(e)});
      events.push({side, std::nullopt});
    });
  };
  auto ta = collect(*a, 'A');
  auto tb = collect(*b, 'B');

  std::set<std::string> open_packets, all_packets;
  for (int i = 0; i < N; ++i) {
    auto pa = packet('A', i), pb = packet('B', i);
    open_packets.insert(pa);
    open_packets.insert(pb);
    all_packets.insert(pa);
    all_packets.insert(pb);
    a->push(qfa::to_bytes(pa));
    b->push(qfa::to_bytes(pb));
  }
  std::map<std::string, int> delivered;
  std::size_t failed = 0, unknown = 0;
  int ended = 0;
  bool closing = false;
  auto take = [&](const std::pair<char, std::optional<qfa::Event>>& item) {
    if (!item.second) {
      ++ended;
      return;
    }
    const std::string data = qfa::to_string(item.second->data);
    if (*item.second->meta == "incoming") {
      // A packet arrives at the side that did not send it.
      if (data.empty() || data[0] == item.first || !all_packets.count(data)) {
        ++unknown;
      } else {
        ++delivered[data];
        open_packets.erase(data);
      }
    } else {
      EXPECT_TRUE(qfa::Transmission::is_error_meta(item.second->meta));
      if (!closing) {
        EXPECT_NE(*item.second->meta, "error:close");
      }
      ++failed;
      open_packets.erase(data);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!open_packets.empty() && std::chrono::steady_clock::now() < deadline) {
    if (auto item = events.pop_for(1s)) take(*item);
  }
  EXPECT_TRUE(open_packets.empty()) << open_packets.size() << " packets neither delivered nor reported, first "
                                    << (open_packets.empty() ? "" : open_packets.begin()->substr(0, 6));
  closing = true;
  a->close();
  b->close();
  while (ended < 2) take(events.pop());
  ta.join();
  tb.join();

  std::size_t duplicates = 0;
  for (const auto& [p, n] : delivered) duplicates += static_cast<std::size_t>(n - 1);
  EXPECT_EQ(unknown, 0u) << "corrupted or foreign packets delivered";
  // A retransmission whose acknowledgement got lost is dropped as long as its
  // number is in the peer's history; only a packet stuck in retransmission
  // while more than that many others got through can come twice, which on
  // this link is a small share.
  EXPECT_LT(duplicates, static_cast<std::size_t>(N) * 2 / 20);
  EXPECT_GT(delivered.size(), static_cast<std::size_t>(N));  // the link still works
  RecordProperty("failed", static_cast<int>(failed));
  std::printf("soak: %zu delivered, %zu failed, %zu duplicates\n", delivered.size(), failed, duplicates);
  RecordProperty("duplicates", static_cast<int>(duplicates));
}
