/*
 * Implements the non-template parts of the loop helpers: the timer-based event and semaphore, the
 * per-thread stack of temporary loops, and the small checks that `run_blocking` and `run_pinned`
 * use. `AsyncEvent` and `AsyncSemaphore` park each waiter on a steady timer that never expires and
 * wake it by cancelling that timer. A woken waiter then checks its flag to tell a real wake-up
 * from the cancellation of its own coroutine. `TemporaryEventLoop` objects nest per thread through
 * a thread_local pointer and the saved previous one, so they must be destroyed in reverse order of
 * creation.
 */
#include "firmware_api/concurrency/asyncio_util.hpp"

#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace {

// The innermost temporary loop of this thread; each constructor saves the old value and each
// destructor puts it back.
thread_local TemporaryEventLoop* current_loop = nullptr;

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

AsyncEvent::AsyncEvent(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  while (!set_) {
    asio::error_code ec;
    // The timer is set to the far future, so the wait ends only by a cancel. That happens both for
    // `set()` and for coroutine cancellation, so the error code is dropped and the flag decides.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!set_) co_await throw_if_cancelled();
  }
}

AsyncSemaphore::AsyncSemaphore(const asio::any_io_executor& executor, std::size_t count)
    : executor_(executor), count_(count) {}

asio::awaitable<void> AsyncSemaphore::acquire() {
  // Checking `waiters_` keeps arrival order: while anyone is queued, a newcomer queues too, even
  // if a unit is counted.
  if (count_ > 0 && waiters_.empty()) {
    --count_;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiters_.push_back(waiter);
  while (!waiter->granted) {
    asio::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before cancellation, so a waiter granted and cancelled at the same time keeps its
    // unit instead of losing it.
    if (waiter->granted) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // Removed before leaving, so `release` never hands a unit to a coroutine that has gone.
      std::erase(waiters_, waiter);
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

void AsyncSemaphore::release() {
  if (waiters_.empty()) {
    ++count_;
    return;
  }
  // The unit goes straight to the oldest waiter, so a newcomer cannot
  // overtake it between the release and the waiter's resumption.
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->granted = true;
  waiter->timer.cancel();
}

void log_task_failure(std::string_view what, const std::exception_ptr& error) {
  log::log_error(log::get("quarnel.async"), spdlog::level::err, fmt::format("{} failed", what), error);
}

TemporaryEventLoop::TemporaryEventLoop() : previous_(current_loop) {
  // Nesting is allowed while the outer loop is idle; only a running outer loop forbids it.
  if (previous_ && previous_->running_)
    throw RuntimeError("temporary event loops are not available when an event loop is already running!");
  current_loop = this;
}

TemporaryEventLoop::~TemporaryEventLoop() { current_loop = previous_; }

TemporaryEventLoop* TemporaryEventLoop::current() { return current_loop; }

void TemporaryEventLoop::run() {
  running_ = true;
  // An io_context that has run out of work stays stopped, and without `restart` a later `run`
  // would return at once.
  context_.restart();
  try {
    context_.run();
  } catch (...) {
    // Reset on error too, or every later temporary loop on this thread would be refused.
    running_ = false;
    throw;
  }
  running_ = false;
}

void TemporaryEventLoop::run_while(const std::function<bool()>& pending) {
  running_ = true;
  context_.restart();
  try {
    // Stops when the predicate turns false or when `run_one` finds no work (0). If the task is
    // still pending at that point, `run_until_task_done` reports "event loop stopped before the
    // task finished".
    while (pending() && context_.run_one() > 0) {
    }
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

namespace detail {

bool runs_in_this_thread(const asio::any_io_executor& executor) {
  // Only io_context executors can be asked; any other kind reports false, so the deadlock check in
  // `run_blocking` does not catch it.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  // Compares context addresses, so two executors of one io_context with different properties count
  // as the same loop.
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

void log_pinned_call(std::string_view name, std::string_view mode) {
  log::get("quarnel.async")->debug("Calling coroutine \"{}\" {}", name, mode);
}

void check_own_executor(const asio::any_io_executor& executor) {
  if (!executor) throw RuntimeError("object must define an event loop!");
}

}  // namespace detail
}  // namespace quarnel_firmware_api
