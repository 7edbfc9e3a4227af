/*
 * Both ends of a loopback pair hold one Shared block: its mutex guards the flags, and each end
 * reads its own queue. A push lands in the other end's queue, or comes back to the pusher's own
 * queue as an error. The log recorder's sink is attached to the shared log sinks for exactly the
 * recorder's lifetime.
 */
#include "tests/support/rest_fixtures.hpp"

#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/link/memory_stream.hpp"

namespace velmora::test {

// State common to both ends, indexed by side (0 or 1); queues[i] is the sequence that end i reads.
struct LoopbackTransmission::Shared {
  std::mutex mutex;
  bool closed = false;
  bool started[2] = {false, false};
  std::optional<std::string> fail_meta[2];
  std::size_t max_payload = 230;
  std::shared_ptr<qfa::EventQueue> queues[2] = {std::make_shared<qfa::EventQueue>(),
                                                std::make_shared<qfa::EventQueue>()};
};

// Side 0 pushes into queue 1 and side 1 into queue 0.
std::pair<std::shared_ptr<LoopbackTransmission>, std::shared_ptr<LoopbackTransmission>> LoopbackTransmission::create(
    std::size_t max_payload) {
  auto shared = std::make_shared<Shared>();
  shared->max_payload = max_payload;
  return {std::make_shared<LoopbackTransmission>(shared, 0), std::make_shared<LoopbackTransmission>(shared, 1)};
}

LoopbackTransmission::~LoopbackTransmission() = default;

void LoopbackTransmission::start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) throw qfa::IOError("link is closed");
  shared_->started[side_] = true;
}

bool LoopbackTransmission::started() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->started[side_];
}

void LoopbackTransmission::close() {
  std::lock_guard lock(shared_->mutex);
  // A second close pushes no second end marker; the nullopt in each queue ends both event
  // sequences.
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->queues[0]->push(std::nullopt);
  shared_->queues[1]->push(std::nullopt);
}

void LoopbackTransmission::push(qfa::Bytes packet) {
  // Size is checked before locking: with the default limit of 230, a 231-byte packet throws and is
  // never queued.
  if (packet.size() > shared_->max_payload) throw qfa::ValueError("maximum payload size exceeded!");
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) {
    // Closed wins over fail_meta; either way the packet returns on the pushing end's own queue.
    shared_->queues[side_]->push(qfa::Event{std::move(packet), std::string(META_ERROR_CLOSE)});
  } else if (shared_->fail_meta[side_]) {
    shared_->queues[side_]->push(qfa::Event{std::move(packet), *shared_->fail_meta[side_]});
  } else {
    shared_->queues[1 - side_]->push(qfa::Event{std::move(packet), std::string(META_INCOMING)});
  }
}

qfa::EventSequence LoopbackTransmission::event_source() {
  return qfa::EventSequence::from_queue(shared_->queues[side_]);
}

// Takes no lock and checks no closed flag, so an injected event is queued even after close.
void LoopbackTransmission::inject(qfa::Event event) { shared_->queues[side_]->push(std::move(event)); }

void LoopbackTransmission::fail_pushes_with(std::optional<std::string> meta) {
  std::lock_guard lock(shared_->mutex);
  shared_->fail_meta[side_] = std::move(meta);
}

SerialPair make_serial_pair(qfa::TransmissionSettings settings) {
  auto streams = qfa::MemoryStreamPair::create();
  return SerialPair{std::make_shared<qfa::TransmissionSerial>(streams.a, settings),
                    std::make_shared<qfa::TransmissionSerial>(streams.b, settings)};
}

// events_ is declared before consumer_, so the pointer the lambda copies already exists.
PeerReader::PeerReader(qfa::Transmission& transmission)
    : consumer_(transmission, [events = events_](const qfa::Event& e) { events->push(e); }) {}

PeerReader::~PeerReader() { consumer_.join(); }

void PeerReader::start() { consumer_.start(); }

std::optional<qfa::Event> PeerReader::next(std::chrono::milliseconds timeout) { return events_->pop_for(timeout); }

class LogRecorder::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    // base_sink calls sink_it_ under mutex_, so taking it here returns a consistent copy.
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                              std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) { qfa::log::add_sink(sink_); }

LogRecorder::~LogRecorder() { qfa::log::remove_sink(sink_); }

std::vector<LogRecorder::Record> LogRecorder::records() const { return sink_->records(); }

bool LogRecorder::contains(std::string_view text, std::optional<spdlog::level::level_enum> level,
                          std::string_view logger) const {
  // Filters apply as logger, then level; text matches as a substring, so an empty text matches any
  // record that passes both filters.
  for (const auto& r : records()) {
    if (!logger.empty() && r.logger != logger) continue;
    if (level && r.level != *level) continue;
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Reached only after done() fails, so a condition that already holds returns true even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmora::test
