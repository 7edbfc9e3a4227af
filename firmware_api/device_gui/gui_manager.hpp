// The bridge that lets background threads run work on the GUI thread.
//
// `GuiManager` keeps a thread-safe FIFO of work items. A single-shot timer on
// the GUI thread polls it every `poll_interval` (100 ms by default): the poll
// runs every item in posting order until the queue is empty (items posted
// while it runs included), logs an item that throws and goes on, and only
// then schedules the next poll. So a poll never re-enters itself, even when
// an item runs a modal dialog with its own event loop.
//
// Threads: `enqueue_work_item` and `future_then` from any thread; `shutdown`
// and the destructor on the GUI thread. The mutex guards only the flag
// "open" together with the append; items run without any lock held.
//
// Ownership: the manager is a QObject, normally a child of the root window,
// so destroying the window destroys it; items still queued are then dropped
// (never run), which also breaks the promises of `run_on_gui_thread`. Work on
// other threads keeps the manager's `handle()`, which outlives it.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/concurrency/queues.hpp"

class QWidget;

namespace quarnel_firmware_api::device_gui {

// Raised by `enqueue_work_item` once the manager has been shut down.
QFA_DECLARE_ERROR(GuiManagerError, public virtual RuntimeError);

// The manager's queue and its flag "open", apart from the QObject: work on
// other threads holds this (`GuiManager::handle()`), never the manager, so
// that it may outlive the window. Once the manager is shut down or destroyed
// the handle is closed and drops what is posted to it. Any thread.
class GuiHandle {
 public:
  using WorkItem = std::function<void()>;
  // False (the item dropped) when closed.
  bool try_enqueue(WorkItem item);
  // Raises GuiManagerError "Cannot enqueue work to closed GUI manager" when closed.
  void enqueue(WorkItem item);
  bool is_open() const;

 private:
  friend class GuiManager;
  void close();

  mutable std::mutex mutex_;
  bool open_ = true;
  BlockingQueue<WorkItem> queue_;
};

class GuiManager : public QObject {
  Q_OBJECT
 public:
  using WorkItem = std::function<void()>;
  static constexpr std::chrono::milliseconds DEFAULT_POLL_INTERVAL{100};

  // Schedules the first poll `poll_interval` from now. Construct on the GUI
  // thread.
  explicit GuiManager(QObject* root = nullptr, std::chrono::milliseconds poll_interval = DEFAULT_POLL_INTERVAL);
  // Drops the items still queued. An item may destroy the window (and so the
  // manager) while the poll runs it; the poll then ends at once.
  ~GuiManager() override;

  // Any thread. Appends the item; raises GuiManagerError "Cannot enqueue work
  // to closed GUI manager" after `shutdown`.
  void enqueue_work_item(WorkItem item);
  // Any thread: the callable with its arguments, bound by value.
  template <typename Fn, typename... Args>
  requires(sizeof...(Args) > 0) void enqueue_work_item(Fn fn, Args... args) {
    enqueue_work_item(
        WorkItem([fn = std::move(fn), args = std::make_tuple(std::move(args)...)]() mutable { std::apply(fn, args); }));
  }

  // Any thread. Arranges for `done_cb(result)` or `catch_cb(error)` to run on
  // the GUI thread when `future` completes (an error without `catch_cb` is
  // dropped).
  //
  // Works with `Future<R>` (`done_cb(R)`, or `done_cb()` for void) and with
  // `AnyFuture` (`done_cb(std::any)`).
  template <typename Future, typename DoneCb>
  requires(!is_progress_future_v<Future>) void future_then(const Future& future, DoneCb done_cb,
                                                           std::function<void(std::exception_ptr)> catch_cb = {});
  // The same for a job with progress; besides, `progress_cb(update)` runs on
  // the GUI thread with each of the job's updates, as the `Update` it sent,
  // when the future has its progress hook (`set_progress_callback`). A
  // future without the hook gets no progress callback, and that is no error.
  template <typename R, typename Update, typename DoneCb>
  void future_then(const ProgressFuture<R, Update>& future, DoneCb done_cb,
                   std::function<void(std::exception_ptr)> catch_cb = {},
                   std::type_identity_t<ProgressCallback<Update>> progress_cb = {});

  // GUI thread. Marks the manager closed, then runs every item still queued
  // on the calling thread.
  void shutdown();
  bool is_open() const;

  // GUI thread: one poll now (what the timer runs), without rescheduling.
  void run_pending();
  std::size_t pending() const { return core_->queue_.size(); }

  // Any thread: what work running on other threads keeps in place of the
  // manager (see `GuiHandle`).
  std::shared_ptr<GuiHandle> handle() const { return core_; }

 private:
  void poll();

  std::chrono::milliseconds poll_interval_;
  QTimer timer_;
  // Completion callbacks of jobs that outlive the window still hold it and
  // then find it closed.
  std::shared_ptr<GuiHandle> core_ = std::make_shared<GuiHandle>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // GUI thread only
};

// Any worker thread (never the GUI thread, where it would wait for itself):
// runs `fn` on the GUI thread through the manager's handle and waits for its
// result, at most `timeout` when given. Several workers may wait at once;
// their calls run one after another in posting order. Rethrows what `fn`
// throws; raises GuiManagerError when the manager is closed or drops the
// call (window gone) and RuntimeError "No answer from the GUI thread" on
// time-out. Work that may outlive the window keeps the handle, not the
// manager.
template <typename Fn>
auto run_on_gui_thread(const std::shared_ptr<GuiHandle>& gui, Fn fn,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) -> std::invoke_result_t<Fn&>;
template <typename Fn>
auto run_on_gui_thread(GuiManager& manager, Fn fn, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
    -> std::invoke_result_t<Fn&> {
  return run_on_gui_thread(manager.handle(), std::move(fn), timeout);
}

// Any worker thread: asks the user a yes/no question in a modal box on the
// GUI thread and waits for the answer (true for "Yes").
bool ask_yes_no(const std::shared_ptr<GuiHandle>& gui, QWidget* parent, const QString& title, const QString& question);
inline bool ask_yes_no(GuiManager& manager, QWidget* parent, const QString& title, const QString& question) {
  return ask_yes_no(manager.handle(), parent, title, question);
}

// ---------------------------------------------------------------- templates

template <typename Future, typename DoneCb>
requires(!is_progress_future_v<Future>) void GuiManager::future_then(const Future& future, DoneCb done_cb,
                                                                     std::function<void(std::exception_ptr)> catch_cb) {
  // A job may end after the window (and this manager) is gone; its handlers
  // are then dropped quietly.
  std::shared_ptr<GuiHandle> core = core_;
  // The handler's parameter is the future's own type, not `auto`: inside a
  // generic lambda clang checks the branch for the other kind of result too.
  future.add_done_callback([core, done_cb = std::move(done_cb), catch_cb = std::move(catch_cb)](const Future& done) {
    WorkItem item;
    if (auto error = done.exception()) {
      if (!catch_cb) return;
      item = [catch_cb, error] { catch_cb(error); };
    } else if constexpr (std::is_void_v<decltype(done.result())>) {
      item = [done_cb] { done_cb(); };
    } else {
      item = [done_cb, result = done.result()] { done_cb(result); };
    }
    core->try_enqueue(std::move(item));
  });
}

template <typename R, typename Update, typename DoneCb>
void GuiManager::future_then(const ProgressFuture<R, Update>& future, DoneCb done_cb,
                             std::function<void(std::exception_ptr)> catch_cb,
                             std::type_identity_t<ProgressCallback<Update>> progress_cb) {
  future_then(static_cast<const ::quarnel_firmware_api::Future<R>&>(future), std::move(done_cb), std::move(catch_cb));
  if (progress_cb && future.has_progress_hook()) {
    std::shared_ptr<GuiHandle> core = core_;
    future.set_progress_callback([core, progress_cb = std::move(progress_cb)](const Update& update) {
      WorkItem item = [progress_cb, update] { progress_cb(update); };
      core->try_enqueue(std::move(item));
    });
  }
}

template <typename Fn>
auto run_on_gui_thread(const std::shared_ptr<GuiHandle>& gui, Fn fn, std::optional<std::chrono::milliseconds> timeout)
    -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  // The queued item owns the only reference to the promise, so dropping the
  // item (window destroyed) breaks the promise and wakes the worker.
  gui->enqueue([promise = std::move(promise), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (timeout && result.wait_for(*timeout) != std::future_status::ready) {
    throw RuntimeError("No answer from the GUI thread");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw GuiManagerError("GUI manager closed before the call ran");
  }
}

}  // namespace quarnel_firmware_api::device_gui
