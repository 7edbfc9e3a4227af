/*
 * Implements the thread-pool executor and the shared state behind its futures. `FutureStateBase`
 * guards a status (pending, running, finished, cancelled), an error and a callback list with one
 * mutex. Completion wakes waiters and then runs the callbacks outside the lock. The workers share
 * a `Core` (queue, running count, shutdown flag, condition variable) through a shared_ptr, so a
 * detached worker keeps it alive after the executor is gone. Tasks are queued by `enqueue`, taken
 * in FIFO order, and `shutdown` stops new tasks, can cancel the queued ones, and joins the
 * workers.
 */
#include "firmware_api/concurrency/executor.hpp"

#include <algorithm>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace detail {

bool FutureStateBase::cancel() {
  std::unique_lock lock(mutex_);
  // Cancelling twice reports success again; a running or finished future cannot be cancelled.
  if (status_ == Status::cancelled) return true;
  if (status_ != Status::pending) return false;
  status_ = Status::cancelled;
  // Waiters and `rethrow_if_error` then see a `CancelledError` like any other error.
  error_ = std::make_exception_ptr(CancelledError("cancelled"));
  finish(lock);
  return true;
}

bool FutureStateBase::set_running() {
  std::lock_guard lock(mutex_);
  // False tells the caller the future was cancelled before it started; starting a future that is
  // running or finished throws instead.
  if (status_ == Status::cancelled) return false;
  if (status_ != Status::pending) throw RuntimeError("future already started");
  status_ = Status::running;
  return true;
}

void FutureStateBase::set_exception(std::exception_ptr error) {
  std::unique_lock lock(mutex_);
  // A cancelled future counts as complete, so a later `set_exception` on it throws.
  check_not_complete();
  error_ = std::move(error);
  finish(lock);
}

bool FutureStateBase::done() const {
  std::lock_guard lock(mutex_);
  return complete();
}

bool FutureStateBase::running() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::running;
}

bool FutureStateBase::cancelled() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::cancelled;
}

void FutureStateBase::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return complete(); });
}

bool FutureStateBase::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return complete(); });
}

std::exception_ptr FutureStateBase::exception() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return complete(); });
  return error_;
}

void FutureStateBase::add_done_callback(Callback callback) {
  std::unique_lock lock(mutex_);
  // While the completing thread still runs earlier callbacks, a new one joins
  // its list so that attachment order holds across threads.
  if (!complete() || dispatching_) {
    callbacks_.push_back(std::move(callback));
    return;
  }
  // The mutex is released first, so the callback may call back into this future without
  // deadlocking.
  lock.unlock();
  run_callback(callback);
}

void FutureStateBase::check_not_complete() const {
  if (complete()) throw RuntimeError("future already completed");
}

void FutureStateBase::finish(std::unique_lock<std::mutex>& lock) {
  // A cancelled future keeps its status, so `cancelled()` stays true after completion.
  if (status_ != Status::cancelled) status_ = Status::finished;
  // Waiters are woken before the callbacks run, so they do not wait on slow callbacks.
  cv_.notify_all();
  dispatch(lock);
}

void FutureStateBase::rethrow_if_error() const {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

void FutureStateBase::dispatch(std::unique_lock<std::mutex>& lock) {
  dispatching_ = true;
  while (!callbacks_.empty()) {
    // Callbacks added during a round land in the fresh list, because `dispatching_` is set, and
    // run in the next round. With A running, B added by another thread runs after A.
    auto batch = std::exchange(callbacks_, {});
    lock.unlock();
    for (const auto& callback : batch) run_callback(callback);
    lock.lock();
  }
  dispatching_ = false;
}

void FutureStateBase::run_callback(const Callback& callback) {
  try {
    // `shared_from_this` requires that the state is owned by a shared_ptr.
    callback(shared_from_this());
  } catch (...) {
    log::log_error(log::get("quarnel_firmware_api.executor"), spdlog::level::err,
                   "exception calling callback for future", std::current_exception());
  }
}

}  // namespace detail

Executor::Executor(std::size_t n_workers) {
  // A request for 0 workers gives 1.
  n_workers = std::max<std::size_t>(n_workers, 1);
  workers_.reserve(n_workers);
  // Each worker holds its own copy of the core pointer, not `this`, so it never refers to a
  // destroyed executor.
  for (std::size_t i = 0; i < n_workers; ++i) workers_.emplace_back([core = core_] { worker_loop(core); });
}

Executor::~Executor() {
  shutdown(true);
  // Only a worker destroying its own executor can leave a thread unjoined.
  for (auto& worker : workers_) {
    // A joinable `std::thread` must not be destroyed, so any thread still joinable is detached
    // here.
    if (worker.joinable()) worker.detach();
  }
}

void Executor::enqueue(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shutdown) throw RuntimeError("cannot schedule new futures after shutdown");
    core_->queue.push_back(std::move(task));
  }
  core_->cv.notify_one();
}

bool Executor::enqueue_if_idle(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shutdown) throw RuntimeError("cannot schedule new futures after shutdown");
    // Counts queued tasks as busy. With 4 workers, 3 running and 1 queued, 3 + 1 >= 4 refuses the
    // task.
    if (core_->running + core_->queue.size() >= workers_.size()) return false;
    core_->queue.push_back(std::move(task));
  }
  core_->cv.notify_one();
  return true;
}

void Executor::worker_loop(const std::shared_ptr<Core>& core) {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(core->mutex);
      core->cv.wait(lock, [&] { return !core->queue.empty() || core->shutdown; });
      // After shutdown, workers still take queued tasks and leave only when the queue is empty.
      if (core->queue.empty()) return;
      task = std::move(core->queue.front());
      core->queue.pop_front();
      // Counted under the lock, so `enqueue_if_idle` never sees a task that is neither queued nor
      // running.
      ++core->running;
    }
    // `run` stores every error in the future; the call's own objects are
    // destroyed here, still on the worker.
    task->run();
    // The task is destroyed before `running` drops, so its objects are gone by the time it stops
    // counting as busy.
    task.reset();
    std::lock_guard lock(core->mutex);
    --core->running;
  }
}

void Executor::shutdown(bool wait, bool cancel_pending) {
  std::deque<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->shutdown = true;
    if (cancel_pending) dropped = std::exchange(core_->queue, {});
  }
  core_->cv.notify_all();
  // Cancelled outside the lock, because cancelling may run done callbacks that schedule new work.
  for (auto& task : dropped) task->cancel();
  dropped.clear();
  if (!wait) return;
  // Stops two threads shutting down at once from joining the same worker.
  std::lock_guard join_lock(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
}

}  // namespace quarnel_firmware_api
