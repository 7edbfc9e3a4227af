// Thread-safe queues used to hand work and data between threads.
//
// `BlockingQueue<T>`: unbounded FIFO. `PriorityQueue<T>`: lowest key first,
// equal keys in insertion order (the insertion counter is taken under the
// same mutex as the insertion, so FIFO order holds across threads).
//
// Thread safety: every operation may be called from any thread. Consumers
// block in `pop`; `pop_for` waits at most the given time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

namespace quarnel_firmware_api {

template <typename T>
class BlockingQueue {
 public:
  void push(T value) {
    // Notify under the lock: a consumer may destroy the queue as soon as
    // its pop returns.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_one();
  }

  T pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    return take_front();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take_front();
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return take_front();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  T take_front() {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

template <typename T>
class PriorityQueue {
 public:
  // Lower key first; equal keys in insertion order.
  void push(std::int64_t key, T value) {
    std::lock_guard lock(mutex_);
    heap_.push(Entry{key, counter_++, std::move(value)});
    cv_.notify_one();
  }

  T pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !heap_.empty(); });
    return take_top();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    return take_top();
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !heap_.empty(); })) return std::nullopt;
    return take_top();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return heap_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    std::int64_t key;
    std::uint64_t number;
    mutable T value;  // moved out when popped
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.key != b.key ? a.key > b.key : a.number > b.number;
    }
  };

  T take_top() {
    T value = std::move(heap_.top().value);
    heap_.pop();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::uint64_t counter_ = 0;
};

}  // namespace quarnel_firmware_api
