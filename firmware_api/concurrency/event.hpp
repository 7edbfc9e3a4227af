// Events, the consumer thread, the timer thread and the one-shot latch: the
// small pieces every layer of a device conversation hands data upward with.
//
// An event is a pair (data, meta). A source's events are read through an
// `EventSequence`: `next()` blocks until the next event or returns
// `std::nullopt` once the source has ended (closed or broken); after the end
// it keeps returning `std::nullopt`. One sequence has exactly one consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace quarnel_firmware_api {

struct Event {
  Bytes data;
  // Null where the layer has nothing to add; transmissions put one of their
  // status strings here ("incoming", "error:nack", ...).
  std::optional<std::string> meta;

  bool operator==(const Event&) const = default;
};

// A queue item carrying an event, or `std::nullopt` as the end marker / pill.
using EventQueue = BlockingQueue<std::optional<Event>>;

// The blocking, lazily produced sequence of events of one source.
class EventSequence {
 public:
  using NextFn = std::function<std::optional<Event>()>;

  EventSequence() = default;
  explicit EventSequence(NextFn next) : next_(std::move(next)) {}

  // Blocks until the next event; `std::nullopt` is the end of the sequence.
  std::optional<Event> next() {
    if (ended_ || !next_) return std::nullopt;
    auto event = next_();
    if (!event) ended_ = true;
    return event;
  }

  // A sequence that reads a queue until its end marker.
  static EventSequence from_queue(std::shared_ptr<EventQueue> queue) {
    return EventSequence([queue = std::move(queue)] { return queue->pop(); });
  }

 private:
  NextFn next_;
  bool ended_ = false;
};

// Abstract base of every producer of events.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Begins the source's internal processing (opens ports, starts threads).
  virtual void start() = 0;
  // Shuts the source down; its event sequence then ends. Safe to call any
  // number of times, from several threads at once.
  virtual void close() = 0;
  // The source's event sequence; to be consumed by exactly one consumer.
  virtual EventSequence event_source() = 0;
};

// A latch: `acquire()` is true for the first caller ever, false afterwards.
// `close` bodies run only when it returned true, so they run once.
class OneShotSemaphore {
 public:
  bool acquire() { return !done_.exchange(true); }
  bool acquired() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

// A thread that pumps one source's sequence into a callback or a queue.
//
// For each event: with a callback, the callback is called (an exception is
// logged with its trace on "quarnel.async" and the next event follows); else
// with a queue, the event is put into it; else it is dropped. When the
// sequence ends (or an error escapes it): "consumer shutting down!" at debug
// level, then the pill (`std::nullopt`) into the queue when a queue is given
// and `put_pill` is set, then the shutdown callback.
//
// The owner stops it by closing the source; `join()` waits for the end. The
// destructor joins, so close the source first.
class EventConsumerThread {
 public:
  using Callback = std::function<void(const Event&)>;

  explicit EventConsumerThread(EventSource& source, Callback callback = {}, std::shared_ptr<EventQueue> queue = {},
                               std::function<void()> shutdown_callback = {}, bool put_pill = false);
  ~EventConsumerThread();
  EventConsumerThread(const EventConsumerThread&) = delete;
  EventConsumerThread& operator=(const EventConsumerThread&) = delete;

  // Starts the thread once; the source's `event_source()` is taken here.
  void start();
  void join();
  bool joinable() const { return thread_.joinable(); }

 private:
  void run(EventSequence sequence);

  EventSource& source_;
  Callback callback_;
  std::shared_ptr<EventQueue> queue_;
  std::function<void()> shutdown_callback_;
  bool put_pill_;
  std::thread thread_;
};

// The timer thread: runs callbacks once their delay has passed.
//
// `add` and `shutdown` may be called from any thread and never block.
// Callbacks run one at a time on the timer thread, in deadline order; equal
// deadlines in the order the timer thread took them from its inbox. The
// deadline counts from the moment the timer thread takes the entry. After the
// timer thread has taken the shutdown pill no callback runs any more.
// Callbacks must not throw (they post work to a queue); one that does is
// logged and the thread goes on.
class TimeoutManager {
 public:
  using Callback = std::function<void()>;

  TimeoutManager() = default;
  ~TimeoutManager();
  TimeoutManager(const TimeoutManager&) = delete;
  TimeoutManager& operator=(const TimeoutManager&) = delete;

  void start();
  void add(double timeout_s, Callback callback);
  void shutdown();
  void join();

 private:
  struct Entry {
    double timeout_s;
    Callback callback;
  };
  void run();

  BlockingQueue<std::optional<Entry>> inbox_;  // nullopt = KILL_PILL
  std::thread thread_;
};

// Seconds on the monotonic high-resolution clock, for deadlines and pacing.
inline double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace quarnel_firmware_api
