// The framed, acknowledged packet transmission over a byte stream.
//
// Wire protocol (both directions):
//   data frame:  head (0x5A acknowledged / 0x55 not acknowledged), length L
//                (payload + 6), sequence number, header check (crc7_check of
//                the first three bytes), payload, CRC-16 of the payload (LE).
//   ack frame:   0xA5, kind (0xDA ack / 0x93 CRC refusal / 0x26 overloaded),
//                sequence number, header check.
//   sync runs:   `sync_length` bytes 0xFF (request) or 0x00 (answer).
//
// `TransmissionSerial` runs three threads per link, each owning its state:
//   transmitter: the only writer of the byte stream and the only thread that
//                touches the sender state (in-flight records, the queue of
//                packets waiting for window room, sequence numbers, timer
//                tags, overload statistics);
//   receiver:    reads the byte stream, owns the `FrameReceiver` (frame
//                parsing, duplicate history, resynchronisation);
//   timer:       a `TimeoutManager` that only posts expired acknowledgement
//                timers back to the transmitter.
// All hand-over goes through the transmit priority queue and the incoming
// queue; there are no locks around protocol state.
//
// Calls: `start` once from the owner; `push` and `close` from any thread;
// `event_source()` once, read by one consumer. `close` never blocks; the
// destructor closes and joins the threads. The transmission shares ownership
// of its byte stream and closes it when it shuts down.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/concurrency/event.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace quarnel_firmware_api {

// Settings of a transmission. All fields have the defaults sensors expect;
// time-outs are seconds.
struct TransmissionSettings {
  static constexpr std::uint8_t TMS_HEAD_DATA = 0x5A;
  static constexpr std::uint8_t TMS_HEAD_DATA_NOACK = 0x55;
  static constexpr std::uint8_t TMS_HEAD_ACK = 0xA5;
  static constexpr std::uint8_t TMS_ACK = 0xDA;
  static constexpr std::uint8_t TMS_NACK = 0x93;
  static constexpr std::uint8_t TMS_NACK_OL = 0x26;
  static constexpr std::uint8_t TMS_SYNC_RQ_VALUE = 0xFF;
  static constexpr std::uint8_t TMS_SYNC_ANS_VALUE = 0x00;

  int max_payload = 230;                  // largest packet `push` accepts (at most 249)
  int max_pending_buffers = 8;            // most packets in flight
  int max_pending_bytes = 512;            // bound on the frame bytes in flight
  int seq_num_history_length = 8;         // received sequence numbers remembered against duplicates
  int max_transmit_retries = 2;           // retransmissions after refusal or time-out
  double ack_timeout = 2.0;               // seconds to wait for an acknowledgement
  int sync_length = 245;                  // bytes in a synchronisation run this side sends
  int sync_threshold = 237;               // equal sync bytes in a row that count as a run
  double sync_req_expiration_time = 0.5;  // seconds before a sync request may be repeated

  // Raises ValueError "invalid TransmissionSerial parameters. please check them!".
  void validate() const;
};

// Outcome of a data frame as the peer reports it (or the timer decides).
enum class AckKind : std::uint8_t { ack, nack, ol, timeout };

// Encodes a data frame (head 0x5A unless given) around `payload` (at most 249 bytes).
Bytes encode_data_frame(std::uint8_t seq, ByteView payload, std::uint8_t head = TransmissionSettings::TMS_HEAD_DATA);
// Encodes the 4-byte acknowledgement frame of `kind` (TMS_ACK, TMS_NACK, TMS_NACK_OL).
std::array<std::uint8_t, 4> encode_ack_frame(std::uint8_t kind, std::uint8_t seq);

// The receiving half of the protocol as a pure, incremental decoder: it looks
// at the bytes held at the front of the input, decides on them, and reports
// what it decided through `Sink`. No I/O, no threads, no clock of its own.
class FrameReceiver {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // Queue an acknowledgement frame (kind byte, sequence number) to the peer.
    virtual void send_ack(std::uint8_t kind, std::uint8_t seq) = 0;
    // Queue a synchronisation run of `value` bytes (0xFF request / 0x00 answer).
    virtual void send_sync(std::uint8_t value) = 0;
    // The peer answered our data frame `seq`.
    virtual void on_ack(std::uint8_t seq, AckKind kind) = 0;
    // A new packet (non-empty payload, not a duplicate) arrived.
    virtual void on_packet(Bytes payload) = 0;
  };

  // What the caller does next: drop `discard` bytes from the front, or (when
  // `discard` is 0) wait until at least `need` bytes are held.
  struct Step {
    std::size_t discard = 0;
    std::size_t need = 0;
  };

  FrameReceiver(const TransmissionSettings& settings, Sink& sink);

  // One decision on the bytes held at the front of the input. `now_s` is the
  // monotonic time in seconds (used only for the sync-request expiry).
  Step step(ByteView held, double now_s);

 private:
  const TransmissionSettings settings_;
  Sink& sink_;
  log::Logger logger_;
  // The last packets taken: number and payload CRC.
  struct Received {
    std::uint8_t seq;
    std::uint16_t check;
  };
  std::deque<Received> history_;
  std::uint8_t sync_symbol_ = TransmissionSettings::TMS_SYNC_ANS_VALUE;
  std::size_t sync_count_ = 0;
  bool framing_error_ = false;
  std::optional<double> sync_request_s_;
};

class TransmissionSerial : public Transmission {
 public:
  using Settings = TransmissionSettings;

  static constexpr int TX_PRIORITY_DATA = 0;
  static constexpr int TX_PRIORITY_PAUSE = 1;
  static constexpr int TX_PRIORITY_ACK = 2;
  static constexpr int TX_PRIORITY_SYNC = 3;
  static constexpr int TX_PRIORITY_CB = 10;
  static constexpr int TX_PRIORITY_KILL = -20;

  // Null settings mean the defaults. Raises ValueError for invalid settings.
  // Starts nothing.
  explicit TransmissionSerial(std::shared_ptr<ByteStream> stream, std::optional<Settings> settings = std::nullopt);
  // Closes and waits for the three threads.
  ~TransmissionSerial() override;
  TransmissionSerial(const TransmissionSerial&) = delete;
  TransmissionSerial& operator=(const TransmissionSerial&) = delete;

  // Starts the byte stream (its error propagates before any thread starts),
  // then the transmitter, receiver and timer threads, then pushes
  // `seq_num_history_length` empty packets (sequence numbers 0 to 7 by
  // default), so the peer's duplicate history holds no stale numbers.
  // Call once, before `event_source()` is read. Returns nothing: the caller
  // already holds the object. Raises RuntimeError on a second call and
  // IOError after `close`.
  void start() override;
  // Shuts down: every packet not yet acknowledged comes back as
  // "error:close", then the event sequence ends. Any thread, never blocks.
  void close() override;
  // Events: (packet, "incoming") and the error events; empty packets never.
  EventSequence event_source() override;
  // Raises ValueError "maximum payload size exceeded!" for a packet longer
  // than `max_payload`; otherwise hands it to the transmitter and returns.
  // After the event sequence has ended the packet is dropped (logged only).
  void push(Bytes packet) override;
  // `push` that tells whether the packet was taken: true means it will be
  // delivered or come back as an error event; false means the transmission
  // had already ended and the packet was dropped. Same errors as `push`.
  bool try_push(Bytes packet);

  const Settings& settings() const { return settings_; }

 private:
  struct TxEntry {
    Bytes bytes;
    std::function<void(bool dying)> callback;
    bool kill = false;
  };
  enum class TxState { tx, done, handled };
  struct Record {
    Bytes packet;
    Bytes buf;
    std::optional<AckKind> ack;
    TxState txstate = TxState::tx;
    int tries = 0;
    std::optional<std::uint64_t> toseq;
    std::uint64_t start_index = 0;  // how many packets had been started, this one included
    std::uint64_t last_send = 0;    // packets started when its latest copy was queued
  };
  // A settled packet (acknowledged or reported failed) that was sent again
  // after newer packets started: a copy of it may reach the peer after theirs
  // and take a place in the peer's duplicate history behind them (see `fits`).
  struct LateCopy {
    std::uint64_t start_index;
    std::uint64_t last_send;
  };
  // A sequence number the peer may still remember (see `advance_seq`).
  struct RecentSeq {
    std::uint8_t seq;
    std::uint64_t started_before;  // packets started when it finished
    std::size_t newer_acks;        // acknowledged packets started after that
  };
  class ReceiverSink;

  void queue_entry(int priority, TxEntry entry);
  void shutdown();
  void emit(Bytes packet, std::string_view meta);

  // Transmitter thread.
  void run_transmitter();
  bool flush(Bytes& buffer, std::vector<std::function<void(bool)>>& callbacks, bool dying);
  bool fits(std::size_t packet_length);
  void start_packet(Bytes packet);
  void remove(std::uint8_t seq);
  void finish(std::uint8_t seq, bool acknowledged);
  void advance_seq();
  void new_packet_step(Bytes packet, bool dying);
  void frame_written_step(std::uint8_t seq, bool dying);
  void timeout_step(std::uint8_t seq, std::uint64_t tag, bool dying);
  void ack_step(std::uint8_t seq, AckKind kind, bool dying);
  void handle_outcome(std::uint8_t seq, bool dying);
  void retransmit(std::uint8_t seq);
  void start_queued(bool dying);

  // Receiver thread.
  void run_receiver(EventSequence sequence);

  const Settings settings_;
  std::shared_ptr<ByteStream> stream_;
  log::Logger logger_;
  PriorityQueue<TxEntry> tx_queue_;
  std::shared_ptr<EventQueue> incoming_ = std::make_shared<EventQueue>();
  TimeoutManager timer_;
  OneShotSemaphore shutdown_once_;
  bool started_ = false;
  std::atomic<bool> transmitter_running_{false};
  // Orders pushes against the transmitter's final look at its queue, so a
  // push either reaches the draining transmitter or finds it ended.
  std::mutex end_mutex_;
  bool transmitter_ended_ = false;
  std::thread transmitter_;
  std::thread receiver_;

  // Sender state: transmitter thread only.
  std::array<std::optional<Record>, 256> pending_;
  std::size_t pending_count_ = 0;
  std::size_t pending_bytes_ = 0;
  std::deque<Bytes> queued_;
  std::uint8_t next_seq_ = 0;
  std::uint64_t started_count_ = 0;
  std::vector<LateCopy> late_copies_;
  std::array<bool, 256> recent_{};
  std::deque<RecentSeq> recent_list_;
  std::uint64_t tag_counter_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t overloads_ = 0;
  std::uint64_t frames_at_line_ = 0;
  std::uint64_t overloads_at_line_ = 0;
  double line_time_s_ = 0.0;
};

}  // namespace quarnel_firmware_api
