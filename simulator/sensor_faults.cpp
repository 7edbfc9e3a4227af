/*
 * Injects transport faults into a simulated sensor's link from one shared SensorFaults record. The
 * JSON helpers convert that record to and from its settings layout. FaultSwitch guards it with a
 * mutex, together with the generator that makes overload decisions. FaultyTransmission drops
 * requests for silent URIs on the way up, and on the way down queues answers for a delay thread
 * that sends them in push order. OverloadStream's Filter walks the host's frames byte by byte,
 * swallows some acknowledged data frames, and has their overload acknowledgements written back
 * under the same lock as normal output.
 */
#include "simulator/sensor_faults.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "firmware_api/link/crc.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/link/packet.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

namespace {

// Longer times would overflow the clocks they are added to.
constexpr double MAX_FAULT_SECONDS = 1e6;

// value.at throws when the key is missing, so callers check contains first. A non-number, NaN,
// infinity, negative value or anything above MAX_FAULT_SECONDS throws ValueError naming the key,
// so 0 and 1e6 pass but 1e6 + 1 does not.
double non_negative_seconds(const nlohmann::json& value, const char* key) {
  const auto& v = value.at(key);
  if (!v.is_number()) throw qfa::ValueError(std::string("invalid sensor fault field '") + key + "': expected seconds");
  const double s = v.get<double>();
  if (!std::isfinite(s) || s < 0.0 || s > MAX_FAULT_SECONDS)
    throw qfa::ValueError(std::string("invalid sensor fault field '") + key + "': expected seconds from 0 to " +
                          std::to_string(static_cast<long>(MAX_FAULT_SECONDS)));
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const SensorFaults& faults) {
  nlohmann::ordered_json out;
  out["answer_delay_s"] = faults.answer_delay.count();
  out["silent_uris"] = nlohmann::ordered_json::array();
  for (const auto& uri : faults.silent_uris) out["silent_uris"].push_back(uri);
  out["overload_probability"] = faults.overload_probability;
  // An absent limit becomes JSON null, which sensor_faults_from_json reads back as absent.
  out["link_loss_after_s"] =
      faults.link_loss_after ? nlohmann::ordered_json(faults.link_loss_after->count()) : nlohmann::ordered_json();
  out["link_loss_after_bytes"] =
      faults.link_loss_after_bytes ? nlohmann::ordered_json(*faults.link_loss_after_bytes) : nlohmann::ordered_json();
  out["seed"] = faults.seed;
  return out;
}

// Every key is checked against the known set before any field is read, so one misspelled key
// rejects the whole object. After that, each present field is validated in turn and the first bad
// one throws.
SensorFaults sensor_faults_from_json(const nlohmann::json& value) {
  if (!value.is_object()) throw qfa::ValueError("invalid sensor faults: expected an object");
  static const std::set<std::string> known = {"answer_delay_s",    "silent_uris",           "overload_probability",
                                              "link_loss_after_s", "link_loss_after_bytes", "seed"};
  for (const auto& [key, _] : value.items())
    if (!known.contains(key)) throw qfa::ValueError("invalid sensor faults: unknown field '" + key + "'");
  SensorFaults f;
  if (value.contains("answer_delay_s")) f.answer_delay = Seconds(non_negative_seconds(value, "answer_delay_s"));
  if (value.contains("silent_uris")) {
    const auto& uris = value.at("silent_uris");
    if (!uris.is_array()) throw qfa::ValueError("invalid sensor fault field 'silent_uris': expected a list of texts");
    for (const auto& uri : uris) {
      if (!uri.is_string()) throw qfa::ValueError("invalid sensor fault field 'silent_uris': expected a list of texts");
      f.silent_uris.insert(uri.get<std::string>());
    }
  }
  if (value.contains("overload_probability")) {
    const auto& p = value.at("overload_probability");
    // The range test is negated so that NaN fails too; 0 and 1 are both allowed.
    if (!p.is_number() || !(p.get<double>() >= 0.0 && p.get<double>() <= 1.0))
      throw qfa::ValueError("invalid sensor fault field 'overload_probability': expected a number from 0 to 1");
    f.overload_probability = p.get<double>();
  }
  if (value.contains("link_loss_after_s") && !value.at("link_loss_after_s").is_null())
    f.link_loss_after = Seconds(non_negative_seconds(value, "link_loss_after_s"));
  if (value.contains("link_loss_after_bytes") && !value.at("link_loss_after_bytes").is_null()) {
    const auto& n = value.at("link_loss_after_bytes");
    // The sign is checked through int64 before the size_t read, so -1 throws instead of wrapping
    // around.
    if (!n.is_number_integer() || n.get<std::int64_t>() < 0)
      throw qfa::ValueError("invalid sensor fault field 'link_loss_after_bytes': expected a byte count");
    f.link_loss_after_bytes = n.get<std::size_t>();
  }
  if (value.contains("seed")) {
    const auto& s = value.at("seed");
    // Accepts 0 to 4294967295; 4294967296 fails the upper test, and -1 fails the signed test
    // before the unsigned read.
    if (!s.is_number_integer() || s.get<std::int64_t>() < 0 || s.get<std::uint64_t>() > 0xFFFFFFFFu)
      throw qfa::ValueError("invalid sensor fault field 'seed': expected a 32-bit unsigned number");
    f.seed = s.get<std::uint32_t>();
  }
  return f;
}

FaultSwitch::FaultSwitch(SensorFaults faults) : faults_(std::move(faults)), rng_(faults_.seed) {}

void FaultSwitch::set(SensorFaults faults) {
  std::lock_guard lock(mutex_);
  // A set with an unchanged seed keeps the current stream of decisions going; only a different
  // seed restarts it.
  if (faults.seed != faults_.seed) rng_.seed(faults.seed);
  faults_ = std::move(faults);
}

SensorFaults FaultSwitch::get() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

Seconds FaultSwitch::answer_delay() const {
  std::lock_guard lock(mutex_);
  return faults_.answer_delay;
}

bool FaultSwitch::silent(const std::string& uri) const {
  std::lock_guard lock(mutex_);
  return faults_.silent_uris.contains(uri);
}

bool FaultSwitch::draw_overload() {
  std::lock_guard lock(mutex_);
  // A probability of zero returns without drawing, so the generator does not advance. With 0.25, a
  // draw of 0.1 refuses the frame and a draw of 0.3 lets it through.
  if (faults_.overload_probability <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < faults_.overload_probability;
}

// ---- FaultyTransmission ----------------------------------------------------------

FaultyTransmission::FaultyTransmission(std::shared_ptr<qfa::TransmissionSerial> inner,
                                       std::shared_ptr<FaultSwitch> faults, TransferObserver observer)
    : inner_(std::move(inner)),
      faults_(std::move(faults)),
      observer_(std::move(observer)),
      logger_(qfa::log::get("velmora.sim")) {}

// The URI is read before the packet is moved down. The observer hears of the packet only after it
// is pushed, and never for log packets or packets that fail to parse. Both push and the delay
// thread call this; the delay thread holds mutex_ while it does.
void FaultyTransmission::send(qfa::Bytes packet) {
  std::string uri;
  if (observer_ && !qfa::PacketLog::probe(packet)) {
    try {
      uri = qfa::PacketRawTransfer::parse(packet).uri();
    } catch (const qfa::Error&) {
      uri.clear();
    }
  }
  inner_->push(std::move(packet));
  if (!uri.empty()) observer_(uri, true);
}

// close sets closed_, which ends run_delays, so the join returns. joinable is false when start
// never created the thread.
FaultyTransmission::~FaultyTransmission() {
  close();
  if (delays_.joinable()) delays_.join();
}

void FaultyTransmission::start() {
  inner_->start();
  std::lock_guard lock(mutex_);
  // After close no thread is created, so closing before start leaves nothing to join.
  if (!closed_) delays_ = std::thread([this] { run_delays(); });
}

void FaultyTransmission::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Queued packets are discarded, and run_delays returns at its next check of closed_.
    delayed_.clear();
  }
  wake_.notify_all();
  inner_->close();
}

// The sequence captures shared copies, not this. A silent request is logged and skipped, and
// reading continues, so a dropped request yields no event at all. Non-incoming events and
// unparsable packets pass through unchanged.
qfa::EventSequence FaultyTransmission::event_source() {
  auto inner = std::make_shared<qfa::EventSequence>(inner_->event_source());
  return qfa::EventSequence([inner, faults = faults_, logger = logger_,
                             observer = observer_]() -> std::optional<qfa::Event> {
    for (;;) {
      auto event = inner->next();
      if (!event || event->meta != Transmission::META_INCOMING) return event;
      std::string uri;
      try {
        uri = qfa::PacketRawTransfer::parse(event->data).uri();
      } catch (const qfa::Error&) {
        return event;  // not a request: the server decides what to do with it
      }
      if (!faults->silent(uri)) {
        if (observer) observer(uri, false);
        return event;
      }
      logger->debug("silent sensor: request for {} dropped", uri);
    }
  });
}

void FaultyTransmission::push(qfa::Bytes packet) {
  if (packet.size() > static_cast<std::size_t>(inner_->settings().max_payload))
    throw qfa::ValueError("maximum payload size exceeded!");
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::clamp(faults_->answer_delay(), Seconds(0.0), Seconds(MAX_FAULT_SECONDS)));
  {
    std::lock_guard lock(mutex_);
    // A packet is queued when a delay is in force or older packets still wait, so a zero-delay
    // packet cannot overtake them. After close, packets go straight to send.
    if (!closed_ && (delay > Clock::duration::zero() || !delayed_.empty())) {
      // A packet never overtakes one pushed before it, even when the delay shrinks.
      auto due = Clock::now() + delay;
      // With a 2 s delay, a packet pushed at t=0 is due at 2. If the delay drops to 0.5 s and
      // another packet is pushed at t=1, its due time of 1.5 is raised to 2.
      if (!delayed_.empty()) due = std::max(due, delayed_.back().due);
      delayed_.push_back({due, std::move(packet)});
      wake_.notify_all();
      return;
    }
  }
  send(std::move(packet));
}

// Waits while the queue is empty, or until the front's due time, and re-checks after every wake.
// Because due times never decrease, the front is always the next packet to send.
void FaultyTransmission::run_delays() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return;
    if (delayed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    if (Clock::now() < delayed_.front().due) {
      wake_.wait_until(lock, delayed_.front().due);
      continue;
    }
    auto packet = std::move(delayed_.front().packet);
    // Handed down under the lock, so a direct push cannot slip in between.
    try {
      send(std::move(packet));
    } catch (const std::exception& e) {
      logger_->warn("delayed sensor packet not sent: {}", e.what());
    }
    // Removal happens even when send throws, so one failed packet does not block the ones behind
    // it.
    delayed_.pop_front();
  }
}

// ---- OverloadStream --------------------------------------------------------------

// Follows the host's frames across chunks. Bytes of frames it lets through
// (data frames of either head, acknowledgements) are passed on unread, so
// payload bytes are never taken for a frame head.
class OverloadStream::Filter {
 public:
  using S = qfa::TransmissionSettings;
  static constexpr std::size_t HEADER = 4;
  static constexpr std::size_t FRAME_OVERHEAD = 6;  // header and CRC

  explicit Filter(FaultSwitch& faults) : faults_(faults) {}

  // The bytes to hand on; the sequence numbers of refused frames go to `refused`.
  qfa::Bytes feed(qfa::ByteView chunk, std::vector<std::uint8_t>& refused) {
    qfa::Bytes out;
    out.reserve(chunk.size());
    for (auto b : chunk) take(b, out, refused);
    return out;
  }

 private:
  // Consumes one byte in priority order: bytes still to drop, bytes still to pass, a header being
  // collected, and finally a fresh byte that may open a frame.
  void take(std::uint8_t b, qfa::Bytes& out, std::vector<std::uint8_t>& refused) {
    if (drop_ > 0) {
      --drop_;
      return;
    }
    if (pass_ > 0) {
      --pass_;
      out.push_back(b);
      return;
    }
    if (!held_.empty()) {
      held_.push_back(b);
      if (held_.size() < HEADER) return;
      decide(out, refused);
      return;
    }
    if (b == S::TMS_HEAD_DATA || b == S::TMS_HEAD_DATA_NOACK) {
      held_.push_back(b);
      return;
    }
    out.push_back(b);
    // An acknowledgement head is followed by three more bytes, which are passed on unread.
    if (b == S::TMS_HEAD_ACK) pass_ = HEADER - 1;
  }

  // held_ is head, length (covering the whole frame), sequence number, and CRC-7 of the first
  // three bytes. A bad header sends out only the head byte and re-feeds the other three, so a real
  // head among them starts a new header.
  void decide(qfa::Bytes& out, std::vector<std::uint8_t>& refused) {
    const std::size_t length = held_[1];
    const bool header_ok = length >= FRAME_OVERHEAD && qfa::crc7_check(qfa::ByteView(held_.data(), 3)) == held_[3];
    if (!header_ok) {
      // Not a frame: the head byte goes on, the rest is looked at again.
      qfa::Bytes rest(held_.begin() + 1, held_.end());
      out.push_back(held_[0]);
      held_.clear();
      for (auto r : rest) take(r, out, refused);
      return;
    }
    // Only acknowledged frames can be refused: the host expects no answer to the others.
    if (held_[0] == S::TMS_HEAD_DATA && faults_.draw_overload()) {
      refused.push_back(held_[2]);
      // A frame of length 10 leaves 6 bytes after its header; they are dropped here or passed in
      // the other branch.
      drop_ = length - HEADER;
    } else {
      out.insert(out.end(), held_.begin(), held_.end());
      pass_ = length - HEADER;
    }
    held_.clear();
  }

  FaultSwitch& faults_;
  qfa::Bytes held_;
  std::size_t pass_ = 0;
  std::size_t drop_ = 0;
};

OverloadStream::OverloadStream(std::shared_ptr<qfa::ByteStream> inner, std::shared_ptr<FaultSwitch> faults)
    : inner_(std::move(inner)), faults_(std::move(faults)) {}

void OverloadStream::start() { inner_->start(); }

void OverloadStream::close() {
  if (close_once_.acquire()) inner_->close();
}

// Each call gets a fresh Filter. The lambda captures this for refused_ and write_all, so the
// stream must outlive the sequence.
qfa::EventSequence OverloadStream::event_source() {
  auto inner = std::make_shared<qfa::EventSequence>(inner_->event_source());
  auto filter = std::make_shared<Filter>(*faults_);
  return qfa::EventSequence([this, inner, filter]() -> std::optional<qfa::Event> {
    std::vector<std::uint8_t> refused;
    for (;;) {
      auto event = inner->next();
      if (!event) return std::nullopt;
      auto bytes = filter->feed(event->data, refused);
      // Each refused frame is answered with an overload acknowledgement carrying its sequence
      // number. A failed write is only logged.
      for (auto seq : refused) {
        ++refused_;
        const auto ack = qfa::encode_ack_frame(qfa::TransmissionSettings::TMS_NACK_OL, seq);
        try {
          write_all(qfa::ByteView(ack.data(), ack.size()));
        } catch (const std::exception& e) {
          qfa::log::get("velmora.sim")->debug("overload answer not sent: {}", e.what());
        }
      }
      refused.clear();
      // A chunk that was entirely dropped returns nothing, so the next chunk is read instead of
      // emitting an empty event.
      if (!bytes.empty()) return qfa::Event{std::move(bytes), std::nullopt};
    }
  });
}

std::size_t OverloadStream::write(qfa::ByteView buffer) {
  write_all(buffer);
  return buffer.size();
}

// write_mutex_ is held for the whole buffer, so injected acknowledgements never split one of the
// transmission's writes. The loop stops once close has acquired close_once_.
void OverloadStream::write_all(qfa::ByteView buffer) {
  std::lock_guard lock(write_mutex_);
  std::size_t offset = 0;
  while (offset < buffer.size() && !close_once_.acquired()) {
    // A full link buffer: the inner stream has already waited for room
    // before it returned 0, so try again at once.
    offset += inner_->write(buffer.subspan(offset));
  }
}

}  // namespace velmora::sim
