/*
 * Implements the framed, acknowledged link: the frame encoders, the incremental receive decoder
 * and the sender side of TransmissionSerial. The receiver thread hands the bytes held by a
 * ByteStreamAccumulator to FrameReceiver::step. Its sink queues acks and sync runs as byte
 * entries, queues the peer's answers to our frames as callbacks, and pushes new packets straight
 * onto the incoming queue. The transmitter thread pops the priority queue, gathers frame bytes and
 * callbacks, writes the bytes and only then runs the callbacks; pushes and timer expiries reach it
 * the same way, so all sender state changes on that one thread. On shutdown a kill entry makes
 * every later callback report its packet as error:close before the event sequence ends.
 */
#include "firmware_api/link/transmission.hpp"

#include <algorithm>
#include <chrono>

#include "firmware_api/link/crc.hpp"
#include "firmware_api/link/serial.hpp"

namespace quarnel_firmware_api {

namespace {

using S = TransmissionSettings;

// Head, length, sequence number, header check and the two CRC-16 bytes; with the 249-byte payload
// limit the length byte reaches at most 255.
constexpr std::size_t FRAME_OVERHEAD = 6;
// Frame bytes are gathered until at least this many are waiting, or until the queue runs empty,
// before one write.
constexpr std::size_t WRITE_COALESCE_BYTES = 256;
constexpr double OVERLOAD_LINE_INTERVAL_S = 30.0;
constexpr double OVERLOAD_PAUSE_S = 0.1;
// Each pause entry sleeps at most 10 ms and never past the deadline, so the five entries queued
// after one overload answer sleep at most 50 ms in total.
constexpr double OVERLOAD_PAUSE_STEP_S = 0.01;
constexpr int OVERLOAD_PAUSES = 5;

bool is_head(std::uint8_t b) { return b == S::TMS_HEAD_DATA || b == S::TMS_HEAD_DATA_NOACK || b == S::TMS_HEAD_ACK; }
bool is_sync(std::uint8_t b) { return b == S::TMS_SYNC_RQ_VALUE || b == S::TMS_SYNC_ANS_VALUE; }

std::string_view error_meta(AckKind kind) {
  switch (kind) {
    case AckKind::nack:
      return Transmission::META_ERROR_NACK;
    case AckKind::timeout:
      return Transmission::META_ERROR_TO;
    default:
      return Transmission::META_ERROR_CLOSE;
  }
}

}  // namespace

// With the defaults, frame_max is 236: sync_threshold 237 exceeds it and sync_length 245 reaches
// the threshold, so a counted sync run is longer than any frame.
void TransmissionSettings::validate() const {
  const int frame_max = max_payload + static_cast<int>(FRAME_OVERHEAD);
  bool bad = max_payload > 249 || max_pending_bytes < frame_max || seq_num_history_length < max_pending_buffers ||
             sync_length <= frame_max || sync_length < sync_threshold || sync_threshold <= frame_max;
  // Values the rules above let through but that could never work: a window of
  // no packets, or more packets in flight than there are sequence numbers
  // (the search for a free number would never end).
  bad = bad || max_payload < 0 || max_pending_buffers < 1 || max_pending_buffers > 255 || max_transmit_retries < 0 ||
        !(ack_timeout >= 0.0) || !(sync_req_expiration_time >= 0.0);
  if (bad) throw ValueError("invalid TransmissionSerial parameters. please check them!");
}

// Example: a 3-byte payload gives length byte 9 and a 9-byte frame. The header check covers only
// head, length and number; the CRC-16 covers only the payload.
Bytes encode_data_frame(std::uint8_t seq, ByteView payload, std::uint8_t head) {
  Bytes frame;
  frame.reserve(payload.size() + FRAME_OVERHEAD);
  frame.push_back(head);
  frame.push_back(static_cast<std::uint8_t>(payload.size() + FRAME_OVERHEAD));
  frame.push_back(seq);
  frame.push_back(crc7_check(ByteView(frame.data(), 3)));
  frame.insert(frame.end(), payload.begin(), payload.end());
  append_u16le(frame, crc16(payload));
  return frame;
}

std::array<std::uint8_t, 4> encode_ack_frame(std::uint8_t kind, std::uint8_t seq) {
  std::array<std::uint8_t, 4> frame{S::TMS_HEAD_ACK, kind, seq, 0};
  frame[3] = crc7_check(ByteView(frame.data(), 3));
  return frame;
}

// ---------------------------------------------------------------------------
// Receiver

FrameReceiver::FrameReceiver(const TransmissionSettings& settings, Sink& sink)
    : settings_(settings), sink_(sink), logger_(log::get("quarnel.device.transmission")) {}

// Consumes at most one item (frame, sync run or garbage) per call, so the caller loops and calls
// again after each discard or wait.
FrameReceiver::Step FrameReceiver::step(ByteView held, double now_s) {
  // A decode error from an earlier call sends a sync request, at most one per
  // sync_req_expiration_time. Example with 0.5 s: an error at 1.0 s sends, another at 1.3 s does
  // not, one at 1.6 s sends again. An answer clears the timestamp, so the next error sends at
  // once.
  if (framing_error_) {
    if (sync_request_s_ && now_s - *sync_request_s_ > settings_.sync_req_expiration_time) sync_request_s_.reset();
    if (!sync_request_s_) {
      sink_.send_sync(S::TMS_SYNC_RQ_VALUE);
      sync_request_s_ = now_s;
      logger_->info("sent resync rq");
    }
    framing_error_ = false;
  }
  // Four bytes hold a whole ack frame or a data header, the least that any decision needs.
  if (held.size() < 4) return Step{0, 4};
  const std::uint8_t h = held[0];

  if (!is_head(h)) {
    if (is_sync(h)) {
      // A change of symbol starts the count afresh; any frame or garbage byte also clears it, so
      // only uninterrupted runs count.
      if (h != sync_symbol_) {
        sync_symbol_ = h;
        sync_count_ = 0;
      }
      // The run is counted over the held bytes only; a run split across chunks adds up in
      // sync_count_ over several calls.
      std::size_t run = 1;
      while (run < held.size() && held[run] == h) ++run;
      sync_count_ += run;
      if (sync_count_ >= static_cast<std::size_t>(settings_.sync_threshold)) {
        if (h == S::TMS_SYNC_RQ_VALUE) {
          logger_->info("received resync req");
          // While our own request is outstanding, a peer's request is only logged, not answered.
          if (!sync_request_s_) {
            sink_.send_sync(S::TMS_SYNC_ANS_VALUE);
            logger_->info("sent resync ans");
          }
        } else {
          logger_->info("received resync ans");
          sync_request_s_.reset();
        }
        // The count restarts once a run is recognised, so a run twice the threshold long counts
        // twice.
        sync_count_ = 0;
      }
      return Step{run, 0};
    }
    sync_count_ = 0;
    // Garbage is skipped up to the next byte that could start a frame or a sync run.
    std::size_t skip = 1;
    while (skip < held.size() && !is_head(held[skip]) && !is_sync(held[skip])) ++skip;
    logger_->info("discarding {} bytes! [1]", skip);
    framing_error_ = true;
    return Step{skip, 0};
  }

  sync_count_ = 0;
  // Only one byte is dropped, since a real head may lie inside these four.
  if (held[3] != crc7_check(held.first(3))) {
    logger_->info("discarding {} bytes! [2]", 1);
    framing_error_ = true;
    return Step{1, 0};
  }

  if (h != S::TMS_HEAD_ACK) {
    const std::size_t length = held[1];
    const std::uint8_t seq = held[2];
    if (length < FRAME_OVERHEAD) {
      // Never more than is held: a length of 5 with only the header here.
      const std::size_t n = std::min(std::max<std::size_t>(length, 1), held.size());
      logger_->info("discarding {} bytes! [3]", n);
      framing_error_ = true;
      return Step{n, 0};
    }
    // Waits for the whole frame; the caller pulls chunks until length bytes are held.
    if (held.size() < length) return Step{0, length};
    auto payload = held.subspan(4, length - FRAME_OVERHEAD);
    const std::uint16_t check = read_u16le(held, length - 2);
    if (check == crc16(payload)) {
      // A duplicate is acknowledged again as well, so a copy whose acknowledgement was lost still
      // settles at the sender; 0x55 frames never get an answer.
      if (h == S::TMS_HEAD_DATA) sink_.send_ack(S::TMS_ACK, seq);
      // A duplicate is a retransmission: the same number with the same
      // bytes. A remembered number arriving with other bytes is a new packet
      // (a sequence number corrupted on the way can pass the header check):
      // dropping it would lose it without a word.
      const auto remembered = std::find_if(history_.begin(), history_.end(),
                                           [seq](const Received& r) { return r.seq == seq; });
      if (remembered == history_.end() || remembered->check != check) {
        if (remembered != history_.end()) history_.erase(remembered);
        // Trimming to one below the limit before the push keeps history_ at most
        // seq_num_history_length entries, dropping the oldest first.
        while (!history_.empty() && history_.size() >= static_cast<std::size_t>(settings_.seq_num_history_length)) {
          history_.pop_front();
        }
        history_.push_back(Received{seq, check});
        // Empty payloads take a place in the history but are never delivered; start uses them to
        // fill the peer's history.
        if (!payload.empty()) sink_.on_packet(Bytes(payload.begin(), payload.end()));
      }
    } else {
      // A payload CRC failure does not set a framing error: the header passed its check, so the
      // whole frame length is dropped.
      if (h == S::TMS_HEAD_DATA) sink_.send_ack(S::TMS_NACK, seq);
      logger_->warn("data CRC fail ({})", seq);
    }
    return Step{length, 0};
  }

  AckKind kind;
  switch (held[1]) {
    case S::TMS_ACK:
      kind = AckKind::ack;
      break;
    case S::TMS_NACK:
      kind = AckKind::nack;
      break;
    case S::TMS_NACK_OL:
      kind = AckKind::ol;
      break;
    // An unknown kind byte is dropped with the frame and triggers a resync request.
    default:
      logger_->info("discarding {} bytes! [4]", 4);
      framing_error_ = true;
      return Step{4, 0};
  }
  // Whether the number matches a frame in flight is checked later, on the transmitter thread.
  sink_.on_ack(held[2], kind);
  return Step{4, 0};
}

// ---------------------------------------------------------------------------
// Transmission

class TransmissionSerial::ReceiverSink : public FrameReceiver::Sink {
 public:
  // Runs on the receiver thread; anything touching sender state is handed to the transmitter as a
  // queued callback.
  explicit ReceiverSink(TransmissionSerial& t) : t_(t) {}
  void send_ack(std::uint8_t kind, std::uint8_t seq) override {
    auto frame = encode_ack_frame(kind, seq);
    t_.queue_entry(TX_PRIORITY_ACK, TxEntry{Bytes(frame.begin(), frame.end()), {}, false});
  }
  void send_sync(std::uint8_t value) override {
    t_.queue_entry(TX_PRIORITY_SYNC,
                   TxEntry{Bytes(static_cast<std::size_t>(t_.settings_.sync_length), value), {}, false});
  }
  void on_ack(std::uint8_t seq, AckKind kind) override {
    t_.queue_entry(TX_PRIORITY_CB, TxEntry{{}, [&t = t_, seq, kind](bool dying) { t.ack_step(seq, kind, dying); }});
  }
  // Packets bypass the transmitter and go straight to the consumer's queue.
  void on_packet(Bytes payload) override { t_.incoming_->push(Event{std::move(payload), std::string(META_INCOMING)}); }

 private:
  TransmissionSerial& t_;
};

namespace {
TransmissionSettings validated(std::optional<TransmissionSettings> settings) {
  TransmissionSettings s = settings.value_or(TransmissionSettings{});
  s.validate();
  return s;
}
}  // namespace

// Starting line_time_s_ here makes the first overload statistics interval begin at construction.
TransmissionSerial::TransmissionSerial(std::shared_ptr<ByteStream> stream, std::optional<Settings> settings)
    : settings_(validated(settings)),
      stream_(std::move(stream)),
      logger_(log::get("quarnel.device.transmission")),
      line_time_s_(monotonic_s()) {}

TransmissionSerial::~TransmissionSerial() {
  close();
  if (receiver_.joinable()) receiver_.join();
  if (transmitter_.joinable()) transmitter_.join();
  timer_.join();
}

// Negated so a higher priority gets a smaller key; as the kill key -20 is served first, callbacks
// (-10) come before sync runs (-3), acks (-2), pauses (-1) and data frames (0).
void TransmissionSerial::queue_entry(int priority, TxEntry entry) { tx_queue_.push(-priority, std::move(entry)); }

void TransmissionSerial::start() {
  if (started_) throw RuntimeError("transmission already started");
  if (shutdown_once_.acquired()) throw IOError("transmission closed");
  stream_->start();
  // Set only once the stream has started, so a failing stream start leaves no thread running and
  // no shutdown done.
  started_ = true;
  try {
    // Set before the thread exists, so a shutdown from here on leaves ending the event sequence to
    // the transmitter.
    transmitter_running_ = true;
    transmitter_ = std::thread([this] { run_transmitter(); });
    receiver_ =
        std::thread([this, sequence = stream_->event_source()]() mutable { run_receiver(std::move(sequence)); });
    timer_.start();
    // These take the sequence numbers 0 upwards and are acknowledged like any packet; the peer
    // records them without delivering them.
    for (int i = 0; i < settings_.seq_num_history_length; ++i) push(Bytes{});
  } catch (...) {
    shutdown();
    throw;
  }
}

void TransmissionSerial::close() { shutdown(); }

void TransmissionSerial::shutdown() {
  // Only the first caller proceeds; later calls return at once.
  if (!shutdown_once_.acquire()) return;
  timer_.shutdown();
  // The pill's key is the kill priority itself, not negated: it is served first.
  tx_queue_.push(TX_PRIORITY_KILL, TxEntry{{}, {}, true});
  try {
    stream_->close();
  } catch (...) {
    log::log_error(logger_, spdlog::level::warn, "error while closing the byte stream", std::current_exception(),
                   log::is_debug());
  }
  // Without a transmitter nobody would end the event sequence.
  if (!transmitter_running_.load()) incoming_->push(std::nullopt);
}

EventSequence TransmissionSerial::event_source() {
  return EventSequence([queue = incoming_]() -> std::optional<Event> {
    for (;;) {
      auto item = queue->pop();
      if (!item) {
        queue->push(std::nullopt);  // a later read ends as well
        return std::nullopt;
      }
      // Empty packets come back only from the startup fill (for example as error:close) and are
      // not shown to the consumer.
      if (!item->data.empty()) return item;
    }
  });
}

void TransmissionSerial::push(Bytes packet) { try_push(std::move(packet)); }

bool TransmissionSerial::try_push(Bytes packet) {
  if (packet.size() > static_cast<std::size_t>(settings_.max_payload)) {
    throw ValueError("maximum payload size exceeded!");
  }
  // The transmitter sets transmitter_ended_ under the same lock after its last empty pop, so an
  // entry queued here is always seen by that pop.
  std::lock_guard lock(end_mutex_);
  if (transmitter_ended_) {
    logger_->debug("packet pushed after the transmission ended, dropped");
    return false;
  }
  queue_entry(TX_PRIORITY_CB,
              TxEntry{{}, [this, p = std::move(packet)](bool dying) mutable { new_packet_step(std::move(p), dying); }});
  return true;
}

void TransmissionSerial::emit(Bytes packet, std::string_view meta) {
  incoming_->push(Event{std::move(packet), std::string(meta)});
}

// ---------------------------------------------------------------------------
// Transmitter thread

void TransmissionSerial::run_transmitter() {
  Bytes buffer;
  buffer.reserve(WRITE_COALESCE_BYTES + 512);
  std::vector<std::function<void(bool)>> callbacks;
  bool dying = false;
  for (;;) {
    auto entry = tx_queue_.try_pop();
    if (!entry) {
      // An empty queue flushes what has been gathered; only a dying transmitter looks once more,
      // under the lock, before ending.
      dying = flush(buffer, callbacks, dying);
      if (dying) {
        std::lock_guard lock(end_mutex_);
        entry = tx_queue_.try_pop();
        if (!entry) {
          transmitter_ended_ = true;
          break;
        }
      } else {
        entry = tx_queue_.pop();
      }
    }
    if (entry->kill) {
      dying = true;
      continue;
    }
    // Once dying, frame bytes are no longer written, but their callbacks still run with dying
    // true, so each packet step reports its packet as error:close.
    if (!entry->bytes.empty() && !dying) {
      ++frames_;
      buffer.insert(buffer.end(), entry->bytes.begin(), entry->bytes.end());
    }
    if (entry->callback) callbacks.push_back(std::move(entry->callback));
    // Callbacks run only after the bytes queued before them are written, so frame_written_step
    // follows the real write.
    if (buffer.size() >= WRITE_COALESCE_BYTES) dying = flush(buffer, callbacks, dying);
  }

  if (overloads_ > 0) {
    logger_->info("While transmitting packets {:.1f} % overloaded the device ({} / {})",
                  100.0 * static_cast<double>(overloads_) / static_cast<double>(std::max<std::uint64_t>(frames_, 1)),
                  overloads_, frames_);
  }
  // Records and waiting packets still held are returned before the end marker, so the consumer
  // sees them before the sequence ends.
  for (auto& record : pending_) {
    if (record) emit(std::move(record->packet), META_ERROR_CLOSE);
    record.reset();
  }
  pending_count_ = 0;
  pending_bytes_ = 0;
  for (auto& packet : queued_) emit(std::move(packet), META_ERROR_CLOSE);
  queued_.clear();
  incoming_->push(std::nullopt);
  logger_->debug("transmitter shutting down!");
}

bool TransmissionSerial::flush(Bytes& buffer, std::vector<std::function<void(bool)>>& callbacks, bool dying) {
  if (!buffer.empty()) {
    try {
      std::size_t offset = 0;
      while (offset < buffer.size()) {
        std::size_t n = stream_->write(ByteView(buffer).subspan(offset));
        // The stream returns 0 while its FIFO is full; the loop retries every 5 ms until the whole
        // buffer is taken.
        if (n == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Bounded by what is left, so an over-reporting stream cannot push offset past the end.
        offset += std::min(n, buffer.size() - offset);
      }
    } catch (...) {
      logger_->debug("byte stream write failed, shutting down");
      shutdown();
      // A failed write shuts the link down and makes this flush's callbacks report their packets
      // as errors.
      dying = true;
    }
  }
  buffer.clear();
  for (auto& callback : callbacks) {
    try {
      callback(dying);
    } catch (...) {
      log::log_error(logger_, spdlog::level::warn, "Exception in packet callback", std::current_exception(),
                     log::is_debug());
    }
  }
  callbacks.clear();
  return dying;
}

bool TransmissionSerial::fits(std::size_t packet_length) {
  // pending_bytes_ counts frame bytes. Example with the defaults: 480 in flight plus a 30-byte
  // packet gives 480 + 36 = 516 >= 512, so it waits; the total stays below max_pending_bytes.
  if (pending_bytes_ + packet_length + FRAME_OVERHEAD >= static_cast<std::size_t>(settings_.max_pending_bytes) ||
      pending_count_ >= static_cast<std::size_t>(settings_.max_pending_buffers))
    return false;
  // The peer drops a retransmitted packet as a duplicate only while its
  // number is among the last `seq_num_history_length` numbers it took. A
  // packet still waiting for its acknowledgement may have arrived with the
  // acknowledgement lost; so that its retransmission is still recognised,
  // fewer than `seq_num_history_length` packets may take a place in that
  // history after the oldest one in flight. Those are the packets started
  // after it, and older packets (settled since: acknowledged or reported
  // failed) whose latest copy was queued after it: the stream keeps the
  // order of the copies, and the peer may have taken only that late copy.
  if (pending_count_ == 0) {
    late_copies_.clear();
    return true;
  }
  std::uint64_t oldest = started_count_;
  for (const auto& record : pending_)
    if (record) oldest = std::min(oldest, record->start_index);
  // A copy queued before the oldest one in flight reaches the peer before
  // anything still unsettled: it no longer matters (and never will, as
  // packets in flight only get newer).
  std::erase_if(late_copies_, [oldest](const LateCopy& c) { return c.last_send < oldest; });
  // Counts the oldest in-flight packet, the ones started after it and the new one. Example with
  // history 8: oldest start_index 3 and started_count_ 9 give 7, which fits; with started_count_
  // 10 it gives 8, which does not.
  std::uint64_t taking = started_count_ + 1 - oldest;
  for (const auto& c : late_copies_)
    if (c.start_index < oldest) ++taking;  // the newer ones are among the packets started after it
  return taking < static_cast<std::uint64_t>(settings_.seq_num_history_length);
}

void TransmissionSerial::start_packet(Bytes packet) {
  const std::uint8_t seq = next_seq_;
  Record record;
  record.buf = encode_data_frame(seq, packet);
  record.packet = std::move(packet);
  pending_bytes_ += record.buf.size();
  // The record keeps buf for retransmission; the queue gets its own copy.
  Bytes frame = record.buf;
  pending_[seq] = std::move(record);
  ++pending_count_;
  queue_entry(TX_PRIORITY_DATA, TxEntry{std::move(frame), [this, seq](bool dying) { frame_written_step(seq, dying); }});
  // start_index and last_send are set after queuing, which is fine because the callback runs only
  // after a later flush on this same thread.
  pending_[seq]->start_index = ++started_count_;
  pending_[seq]->last_send = started_count_;
  advance_seq();
}

void TransmissionSerial::advance_seq() {
  // Skip numbers still in flight, and numbers that finished so recently that
  // the peer may still hold them in its duplicate history: a packet sent
  // under such a number would be acknowledged and dropped as a duplicate.
  // That happens when one packet is stuck in retransmission while the
  // numbers wrap around. If every free number is that recent (only on a
  // link that fails everything), the in-flight rule alone decides.
  std::uint8_t candidate = next_seq_;
  // Example: next_seq_ 7, with 8 in flight and 9 recent, picks 10.
  for (int i = 0; i < 256; ++i) {
    candidate = static_cast<std::uint8_t>(candidate + 1);
    if (!pending_[candidate] && !recent_[candidate]) {
      next_seq_ = candidate;
      return;
    }
  }
  // Ends because at most 255 packets are ever in flight (validate), so some number is free.
  do {
    next_seq_ = static_cast<std::uint8_t>(next_seq_ + 1);
  } while (pending_[next_seq_]);
}

void TransmissionSerial::finish(std::uint8_t seq, bool acknowledged) {
  const auto& record = *pending_[seq];
  if (acknowledged) {
    // The peer has taken a packet started after these numbers finished, so
    // it received a newer number than any of theirs.
    for (auto& entry : recent_list_) {
      // recent_list_ is in finishing order, so the front gets at least as many newer acks as any
      // entry behind it; freeing only from the front stays consistent. Example with history 8: a
      // number that finished when 20 packets had started is freed after 8 acknowledgements of
      // packets with start_index above 20.
      if (entry.started_before < record.start_index) ++entry.newer_acks;
    }
    while (!recent_list_.empty() &&
           recent_list_.front().newer_acks >= static_cast<std::size_t>(settings_.seq_num_history_length)) {
      recent_[recent_list_.front().seq] = false;
      recent_list_.pop_front();
    }
  }
  // A copy sent after newer packets started may reach the peer behind them; fits counts it against
  // the history.
  if (record.last_send > record.start_index) late_copies_.push_back(LateCopy{record.start_index, record.last_send});
  if (!recent_[seq]) {
    recent_[seq] = true;
    recent_list_.push_back(RecentSeq{seq, started_count_, 0});
  }
  // This clears the record that record refers to; callers move the packet out beforehand.
  remove(seq);
}

void TransmissionSerial::remove(std::uint8_t seq) {
  pending_bytes_ -= pending_[seq]->buf.size();
  --pending_count_;
  pending_[seq].reset();
}

void TransmissionSerial::new_packet_step(Bytes packet, bool dying) {
  if (dying) {
    emit(std::move(packet), META_ERROR_CLOSE);
  } else if (fits(packet.size())) {
    start_packet(std::move(packet));
  } else {
    queued_.push_back(std::move(packet));
  }
}

void TransmissionSerial::frame_written_step(std::uint8_t seq, bool dying) {
  auto& record = pending_[seq];
  // The packet was already settled by an earlier copy or by shutdown.
  if (!record) return;
  if (dying) {
    Bytes packet = std::move(record->packet);
    remove(seq);
    emit(std::move(packet), META_ERROR_CLOSE);
    return;
  }
  record->txstate = TxState::done;
  // The answer arrived before this write's callback ran; it is handled now.
  if (record->ack) {
    handle_outcome(seq, dying);
    return;
  }
  // Each written copy arms its own tagged timer, so a timer left from an earlier copy no longer
  // matches.
  const std::uint64_t tag = ++tag_counter_;
  record->toseq = tag;
  timer_.add(settings_.ack_timeout, [this, seq, tag] {
    queue_entry(TX_PRIORITY_CB, TxEntry{{}, [this, seq, tag](bool d) { timeout_step(seq, tag, d); }});
  });
}

void TransmissionSerial::timeout_step(std::uint8_t seq, std::uint64_t tag, bool dying) {
  auto& record = pending_[seq];
  if (!record) return;
  if (dying) {
    Bytes packet = std::move(record->packet);
    remove(seq);
    emit(std::move(packet), META_ERROR_CLOSE);
    return;
  }
  // Stale tags and outcomes already being handled are ignored.
  if (!record->toseq || *record->toseq != tag || record->txstate == TxState::handled) return;
  record->ack = AckKind::timeout;
  logger_->warn("timeout for packet ({})!", seq);
  if (record->txstate == TxState::done) handle_outcome(seq, dying);
}

void TransmissionSerial::ack_step(std::uint8_t seq, AckKind kind, bool dying) {
  auto& record = pending_[seq];
  if (!record) {
    logger_->info("received unmatched ACK! ({})", seq);
    return;
  }
  // A retransmitted copy stays handled until its write callback marks it done, so answers and
  // timeouts arriving in between are dropped.
  if (record->txstate == TxState::handled) return;
  record->ack = kind;
  if (record->txstate == TxState::done) handle_outcome(seq, dying);
}

void TransmissionSerial::handle_outcome(std::uint8_t seq, bool dying) {
  auto& record = pending_[seq];
  // Bumping the tag disarms the timer of the copy just answered.
  record->toseq = ++tag_counter_;
  record->txstate = TxState::handled;
  bool retransmitted = false;
  switch (*record->ack) {
    case AckKind::ack:
      finish(seq, true);
      break;
    case AckKind::nack:
    case AckKind::timeout:
      // tries counts retransmissions: with max_transmit_retries 2 a packet is sent at most three
      // times before its error is reported.
      if (record->tries >= settings_.max_transmit_retries || dying) {
        auto meta = error_meta(*record->ack);
        Bytes packet = std::move(record->packet);
        finish(seq, false);
        emit(std::move(packet), meta);
      } else {
        ++record->tries;
        retransmit(seq);
        retransmitted = true;
      }
      break;
    // Overload answers do not count as tries; the frame is resent each time.
    case AckKind::ol: {
      ++overloads_;
      const double now = monotonic_s();
      if (now - line_time_s_ > OVERLOAD_LINE_INTERVAL_S) {
        const auto frames = frames_ - frames_at_line_;
        const auto overloads = overloads_ - overloads_at_line_;
        logger_->info("device is overloaded for {:.1f} % ({} / {}) of transmitted packets in the last {:.1f} s",
                      100.0 * static_cast<double>(overloads) / static_cast<double>(std::max<std::uint64_t>(frames, 1)),
                      overloads, frames, now - line_time_s_);
        frames_at_line_ = frames_;
        overloads_at_line_ = overloads_;
        line_time_s_ = now;
      }
      if (dying) {
        Bytes packet = std::move(record->packet);
        remove(seq);
        emit(std::move(packet), META_ERROR_CLOSE);
      } else {
        retransmit(seq);
        retransmitted = true;
        const double deadline = now + OVERLOAD_PAUSE_S;
        for (int i = 0; i < OVERLOAD_PAUSES; ++i) {
          // Pauses outrank data frames, so they hold back data frames queued for writing, the
          // retransmission included.
          queue_entry(TX_PRIORITY_PAUSE, TxEntry{{}, [deadline](bool) {
                                                   const double wait =
                                                       std::min(deadline - monotonic_s(), OVERLOAD_PAUSE_STEP_S);
                                                   if (wait > 0) {
                                                     std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                                                   }
                                                 }});
        }
      }
      break;
    }
  }
  // Only a settled packet frees room in the window, so only then are waiting packets started.
  if (!retransmitted) start_queued(dying);
}

void TransmissionSerial::retransmit(std::uint8_t seq) {
  auto& record = pending_[seq];
  record->ack.reset();
  // Marks the copy as queued after every packet started so far, which finish and fits use for the
  // late-copy rule.
  record->last_send = started_count_;
  queue_entry(TX_PRIORITY_DATA, TxEntry{record->buf, [this, seq](bool dying) { frame_written_step(seq, dying); }});
}

void TransmissionSerial::start_queued(bool dying) {
  if (dying) {
    for (auto& packet : queued_) emit(std::move(packet), META_ERROR_CLOSE);
    queued_.clear();
    return;
  }
  // Starts waiting packets in order and stops at the first one that does not fit.
  while (!queued_.empty() && fits(queued_.front().size())) {
    Bytes packet = std::move(queued_.front());
    queued_.pop_front();
    start_packet(std::move(packet));
  }
}

// ---------------------------------------------------------------------------
// Receiver thread

void TransmissionSerial::run_receiver(EventSequence sequence) {
  try {
    ReceiverSink sink(*this);
    FrameReceiver receiver(settings_, sink);
    ByteStreamAccumulator accumulator(std::move(sequence));
    for (;;) {
      // The view is taken fresh each round, since discard and wait invalidate the previous one.
      auto step = receiver.step(accumulator.view(0, accumulator.size()), monotonic_s());
      if (step.discard > 0) {
        accumulator.discard(step.discard);
      } else if (!accumulator.wait(step.need)) {
        break;
      }
    }
  } catch (...) {
    log::log_error(logger_, spdlog::level::err, "receiver failed", std::current_exception(), log::is_debug());
  }
  // Ending or failing on the read side shuts the whole link down.
  shutdown();
  logger_->debug("receiver shutting down!");
}

}  // namespace quarnel_firmware_api
