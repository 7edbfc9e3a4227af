/*
 * Runs the consumer thread and the timer thread. `EventConsumerThread` takes its source's sequence
 * when it starts and drains it on its own thread until the sequence ends. The pill and the
 * shutdown callback come only after that. `TimeoutManager` keeps a heap of deadlines that belongs
 * to its thread alone, fed through a blocking inbox. The thread sleeps on the inbox until the
 * earliest deadline, so a new entry or the pill wakes it early.
 */
#include "firmware_api/concurrency/event.hpp"

#include <queue>
#include <vector>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

EventConsumerThread::EventConsumerThread(EventSource& source, Callback callback, std::shared_ptr<EventQueue> queue,
                                         std::function<void()> shutdown_callback, bool put_pill)
    : source_(source),
      callback_(std::move(callback)),
      queue_(std::move(queue)),
      shutdown_callback_(std::move(shutdown_callback)),
      put_pill_(put_pill) {}

EventConsumerThread::~EventConsumerThread() { join(); }

void EventConsumerThread::start() {
  // The sequence is taken on the calling thread before the new thread starts, and is then moved
  // into it.
  thread_ = std::thread([this, sequence = source_.event_source()]() mutable { run(std::move(sequence)); });
}

void EventConsumerThread::join() {
  // Skips joining itself, which `std::thread::join` would reject, so a callback may call `join` or
  // destroy the consumer on its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventConsumerThread::run(EventSequence sequence) {
  auto logger = log::get("quarnel.async");
  try {
    while (auto event = sequence.next()) {
      if (callback_) {
        try {
          callback_(*event);
        } catch (...) {
          log::log_error(logger, spdlog::level::err, "exception in consumer callback", std::current_exception());
        }
      } else if (queue_) {
        // Each event goes into the queue as an engaged optional; an empty one is kept as the end
        // marker.
        queue_->push(std::move(event));
      }
    }
  } catch (...) {
    log::log_error(logger, spdlog::level::err, "exception in event sequence", std::current_exception());
  }
  logger->debug("consumer shutting down!");
  // Put only after the sequence has ended, so a reader of the queue sees every event before the
  // pill.
  if (put_pill_ && queue_) queue_->push(std::nullopt);
  if (shutdown_callback_) {
    try {
      shutdown_callback_();
    } catch (...) {
      log::log_error(logger, spdlog::level::err, "exception in consumer shutdown callback", std::current_exception());
    }
  }
}

TimeoutManager::~TimeoutManager() {
  // Shutdown must come first: otherwise the thread blocks on an empty inbox and the join never
  // returns.
  shutdown();
  join();
}

void TimeoutManager::start() { thread_ = std::thread([this] { run(); }); }

void TimeoutManager::add(double timeout_s, Callback callback) { inbox_.push(Entry{timeout_s, std::move(callback)}); }

void TimeoutManager::shutdown() { inbox_.push(std::nullopt); }

void TimeoutManager::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimeoutManager::run() {
  struct HeapItem {
    double deadline;
    std::uint64_t number;
    Callback callback;
  };
  struct Later {
    bool operator()(const HeapItem& a, const HeapItem& b) const {
      // `priority_queue` puts the greatest item on top, so "later" ordering leaves the earliest
      // deadline there. The counter breaks ties: with deadlines 5.0/#1 and 5.0/#2, #1 runs first.
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.number > b.number;
    }
  };
  std::priority_queue<HeapItem, std::vector<HeapItem>, Later> heap;
  std::uint64_t counter = 0;
  auto logger = log::get("quarnel.async");

  for (;;) {
    std::optional<double> wait_s;
    // Runs every callback that is already due before waiting again, so a backlog is cleared in one
    // pass.
    while (!heap.empty()) {
      double remaining = heap.top().deadline - monotonic_s();
      if (remaining > 0) {
        wait_s = remaining;
        break;
      }
      // `top()` is const; the item is popped on the next line, so the moved-from callback is never
      // touched.
      auto callback = std::move(const_cast<HeapItem&>(heap.top()).callback);
      heap.pop();
      try {
        callback();
      } catch (...) {
        log::log_error(logger, spdlog::level::err, "exception in timeout callback", std::current_exception());
      }
    }
    std::optional<std::optional<Entry>> taken;
    if (wait_s) {
      // An empty result means the wait timed out; it is handled at the `continue` below.
      taken = inbox_.pop_for(std::chrono::duration<double>(*wait_s));
    } else {
      taken = inbox_.pop();
    }
    if (!taken) continue;  // waited long enough: run what is due
    if (!*taken) break;    // KILL_PILL
    auto& entry = **taken;
    // The deadline counts from when the timer thread takes the entry, not from the call to `add`.
    heap.push(HeapItem{monotonic_s() + entry.timeout_s, ++counter, std::move(entry.callback)});
  }
  logger->debug("timeout thread shutting down!");
}

}  // namespace quarnel_firmware_api
