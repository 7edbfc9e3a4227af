// Event-loop helpers for objects that own an io_context run by a thread of
// their own (the REST client's dispatcher, the REST server) and for threads
// that need a loop for a while (the storage readout).
//
// Loop-confined primitives (`AsyncEvent`, `AsyncSemaphore`, `LoopFuture`)
// must be used only on their executor's thread; they need no lock because of
// that. `call_soon_coroutine` and `run_blocking` may be called from any
// thread. `run_pinned` is for coroutines on any loop.
//
// The "loop" of the description is an `asio::any_io_executor` here; the
// blocking helpers need one whose context is run by some thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Loop-confined primitives

// A manual-reset event for coroutines on one executor. A waiter whose
// coroutine is cancelled leaves with asio::error::operation_aborted.
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& executor);
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// A counting semaphore whose waiters are served in arrival order. A waiter
// cancelled before it got a unit leaves with operation_aborted and takes
// nothing.
class AsyncSemaphore {
 public:
  AsyncSemaphore(const asio::any_io_executor& executor, std::size_t count);
  asio::awaitable<void> acquire();
  void release();
  std::size_t available() const { return count_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor executor_;
  std::size_t count_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A pending completion slot bound to one executor (create_future).
template <typename T>
class LoopFuture {
 public:
  explicit LoopFuture(const asio::any_io_executor& executor) : event_(executor) {}
  bool done() const { return event_.is_set(); }
  // A second completion is a programming error.
  void set_result(T value) {
    complete();
    value_ = std::move(value);
  }
  void set_exception(std::exception_ptr error) {
    complete();
    error_ = std::move(error);
  }
  asio::awaitable<T> get() {
    co_await event_.wait();
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

 private:
  void complete() {
    if (event_.is_set()) throw RuntimeError("future already completed");
    event_.set();
  }
  AsyncEvent event_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <typename T = std::monostate>
std::shared_ptr<LoopFuture<T>> create_future(const asio::any_io_executor& executor) {
  return std::make_shared<LoopFuture<T>>(executor);
}

// ---------------------------------------------------------------------------
// Starting coroutines from anywhere

// Logs a failed detached task at error level on "quarnel.async".
void log_task_failure(std::string_view what, const std::exception_ptr& error);

// From any thread: posts the start of `fn(args...)` (a coroutine function
// returning an awaitable) as a task on the executor; returns at once. A task
// that fails is logged.
template <typename Fn, typename... Args>
void call_soon_coroutine(const asio::any_io_executor& executor, Fn fn, Args... args) {
  asio::post(executor, [executor, fn = std::move(fn), ... args = std::move(args)]() mutable {
    // The function object is kept by the task until it ends, so a coroutine
    // lambda may use its captures.
    asio::co_spawn(
        executor, [fn = std::move(fn), ... args = std::move(args)]() mutable { return std::invoke(fn, args...); },
        [](const std::exception_ptr& error, auto&&...) {
          if (error) log_task_failure("call_soon_coroutine", error);
        });
  });
}

// A scope that gives the calling thread an io_context for running coroutines
// to completion. Entering one while this thread is inside
// `run_until_complete` of another raises RuntimeError "temporary event loops
// are not available when an event loop is already running!".
class TemporaryEventLoop {
 public:
  TemporaryEventLoop();
  ~TemporaryEventLoop();
  TemporaryEventLoop(const TemporaryEventLoop&) = delete;
  TemporaryEventLoop& operator=(const TemporaryEventLoop&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the loop until `task` has finished (other tasks spawned on it run
  // meanwhile); gives its result or raises its error.
  template <typename T>
  T run_until_complete(asio::awaitable<T> task) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(context_, std::move(task), [&](const std::exception_ptr& e) {
        error = e;
        result.emplace();
      });
    } else {
      asio::co_spawn(context_, std::move(task), [&](const std::exception_ptr& e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
      });
    }
    run();
    if (error) std::rethrow_exception(error);
    if (!result) throw RuntimeError("event loop stopped before the task finished");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runs the loop only until `task` has finished and gives its result or
  // raises its error; other tasks still pending stay on the loop for the
  // next run (a lazy sequence driven from a plain thread, say).
  template <typename T>
  T run_until_task_done(asio::awaitable<T> task) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    bool finished = false;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(context_, std::move(task), [&](const std::exception_ptr& e) {
        error = e;
        finished = true;
        if (!e) result.emplace();
      });
    } else {
      asio::co_spawn(context_, std::move(task), [&](const std::exception_ptr& e, T value) {
        error = e;
        finished = true;
        if (!e) result.emplace(std::move(value));
      });
    }
    run_while([&] { return !finished; });
    if (error) std::rethrow_exception(error);
    if (!result) throw RuntimeError("event loop stopped before the task finished");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runs every task on the loop to its end.
  void drain() { run(); }

  // The temporary loop installed for this thread, if any.
  static TemporaryEventLoop* current();

 private:
  void run();
  void run_while(const std::function<bool()>& pending);

  asio::io_context context_;
  TemporaryEventLoop* previous_;
  bool running_ = false;
};

// ---------------------------------------------------------------------------
// Pinning coroutine methods to an object's own loop

namespace detail {
bool runs_in_this_thread(const asio::any_io_executor& executor);
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b);
void log_pinned_call(std::string_view name, std::string_view mode);
void check_own_executor(const asio::any_io_executor& executor);
template <typename T>
struct completion_signature {
  using type = void(std::exception_ptr, T);
};
template <>
struct completion_signature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// From a thread that does not run the object's loop: runs `method()` on
// `executor` and blocks until it has finished, giving its result or error.
// Calling it on the loop's own thread would deadlock and raises RuntimeError.
template <typename T>
T run_blocking(const asio::any_io_executor& executor, std::string_view name,
               std::function<asio::awaitable<T>()> method) {
  detail::check_own_executor(executor);
  if (detail::runs_in_this_thread(executor))
    throw RuntimeError("blocking call of \"" + std::string(name) + "\" on its own event loop thread");
  detail::log_pinned_call(name, "in blocking mode");
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::post(executor, [executor, method = std::move(method), promise]() mutable {
    auto start = [method = std::move(method)]() -> asio::awaitable<T> { co_return co_await method(); };
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor, std::move(start), [promise](std::exception_ptr e) {
        if (e)
          promise->set_exception(e);
        else
          promise->set_value();
      });
    } else {
      asio::co_spawn(executor, std::move(start), [promise](std::exception_ptr e, T value) {
        if (e)
          promise->set_exception(e);
        else
          promise->set_value(std::move(value));
      });
    }
  });
  return future.get();
}

// From a coroutine on any loop: on the object's own loop `method()` runs
// directly; on another loop it is started on the object's loop and its
// outcome is passed back. Cancelling the caller cancels the method's task on
// its own loop (posted there), and the caller finishes only once that task
// has finished.
template <typename T>
asio::awaitable<T> run_pinned(asio::any_io_executor executor, std::string_view name,
                              std::function<asio::awaitable<T>()> method) {
  detail::check_own_executor(executor);
  auto caller = co_await asio::this_coro::executor;
  if (detail::same_context(caller, executor)) co_return co_await method();
  detail::log_pinned_call(name, "from different loop");

  using Signature = typename detail::completion_signature<T>::type;
  auto initiation = [executor, method = std::move(method)](auto handler) mutable {
    using Handler = decltype(handler);
    struct State {
      asio::cancellation_signal signal;
      std::optional<Handler> handler;
      asio::cancellation_slot caller_slot;
    };
    auto state = std::make_shared<State>();
    state->caller_slot = asio::get_associated_cancellation_slot(handler);
    auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    state->handler.emplace(std::move(handler));
    if (state->caller_slot.is_connected()) {
      state->caller_slot.assign([state, executor](asio::cancellation_type type) {
        asio::post(executor, [state, type] { state->signal.emit(type); });
      });
    }
    auto finish = [state, back](auto&&... outcome) {
      asio::post(back, [state, ... outcome = std::move(outcome)]() mutable {
        if (state->caller_slot.is_connected()) state->caller_slot.clear();
        std::move (*state->handler)(std::move(outcome)...);
      });
    };
    asio::post(executor, [state, executor, method = std::move(method), finish]() mutable {
      // The function object lives in the spawned task until it ends: the
      // coroutine may refer to the closure it was made from.
      asio::co_spawn(
          executor, [method = std::move(method)]() mutable -> asio::awaitable<T> { co_return co_await method(); },
          asio::bind_cancellation_slot(state->signal.slot(), finish));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

// Base for classes whose coroutine methods must always run on the object's
// own loop. Public methods wrap their coroutine body with `intercept_blocking`
// (plain threads) or `intercept` (coroutines on any loop).
class PinCoroutinesToLoopMixin {
 public:
  virtual ~PinCoroutinesToLoopMixin() = default;

 protected:
  // The object's own loop; must not be empty ("object must define an event
  // loop!").
  virtual asio::any_io_executor get_own_loop() const = 0;

  template <typename T>
  T intercept_blocking(std::string_view name, std::function<asio::awaitable<T>()> method) const {
    return run_blocking<T>(get_own_loop(), name, std::move(method));
  }
  template <typename T>
  asio::awaitable<T> intercept(std::string_view name, std::function<asio::awaitable<T>()> method) const {
    return run_pinned<T>(get_own_loop(), name, std::move(method));
  }
};

}  // namespace quarnel_firmware_api
