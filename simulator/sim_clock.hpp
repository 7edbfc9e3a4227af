// Time sources of the simulated world.
//
// A `Clock` gives the current time as microseconds since 1970-01-01 UTC.
// `SystemClock` follows the machine's clock (for `velmora-sim` and in-process
// runs); `ManualClock` stands still until a test advances it, so recording,
// erasing and scanning happen exactly when the test says.
//
// Thread safety: `now_us` and `advance`/`set` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::sim {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_us() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_us() const override;
};

class ManualClock final : public Clock {
 public:
  // 2026-01-05 08:00:00 UTC: a plausible start for recorded data.
  static constexpr std::int64_t DEFAULT_START_US = 1'767'600'000'000'000;

  explicit ManualClock(std::int64_t start_us = DEFAULT_START_US) : now_us_(start_us) {}
  std::int64_t now_us() const override { return now_us_.load(); }
  void advance(std::chrono::microseconds by) { now_us_ += by.count(); }
  void set(std::int64_t now_us) { now_us_ = now_us; }

 private:
  std::atomic<std::int64_t> now_us_;
};

}  // namespace velmora::sim
