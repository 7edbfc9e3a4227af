// A thread pool with futures: the job thread (one worker) and the BLE work
// pool (one worker per dongle) are thin layers over `Executor`.
//
// `Future<R>` is a copyable handle to a shared completion slot. It completes
// once, with a value, an error, or - when cancelled before its call started -
// with `CancelledError`. Completion callbacks run in the order they were
// attached: on the thread that completes the future, or at once on the
// attaching thread when the future is already complete and its earlier
// callbacks have run. A callback that throws is logged on
// "quarnel_firmware_api.executor" and the next one still runs.
//
// `AnyFuture` is the same slot seen without its value type (result as
// `std::any`), for code that only forwards "result or error", such as the GUI
// bridge. `ProgressFuture<R, Update>` is a `Future<R>` that also carries a
// progress hook typed on the job's updates, installed by a wrapper that owns
// a progress notifier; `set_progress_callback` hands a callback taking
// `const Update&` to that hook and reports whether there was one. The copies
// of a progress future share one hook; a plain `Future<R>` has none.
//
// Thread safety: every member of `Future`, `AnyFuture`, `ProgressFuture`,
// `Promise` and `Executor` may be called from any thread. `result`, `wait` and `exception`
// block until completion; `wait_for` blocks at most the given time. A
// `MapResults` object is used by one thread. The executor owns its worker
// threads; the destructor shuts it down and waits for the calls already
// queued.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

// Receives a job's progress updates; `Update` is the job's own update type,
// the same from the job to the panel that shows it.
template <typename Update>
using ProgressCallback = std::function<void(const Update& update)>;
// Installed on a progress future by a progress wrapper; receives the callback
// that `set_progress_callback` is given.
template <typename Update>
using ProgressHook = std::function<void(ProgressCallback<Update> callback)>;

namespace detail {

class FutureStateBase : public std::enable_shared_from_this<FutureStateBase> {
 public:
  using Callback = std::function<void(const std::shared_ptr<FutureStateBase>&)>;

  virtual ~FutureStateBase() = default;

  // True when the future is (now) cancelled; false once its call has started
  // or it has completed otherwise.
  bool cancel();
  // Marks the call as started. False when the future was cancelled: the call
  // must then not run.
  bool set_running();
  void set_exception(std::exception_ptr error);

  bool done() const;
  bool running() const;
  bool cancelled() const;
  void wait() const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Waits; the error the future ended with, null after a value.
  std::exception_ptr exception() const;

  void add_done_callback(Callback callback);

  // Waits; the value as `std::any` (empty for void and for values that
  // cannot be copied), or rethrows the error.
  virtual std::any any_result() const = 0;

 protected:
  enum class Status { pending, running, finished, cancelled };

  // Throws when the future has already completed (called under the lock).
  void check_not_complete() const;
  // Marks completion, wakes waiters, then runs the callbacks outside the lock.
  void finish(std::unique_lock<std::mutex>& lock);
  void rethrow_if_error() const;

  mutable std::mutex mutex_;

 private:
  void dispatch(std::unique_lock<std::mutex>& lock);
  void run_callback(const Callback& callback);
  bool complete() const { return status_ == Status::finished || status_ == Status::cancelled; }

  mutable std::condition_variable cv_;
  Status status_ = Status::pending;
  std::exception_ptr error_;
  std::vector<Callback> callbacks_;
  bool dispatching_ = false;
};

template <typename R>
class FutureState final : public FutureStateBase {
 public:
  void set_value(R value) {
    std::unique_lock lock(mutex_);
    check_not_complete();
    value_.emplace(std::move(value));
    finish(lock);
  }
  // Waits; the value, or rethrows the error. The value stays in the slot for
  // later readers, so this copies.
  R get() const {
    wait();
    rethrow_if_error();
    return *value_;
  }
  std::any any_result() const override {
    wait();
    rethrow_if_error();
    if constexpr (std::is_copy_constructible_v<R>) {
      return std::any(*value_);
    } else {
      return std::any{};
    }
  }

 private:
  std::optional<R> value_;  // written once under the lock, read-only after completion
};

template <>
class FutureState<void> final : public FutureStateBase {
 public:
  void set_value() {
    std::unique_lock lock(mutex_);
    check_not_complete();
    finish(lock);
  }
  void get() const {
    wait();
    rethrow_if_error();
  }
  std::any any_result() const override {
    get();
    return std::any{};
  }
};

inline FutureStateBase& checked(const std::shared_ptr<FutureStateBase>& state) {
  if (!state) throw RuntimeError("future has no state");
  return *state;
}

// The progress hook shared by the copies of one progress future.
template <typename Update>
class ProgressSlot {
 public:
  void set_hook(ProgressHook<Update> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  bool has_hook() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(hook_);
  }
  bool set_callback(ProgressCallback<Update> callback) const {
    ProgressHook<Update> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (!hook) return false;
    // The hook may call the callback at once (buffered updates); it must not
    // run under this lock.
    hook(std::move(callback));
    return true;
  }

 private:
  mutable std::mutex mutex_;
  ProgressHook<Update> hook_;
};

}  // namespace detail

// The completion slot seen without its value type.
class AnyFuture {
 public:
  using DoneCallback = std::function<void(const AnyFuture&)>;

  AnyFuture() = default;
  explicit AnyFuture(std::shared_ptr<detail::FutureStateBase> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool done() const { return detail::checked(state_).done(); }
  bool running() const { return detail::checked(state_).running(); }
  bool cancelled() const { return detail::checked(state_).cancelled(); }
  bool cancel() const { return detail::checked(state_).cancel(); }
  void wait() const { detail::checked(state_).wait(); }
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    // Beyond a year the deadline arithmetic could overflow; wait without one.
    if (timeout > std::chrono::hours(24 * 365)) {
      wait();
      return true;
    }
    return detail::checked(state_).wait_until(std::chrono::steady_clock::now() +
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  std::exception_ptr exception() const { return detail::checked(state_).exception(); }
  // Waits; the value as `std::any`, or rethrows the error.
  std::any result() const { return detail::checked(state_).any_result(); }

  void add_done_callback(DoneCallback callback) const {
    detail::checked(state_).add_done_callback(
        [callback = std::move(callback)](const std::shared_ptr<detail::FutureStateBase>& state) {
          callback(AnyFuture(state));
        });
  }

  // Handles are equal when they refer to the same slot.
  bool operator==(const AnyFuture& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::FutureStateBase> state_;
};

template <typename R>
class Future {
 public:
  using value_type = R;
  using DoneCallback = std::function<void(const Future<R>&)>;

  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<R>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // Waits; the value (a copy: the slot keeps it), or rethrows the error.
  R result() const { return checked().get(); }
  void wait() const { checked().wait(); }
  // True when the future completed within the time.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return any().wait_for(timeout);
  }
  bool done() const { return checked().done(); }
  bool running() const { return checked().running(); }
  // Succeeds only before the call has started; the future then ends with
  // `CancelledError` and its callbacks run on this thread.
  bool cancel() const { return checked().cancel(); }
  bool cancelled() const { return checked().cancelled(); }
  // Waits; the error the future ended with (`CancelledError` when cancelled),
  // null after a value.
  std::exception_ptr exception() const { return checked().exception(); }

  void add_done_callback(DoneCallback callback) const {
    checked().add_done_callback(
        [callback = std::move(callback)](const std::shared_ptr<detail::FutureStateBase>& state) {
          callback(Future<R>(std::static_pointer_cast<detail::FutureState<R>>(state)));
        });
  }

  AnyFuture any() const { return AnyFuture(state_); }
  // Implicit: a typed future is usable wherever any future is.
  operator AnyFuture() const { return any(); }

  bool operator==(const Future& other) const { return state_ == other.state_; }

 private:
  detail::FutureState<R>& checked() const {
    if (!state_) throw RuntimeError("future has no state");
    return *state_;
  }

  std::shared_ptr<detail::FutureState<R>> state_;
};

// A future whose job reports progress updates of type `Update`. It is the
// job's `Future<R>` (result, error, completion callbacks) plus a progress
// hook; a copy shares the hook, and a `Future<R>` made from it (or its
// `AnyFuture`) leaves the progress behind.
template <typename R, typename Update>
class ProgressFuture : public Future<R> {
 public:
  using update_type = Update;

  ProgressFuture() = default;
  // The job's future, without a hook yet.
  explicit ProgressFuture(Future<R> future)
      : Future<R>(std::move(future)), progress_(std::make_shared<detail::ProgressSlot<Update>>()) {}

  void set_progress_hook(ProgressHook<Update> hook) const { slot().set_hook(std::move(hook)); }
  bool has_progress_hook() const { return slot().has_hook(); }
  // Hands the callback to the progress hook; false when the future has none.
  bool set_progress_callback(ProgressCallback<Update> callback) const {
    return slot().set_callback(std::move(callback));
  }

 private:
  detail::ProgressSlot<Update>& slot() const {
    if (!progress_) throw RuntimeError("future has no state");
    return *progress_;
  }

  std::shared_ptr<detail::ProgressSlot<Update>> progress_;
};

template <typename F>
inline constexpr bool is_progress_future_v = false;
template <typename R, typename Update>
inline constexpr bool is_progress_future_v<ProgressFuture<R, Update>> = true;

// The producing side of a future, for completions that do not come from an
// executor (requests answered by another thread, tests).
template <typename R>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<R>>()) {}

  Future<R> future() const { return Future<R>(state_); }
  // False when the future was cancelled meanwhile; do not start the work then.
  bool set_running() const { return state_->set_running(); }
  template <typename... V>
  void set_value(V&&... value) const {
    state_->set_value(std::forward<V>(value)...);
  }
  void set_exception(std::exception_ptr error) const { state_->set_exception(std::move(error)); }

 private:
  std::shared_ptr<detail::FutureState<R>> state_;
};

// Results of `Executor::map`, produced lazily in input order.
//
// `next()` waits for the next item's call and returns its value; when that
// call failed, the calls not yet started are cancelled and its error is
// raised. Dropping the object cancels the calls not yet started and not yet
// taken.
template <typename R>
class MapResults {
 public:
  explicit MapResults(std::vector<Future<R>> futures) : futures_(std::move(futures)) {}
  ~MapResults() { cancel_rest(); }
  MapResults(MapResults&& other) noexcept
      : futures_(std::exchange(other.futures_, {})), next_(std::exchange(other.next_, 0)) {}
  MapResults& operator=(MapResults&& other) noexcept {
    if (this != &other) {
      cancel_rest();
      futures_ = std::exchange(other.futures_, {});
      next_ = std::exchange(other.next_, 0);
    }
    return *this;
  }
  MapResults(const MapResults&) = delete;
  MapResults& operator=(const MapResults&) = delete;

  std::size_t size() const { return futures_.size(); }
  bool has_next() const { return next_ < futures_.size(); }

  R next() {
    if (!has_next()) throw LookupError("no more results");
    const Future<R>& future = futures_[next_++];
    try {
      return future.result();
    } catch (...) {
      cancel_rest();
      throw;
    }
  }

  // Takes every remaining result in order (fails like `next`).
  auto all() {
    if constexpr (std::is_void_v<R>) {
      while (has_next()) next();
    } else {
      std::vector<R> out;
      out.reserve(futures_.size() - next_);
      while (has_next()) out.push_back(next());
      return out;
    }
  }

  // The futures of every item, in input order.
  const std::vector<Future<R>>& futures() const { return futures_; }

 private:
  void cancel_rest() noexcept {
    for (std::size_t i = next_; i < futures_.size(); ++i) {
      try {
        futures_[i].cancel();
      } catch (...) {
        // A default-constructed handle cannot occur here; nothing to undo.
      }
    }
  }

  std::vector<Future<R>> futures_;
  std::size_t next_ = 0;
};

class Executor {
 public:
  // Starts `n_workers` threads (at least one).
  explicit Executor(std::size_t n_workers);
  // Shuts down and waits for the queued calls.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn(args...)` (function and arguments are copied or moved in) and
  // returns its future. Fails with `RuntimeError` after `shutdown`.
  template <typename F, typename... Args>
  auto submit(F&& fn, Args&&... args) -> Future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto state = std::make_shared<detail::FutureState<R>>();
    auto call = [fn = std::forward<F>(fn), args = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
      return std::apply(std::move(fn), std::move(args));
    };
    enqueue(std::make_unique<TypedTask<R, decltype(call)>>(state, std::move(call)));
    return Future<R>(std::move(state));
  }

  // Queues `fn()` only when a worker would take it at once: none busy with
  // another call and nothing queued ahead of it. Otherwise returns nothing
  // and queues nothing, so work that can wait never holds up queued calls.
  // Fails with `RuntimeError` after `shutdown`.
  template <typename F>
  auto try_submit(F&& fn) -> std::optional<Future<std::invoke_result_t<std::decay_t<F>>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::FutureState<R>>();
    auto call = [fn = std::forward<F>(fn)]() mutable -> R { return std::move(fn)(); };
    if (!enqueue_if_idle(std::make_unique<TypedTask<R, decltype(call)>>(state, std::move(call)))) return std::nullopt;
    return Future<R>(std::move(state));
  }

  // Queues `fn(item)` for every item at once (up to `worker_count()` run at a
  // time) and returns the results lazily in input order.
  template <typename F, typename Range>
  [[nodiscard]] auto map(const F& fn, const Range& items)
      -> MapResults<std::invoke_result_t<const F&, decltype(*std::begin(items))>> {
    using R = std::invoke_result_t<const F&, decltype(*std::begin(items))>;
    std::vector<Future<R>> futures;
    try {
      for (const auto& item : items) futures.push_back(submit(fn, item));
    } catch (...) {
      for (auto& f : futures) f.cancel();
      throw;
    }
    return MapResults<R>(std::move(futures));
  }

  // Refuses new calls. The queued calls still run unless `cancel_pending`,
  // which cancels those not yet started. With `wait`, returns when the
  // workers have ended (a worker calling this does not wait for itself).
  // Safe to call several times.
  void shutdown(bool wait = true, bool cancel_pending = false);

  std::size_t worker_count() const { return workers_.size(); }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
    virtual void cancel() = 0;
  };

  template <typename R, typename Call>
  struct TypedTask final : Task {
    TypedTask(std::shared_ptr<detail::FutureState<R>> s, Call c) : state(std::move(s)), call(std::move(c)) {}
    void run() override {
      if (!state->set_running()) return;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          state->set_value();
        } else {
          state->set_value(call());
        }
      } catch (...) {
        state->set_exception(std::current_exception());
      }
    }
    void cancel() override { state->cancel(); }

    std::shared_ptr<detail::FutureState<R>> state;
    Call call;
  };

  // The queue lives apart from the executor so that a worker whose call
  // destroyed the executor can still leave its loop safely.
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Task>> queue;
    std::size_t running = 0;  // calls the workers have taken and not yet ended
    bool shutdown = false;
  };

  void enqueue(std::unique_ptr<Task> task);
  bool enqueue_if_idle(std::unique_ptr<Task> task);
  static void worker_loop(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::mutex join_mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace quarnel_firmware_api
