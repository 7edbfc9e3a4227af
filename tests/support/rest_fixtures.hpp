// Fixtures for the packet and request-protocol tests: an in-memory
// transmission pair (a fast seam without framing), a framed pair over the
// in-memory byte streams, a peer that the test drives packet by packet, and a
// sink that captures log records.
//
// Threads: the test thread drives them; events arrive on the pairs' own
// consumer threads and are handed over through thread-safe queues, as the
// real transmissions do. Ownership: a pair's ends are shared pointers that
// keep their common state alive until both ends are gone.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/concurrency/event.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "firmware_api/link/transmission.hpp"

namespace velmora::test {

namespace qfa = quarnel_firmware_api;

// One end of a loopback pair: `push` delivers (packet, "incoming") to the
// other end. `close` of either end ends both sequences; a push after that
// comes back as (packet, "error:close") on the pushing end while it still
// has a reader. `fail_pushes_with` turns every push into that error event.
class LoopbackTransmission : public qfa::Transmission {
 public:
  struct Shared;
  LoopbackTransmission(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~LoopbackTransmission() override;

  static std::pair<std::shared_ptr<LoopbackTransmission>, std::shared_ptr<LoopbackTransmission>> create(
      std::size_t max_payload = 230);

  void start() override;
  void close() override;
  void push(qfa::Bytes packet) override;
  qfa::EventSequence event_source() override;

  // Feeds an event into this end's own sequence, as if the link produced it.
  void inject(qfa::Event event);
  // Every later push comes back as (packet, meta) instead of being delivered.
  void fail_pushes_with(std::optional<std::string> meta);
  bool started() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

// A TransmissionSerial pair over an in-memory byte-stream pair.
struct SerialPair {
  std::shared_ptr<qfa::TransmissionSerial> host;
  std::shared_ptr<qfa::TransmissionSerial> device;
};
SerialPair make_serial_pair(qfa::TransmissionSettings settings = {});

// Reads the events of one transmission on a thread of its own so that the
// test can take them one by one with a bounded wait and answer them.
class PeerReader {
 public:
  explicit PeerReader(qfa::Transmission& transmission);
  ~PeerReader();
  void start();
  // The next event, or nullopt after `timeout`.
  std::optional<qfa::Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::shared_ptr<qfa::BlockingQueue<qfa::Event>> events_ = std::make_shared<qfa::BlockingQueue<qfa::Event>>();
  qfa::EventConsumerThread consumer_;
};

// Captures every record written to the shared log sinks while it exists.
class LogRecorder {
 public:
  struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
  };
  LogRecorder();
  ~LogRecorder();
  std::vector<Record> records() const;
  // True when some record of `logger` (any logger if empty) at `level`
  // contains `text`.
  bool contains(std::string_view text, std::optional<spdlog::level::level_enum> level = std::nullopt,
                std::string_view logger = {}) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// Waits until `done()` holds, polling with a short pause, for at most
// `timeout`. For conditions that no queue or future reports.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmora::test
