// Progress reporting from background jobs to the panel that started them.
//
// A job gets a `ProgressNotifier<Update>` as its first argument and calls
// `notify` from any thread. Updates notified before the panel has installed
// its callback are buffered and handed over, in order, when it does; once the
// job's future has completed the notifier drops everything. The future
// returned by `executor_submit_fn_with_progress_notifier` is a
// `ProgressFuture<R, Update>`, whose hook `set_progress_callback` is what
// `GuiManager::future_then` installs the panel's callback on.
//
// Updates keep their type from the job to the panel: `Update` is the job's
// own update type. The tabs send the `ProgressUpdate` shapes below (the
// default); a scan panel's loop sends its own set of devices, and the record
// jobs either shape or a device's sensor ids.
//
// Threads: `notify` from any thread; the callback runs on the notifying
// thread (outside the notifier's mutex), except for the buffered updates,
// which run on the installing thread under the mutex so that a concurrent
// `notify` waits behind them. Callbacks must therefore be short and must not
// call back into the notifier (the GuiManager's only enqueue).
//
// Ownership: the notifier is shared by the job's function and its future.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "firmware_api/concurrency/executor.hpp"
#include "firmware_api/core/error_text.hpp"

namespace quarnel_firmware_api {

// What a progress update says about a device: its name and BLE address (the
// address may be empty when a job only knows the name), plus the caller's own
// device object if it wants it back.
struct DeviceRef {
  std::string name;
  std::string address;
  std::any object;
};

// Work on device `i` of `n` begins.
struct DeviceStep {
  DeviceRef device;
  int i = 0;
  int n = 0;
};

// A result line for one device.
struct DeviceMessage {
  DeviceRef device;
  std::string message;
};

// A failure of one device.
struct DeviceFailure {
  DeviceRef device;
  std::string message;
  std::exception_ptr error;
};

// The progress update shapes shared by the tabs: a status line (text), the
// current device's progress as a fraction 0..1 (number), and the per-device
// shapes above.
using ProgressUpdate = std::variant<std::string, double, DeviceStep, DeviceMessage, DeviceFailure>;

namespace detail {
// Logs a progress callback that failed (for example a GUI manager closed
// meanwhile): it must not end the job that notified.
void log_progress_callback_failure(std::exception_ptr error);
}  // namespace detail

template <typename Update = ProgressUpdate>
class ProgressNotifier : public std::enable_shared_from_this<ProgressNotifier<Update>> {
 public:
  using update_type = Update;

  // Hands one update towards the panel; dropped once finished.
  void notify(Update update) {
    ProgressCallback<Update> callback;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      if (!callback_) {
        buffer_.push_back(std::move(update));
        return;
      }
      callback = callback_;
    }
    deliver(callback, update);
  }

  // A function that calls `fn` with this notifier (as `ProgressNotifier&`)
  // first, followed by its own arguments, and returns the result. The function
  // keeps the notifier alive.
  template <typename Fn>
  auto wrap_fn(Fn fn) {
    return [self = this->shared_from_this(), fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
      return fn(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // Gives the future the progress hook and, as its first completion
  // callback, `_finish`; call it before anybody else sees the future, so the
  // notifier is finished before any other completion callback runs.
  template <typename R>
  ProgressFuture<R, Update> wrap_future(Future<R> future) {
    future.add_done_callback([self = this->shared_from_this()](const auto&) { self->_finish(); });
    ProgressFuture<R, Update> with_progress(std::move(future));
    with_progress.set_progress_hook([self = this->shared_from_this()](ProgressCallback<Update> callback) {
      self->_set_progress_callback(std::move(callback));
    });
    return with_progress;
  }

  // Installs the callback and flushes the buffer into it, in order. Ignored
  // (and the buffer dropped) once finished.
  void _set_progress_callback(ProgressCallback<Update> callback) {
    std::lock_guard lock(mutex_);
    if (finished_) {
      buffer_.clear();
      return;
    }
    callback_ = std::move(callback);
    for (const auto& update : buffer_) deliver(callback_, update);
    buffer_.clear();
  }

  // Marks the notifier finished: later updates and callbacks are dropped.
  void _finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    buffer_.clear();
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  static void deliver(const ProgressCallback<Update>& callback, const Update& update) {
    try {
      callback(update);
    } catch (...) {
      detail::log_progress_callback_failure(std::current_exception());
    }
  }

  mutable std::mutex mutex_;
  ProgressCallback<Update> callback_;
  std::vector<Update> buffer_;
  bool finished_ = false;
};

using ProgressNotifierPtr = std::shared_ptr<ProgressNotifier<>>;

// Submits `fn(notifier, args...)` to the executor with a new
// `ProgressNotifier<Update>` and returns the future with its progress hook.
// `fn` runs on the executor's thread; its result or error completes the
// future.
template <typename Update = ProgressUpdate, typename Fn, typename... Args>
auto executor_submit_fn_with_progress_notifier(Executor& executor, Fn fn, Args... args) {
  auto notifier = std::make_shared<ProgressNotifier<Update>>();
  return notifier->wrap_future(executor.submit(notifier->wrap_fn(std::move(fn)), std::move(args)...));
}

}  // namespace quarnel_firmware_api
