/*
 * Implements the request client's runtime: a per-request completion object, a dispatcher that runs
 * every request as a coroutine on one io_context worker thread, and the client's start/stop
 * lifecycle. `RestClient::queue_request` makes a `RequestFuture` and hands it to
 * `AsyncDispatcher::queue`, which posts it to the worker; `process` takes a global slot and then
 * the URI's own slot, pushes the serialized packet, and sleeps on an `AnswerSlot` timer. The event
 * consumer posts transmission events into `on_event`, which fills the slot waiting on that URI.
 * `mutex` guards `running`, `in_flight`, `transmission` and `worker_finished`, and `recheck` wakes
 * `stop` through its drain, close and worker-end phases.
 */
#include "firmware_api/rest/rest_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>

#include "firmware_api/concurrency/asyncio_util.hpp"
#include "firmware_api/link/device_logging.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/core/error_text.hpp"

namespace quarnel_firmware_api {
namespace {

// Count of the global semaphore when no limit is set, so an unset limit still allows at most 1000
// requests at once.
constexpr std::size_t UNLIMITED_REQUESTS = 1000;
// Message of every 502 given when the client is not running, has no transmission, or the link
// reported a close.
constexpr std::string_view CLOSED = "Transmission is closed";

log::Logger logger() { return log::get("quarnel.device.rest"); }

// Turns fractional seconds into steady_clock ticks, e.g. 0.5 becomes 500 ms; `duration_cast`
// truncates toward zero.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---------------------------------------------------------------------------
// RequestFuture

std::shared_ptr<RequestFuture::Condition> RequestFuture::thread_condition() {
  // Made on a thread's first use and shared by every future built on that thread; the shared_ptr
  // keeps it alive for futures that outlive the thread.
  thread_local std::shared_ptr<Condition> condition = std::make_shared<Condition>();
  return condition;
}

// Method and URI are copied now because `request_` is only a weak reference and the request may be
// gone when `fulfill` logs.
RequestFuture::RequestFuture(const std::shared_ptr<Request>& request)
    : method_(request->method()), uri_(request->uri()), request_(request), condition_(thread_condition()) {}

// Returns a copy of the completion, so several waiters can each obtain it.
RequestCompletion RequestFuture::wait() {
  std::unique_lock lock(condition_->mutex);
  // The condition is shared by every request of the starting thread: each
  // wake-up re-checks this request's own flag.
  condition_->cv.wait(lock, [&] { return done_.load(); });
  return completion_;
}

bool RequestFuture::done() const { return done_.load(); }

// `done_` is checked under the same mutex that `fulfill` holds while swapping out callbacks, so a
// callback is either stored and run by `fulfill` or run here right away on the caller's thread,
// never lost and never run twice.
void RequestFuture::add_done_callback(std::function<void()> callback) {
  {
    std::lock_guard lock(condition_->mutex);
    if (!done_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// With a message the text is code plus message, e.g. 504 and "Timeout" give "504 Timeout"; without
// one it is the code's standard message, or empty when there is none.
void RequestFuture::fulfill(int status_code, std::optional<PacketData> data, std::optional<std::string> message) {
  std::string status_message = message ? fmt::format("{} {}", status_code, *message)
                                       : status_code_message(status_code).value_or("");
  if (status_code != STATUS_CODE_OK)
    logger()->debug("request {} {} failed: {}", to_string(method_), uri_, status_message);
  // Callbacks are taken out under the lock and run after it is released, so a callback may itself
  // call `wait` or `add_done_callback` without deadlocking on the shared mutex.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(condition_->mutex);
    // Check and set share one lock, so a second completion throws before `completion_` is
    // overwritten.
    if (done_) throw RuntimeError("request completed twice");
    completion_ = RequestCompletion{status_code, std::move(status_message), std::move(data)};
    done_ = true;
    callbacks.swap(callbacks_);
  }
  // Wakes every waiter of the shared condition; the others re-check their own flag and sleep
  // again.
  condition_->cv.notify_all();
  for (auto& callback : callbacks) {
    // Each callback is isolated: an exception is logged and the remaining callbacks still run.
    try {
      callback();
    } catch (...) {
      log::log_error(logger(), spdlog::level::err, "Exception in request completion callback",
                     std::current_exception());
    }
  }
}

// ---------------------------------------------------------------------------
// AsyncDispatcher

struct AsyncDispatcher::Impl {
  // What a transmission event delivers to the request waiting on its URI.
  struct Outcome {
    int status_code;
    std::optional<PacketData> data;
    std::optional<std::string> message;
  };
  // Where the answer to the one request of a URI that is on the link lands.
  struct AnswerSlot {
    // The timer is the wake signal: `process` waits on it, and `fill` or `cancel` wake that wait
    // early by cancelling it.
    explicit AnswerSlot(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::optional<Outcome> outcome;
    bool cancelled = false;

    void fill(Outcome o) {
      outcome = std::move(o);
      timer.cancel();
    }
    void cancel() {
      cancelled = true;
      timer.cancel();
    }
  };
  // The semaphore of count 1 lets one request per URI reach the link at a time; `references`
  // counts coroutines that entered, and `slot` is the pending answer of the one on the link.
  struct UriContext {
    explicit UriContext(asio::io_context& io) : semaphore(io.get_executor(), 1) {}
    AsyncSemaphore semaphore;
    int references = 0;
    std::shared_ptr<AnswerSlot> slot;
  };

  // Members are built in declaration order, so `io` exists before `consumer` whose callbacks post
  // onto it; routing events through `io` keeps all context and slot state on the worker thread.
  Impl(std::shared_ptr<Transmission> transmission, std::shared_ptr<const PacketSerializer> serializer,
       double request_timeout_s, std::optional<std::size_t> limit, double shutdown_timeout_s)
      : owner(std::move(transmission)),
        serializer(std::move(serializer)),
        request_timeout(seconds(request_timeout_s)),
        shutdown_timeout(seconds(shutdown_timeout_s)),
        global(io.get_executor(), limit.value_or(UNLIMITED_REQUESTS)),
        work(asio::make_work_guard(io)),
        consumer(
            *owner, [this](const Event& event) { asio::post(io, [this, event] { on_event(event); }); }, nullptr,
            [this] { asio::post(io, [this] { on_shutdown(); }); }) {}

  // Owned for the whole life of the dispatcher; `transmission` below is the
  // reference that the shutdown step clears.
  std::shared_ptr<Transmission> owner;
  std::shared_ptr<const PacketSerializer> serializer;
  std::chrono::steady_clock::duration request_timeout;
  std::chrono::steady_clock::duration shutdown_timeout;

  // Guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable recheck;
  // True from the end of `start` until `stop_running`; `queue` and `process` both check it.
  bool running = false;
  // Requests posted and not yet finished; raised in `queue` under the same lock as the `running`
  // check, lowered at the end of `process`, and `stop` waits for zero.
  std::size_t in_flight = 0;
  // Cleared by `on_shutdown`; `stop` waits for it to become null.
  std::shared_ptr<Transmission> transmission;
  bool worker_finished = false;

  // Touched only on the worker thread.
  asio::io_context io;
  AsyncSemaphore global;
  std::map<std::string, std::shared_ptr<UriContext>, std::less<>> contexts;
  // Keeps `io.run()` from returning while no handler is queued; `stop` and the destructor reset it
  // so the worker can end.
  asio::executor_work_guard<asio::io_context::executor_type> work;

  std::thread worker;
  EventConsumerThread consumer;

  // A failing completion, such as a second one, is logged instead of escaping into the coroutine.
  void complete(RequestFuture& future, int status_code, std::optional<PacketData> data = std::nullopt,
                std::optional<std::string> message = std::nullopt) {
    try {
      future.fulfill(status_code, std::move(data), std::move(message));
    } catch (...) {
      log::log_error(logger(), spdlog::level::err, "Completing request failed", std::current_exception());
    }
  }

  std::shared_ptr<UriContext> enter_context(const std::string& uri) {
    auto& context = contexts[uri];
    if (!context) context = std::make_shared<UriContext>(io);
    ++context->references;
    return context;
  }

  // The entry is erased when its last user leaves, so the map does not keep every URI ever
  // requested.
  void leave_context(const std::string& uri, const std::shared_ptr<UriContext>& context) {
    if (--context->references == 0) contexts.erase(uri);
  }

  // The global slot is taken before the URI slot, so requests waiting behind a busy URI already
  // count against the limit.
  asio::awaitable<void> process(std::shared_ptr<Request> request, std::shared_ptr<RequestFuture> future) {
    co_await global.acquire();
    const std::string uri = request->uri();
    auto context = enter_context(uri);
    // Answers are matched by URI alone, so only one request per URI may be outstanding.
    co_await context->semaphore.acquire();
    std::shared_ptr<AnswerSlot> slot;
    try {
      bool is_running;
      std::shared_ptr<Transmission> link;
      {
        std::lock_guard lock(mutex);
        is_running = running;
        link = transmission;
      }
      if (!is_running) {
        complete(*future, STATUS_CODE_BADGATE, std::nullopt, std::string(CLOSED));
      } else {
        // The slot is installed before the push so that an answer event, which runs later on this
        // same thread, finds it.
        slot = std::make_shared<AnswerSlot>(io);
        context->slot = slot;
        if (!link) {
          complete(*future, STATUS_CODE_BADGATE, std::nullopt, std::string(CLOSED));
        } else {
          auto packet = serializer->serialize_request(request->request_serializer());
          link->push(std::move(packet));
          // Expiry is set after the push, so the time-out counts from sending.
          slot->timer.expires_after(request_timeout);
          // A cancel that happens before `async_wait` starts would not wake it, so an already
          // filled or cancelled slot skips the wait.
          if (!slot->outcome && !slot->cancelled) {
            asio::error_code ec;
            // `redirect_error` keeps the abort caused by `fill` or `cancel` from throwing; the
            // reason for waking is read from the slot below.
            co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          // An answer wins over cancellation; when neither happened the timer expired, giving 504
          // "Timeout".
          if (slot->outcome)
            complete(*future, slot->outcome->status_code, std::move(slot->outcome->data),
                     std::move(slot->outcome->message));
          else if (slot->cancelled)
            complete(*future, STATUS_CODE_BADGATE, std::nullopt, std::string(CLOSED));
          else
            complete(*future, STATUS_CODE_GATEWAYTO, std::nullopt, std::string("Timeout"));
        }
      }
    } catch (...) {
      // A failure while serializing or pushing completes the request with `STATUS_CODE_INTERR` and
      // the exception's one-line text.
      auto error = std::current_exception();
      log::log_error(logger(), spdlog::level::debug, "Request failure reason", error);
      complete(*future, STATUS_CODE_INTERR, std::nullopt, exception_to_oneliner(error));
    }
    // The context's slot is cleared only if it is still this request's, since `take_slot` or
    // `stop_running` may already have detached it.
    if (slot && context->slot == slot) {
      slot->cancel();
      context->slot.reset();
    }
    // Resources are released in reverse order of acquisition, and `in_flight` drops last, so
    // `stop` sees zero only after contexts are cleaned up.
    context->semaphore.release();
    leave_context(uri, context);
    global.release();
    std::lock_guard lock(mutex);
    if (--in_flight == 0) recheck.notify_all();
  }

  // Detaching the slot makes one answer fill at most one request; an answer with no waiting slot,
  // e.g. after a time-out, is dropped.
  std::shared_ptr<AnswerSlot> take_slot(const std::string& uri) {
    auto it = contexts.find(uri);
    if (it == contexts.end() || !it->second->slot) return nullptr;
    return std::exchange(it->second->slot, nullptr);
  }

  // Incoming packets are decoded as responses; error events carry the sent request packet, which
  // is decoded to recover its URI.
  void on_event(const Event& event) {
    try {
      if (event.meta && *event.meta == Transmission::META_INCOMING) {
        auto answer = serializer->deserialize_response(event.data);
        if (auto slot = take_slot(answer.uri)) slot->fill(Outcome{answer.status_code, std::move(answer.data), {}});
      } else if (Transmission::is_error_meta(event.meta)) {
        auto sent = serializer->deserialize_request(event.data);
        // Any other error meta gives 502 "Transmission error"; TO gives 504 "Timeout", NACK gives
        // 502 "Nack", CLOSE gives 502 with the closed text.
        int status = STATUS_CODE_BADGATE;
        std::string message = "Transmission error";
        if (*event.meta == Transmission::META_ERROR_TO) {
          status = STATUS_CODE_GATEWAYTO;
          message = "Timeout";
        } else if (*event.meta == Transmission::META_ERROR_NACK) {
          message = "Nack";
        } else if (*event.meta == Transmission::META_ERROR_CLOSE) {
          message = std::string(CLOSED);
        }
        if (auto slot = take_slot(sent.uri)) slot->fill(Outcome{status, std::nullopt, std::move(message)});
      } else {
        logger()->warn("Ignored Transmission event: {}", event.meta.value_or("None"));
      }
    } catch (...) {
      // An undecodable event is dropped, and the request waiting on it runs to its time-out.
      log::log_error(logger(), spdlog::level::err, "Dropped undecodable packet: " + exception_to_oneliner(std::current_exception()),
                     std::current_exception());
    }
  }

  // `exchange` makes this idempotent: only the first call cancels pending slots, whose coroutines
  // then complete with 502.
  void stop_running() {
    bool was_running;
    {
      std::lock_guard lock(mutex);
      was_running = std::exchange(running, false);
    }
    if (!was_running) return;
    for (auto& [uri, context] : contexts) {
      if (context->slot) std::exchange(context->slot, nullptr)->cancel();
    }
  }

  // Runs when the consumer reports the transmission has shut down; clearing `transmission`
  // releases the second wait in `stop`.
  void on_shutdown() {
    logger()->debug("Transmission has shut down");
    {
      std::lock_guard lock(mutex);
      if (transmission) std::exchange(transmission, nullptr)->close();
    }
    stop_running();
    std::lock_guard lock(mutex);
    recheck.notify_all();
  }
};

AsyncDispatcher::AsyncDispatcher(std::shared_ptr<Transmission> transmission,
                                 std::shared_ptr<const PacketSerializer> serializer, double request_timeout_s,
                                 std::optional<std::size_t> concurrent_requests_limit, double shutdown_timeout_s)
    : impl_(std::make_unique<Impl>(std::move(transmission), std::move(serializer), request_timeout_s,
                                   concurrent_requests_limit, shutdown_timeout_s)) {}

AsyncDispatcher::~AsyncDispatcher() {
  if (impl_->worker.joinable()) {
    // Only reached when `stop` was never called on a started dispatcher.
    impl_->owner->close();
    impl_->work.reset();
    impl_->io.stop();
    impl_->worker.join();
  }
}

// The transmission starts first, so if it throws nothing else has started; the consumer starts
// after the worker, and `running` is set last, so `queue` rejects requests until both threads are
// up.
void AsyncDispatcher::start() {
  auto& d = *impl_;
  d.owner->start();
  {
    std::lock_guard lock(d.mutex);
    d.transmission = d.owner;
  }
  // The worker captures the Impl by reference; `stop` either joins it or keeps the dispatcher
  // alive for good.
  d.worker = std::thread([&d] {
    try {
      d.io.run();
    } catch (...) {
      log::log_error(logger(), spdlog::level::err, "AsyncDispatcher worker failed", std::current_exception());
    }
    std::lock_guard lock(d.mutex);
    d.worker_finished = true;
    d.recheck.notify_all();
  });
  d.consumer.start();
  std::lock_guard lock(d.mutex);
  d.running = true;
}

void AsyncDispatcher::queue(std::shared_ptr<Request> request, std::shared_ptr<RequestFuture> future) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.running) {
      ++d.in_flight;
      // The coroutine is spawned from inside the posted handler, so it is created and run on the
      // worker thread.
      asio::post(d.io, [&d, request = std::move(request), future = std::move(future)]() mutable {
        asio::co_spawn(d.io, d.process(std::move(request), std::move(future)), [](const std::exception_ptr& error) {
          if (error) log::log_error(logger(), spdlog::level::err, "Request task failed", error);
        });
      });
      return;
    }
  }
  // Completed on the caller's thread after the lock is released.
  d.complete(*future, STATUS_CODE_BADGATE, std::nullopt, std::string(CLOSED));
}

// Each of the three waits is bounded by the shutdown time-out; a time-out is logged and the
// sequence continues.
void AsyncDispatcher::stop() {
  auto& d = *impl_;
  // Posted so that slot cancellation happens on the worker, and later `process` calls find the
  // client not running.
  asio::post(d.io, [&d] { d.stop_running(); });
  logger()->debug("Draining all requests ...");
  std::unique_lock lock(d.mutex);
  if (!d.recheck.wait_for(lock, d.shutdown_timeout, [&] { return d.in_flight == 0; }))
    logger()->error("Waiting until all requests have been completed timed out!");
  // Skipped when `on_shutdown` has already cleared the transmission.
  if (d.transmission) {
    logger()->debug("Closing transmission ...");
    d.transmission->close();
  }
  if (!d.recheck.wait_for(lock, d.shutdown_timeout, [&] { return d.transmission == nullptr; }))
    logger()->error("Waiting until transmission has been closed timed out!");
  lock.unlock();

  logger()->debug("Terminate worker ...");
  d.work.reset();
  // `io.stop` is posted, so it runs only after the handlers queued before it.
  asio::post(d.io, [&d] { d.io.stop(); });
  lock.lock();
  const bool finished = d.recheck.wait_for(lock, d.shutdown_timeout, [&] { return d.worker_finished; });
  lock.unlock();
  if (finished) {
    d.worker.join();
    logger()->debug("Stopped");
  } else {
    logger()->error("AsyncDispatcher did not terminate in time");
    // The worker is stuck in a handler; keep everything it touches alive.
    d.worker.detach();
    // A deliberately never-freed copy of the owner, so the dispatcher and its Impl are never
    // destroyed while the detached worker may still use them; this needs the dispatcher to be
    // owned by a shared_ptr, as the client's is, or `shared_from_this` throws.
    new std::shared_ptr<AsyncDispatcher>(shared_from_this());
  }
}

// ---------------------------------------------------------------------------
// RestClient

RestClient::RestClient(std::shared_ptr<Transmission> transmission,
                       std::shared_ptr<const PacketSerializer> packet_serializer, RestClientSettings settings)
    : settings_(settings) {
  // A null limit is accepted and becomes 1000 in the dispatcher.
  if (settings_.concurrent_requests_limit && *settings_.concurrent_requests_limit == 0)
    throw ValueError("concurrent_requests_limit must be greater than 0");
  if (!transmission) throw ValueError("transmission must not be null");
  dispatcher_ = std::make_shared<AsyncDispatcher>(std::move(transmission), std::move(packet_serializer),
                                                  request_timeout_s(), settings_.concurrent_requests_limit,
                                                  settings_.shutdown_timeout_s);
}

// Stopping errors are logged here rather than thrown from the destructor.
RestClient::~RestClient() {
  try {
    stop();
  } catch (...) {
    log::log_error(logger(), spdlog::level::err, "Stopping RestClient failed", std::current_exception());
  }
}

double RestClient::request_timeout_s() const {
  return settings_.request_timeout_s.value_or(DEFAULT_REQUEST_TIMEOUT);
}

// `started_` is set only after the dispatcher's start returns, so it stays false when that start
// throws.
RestClient& RestClient::start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (started_) throw RuntimeError("RestClient can be started only once");
  dispatcher_->start();
  started_ = true;
  return *this;
}

RestClient& RestClient::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  // Before a start, `stop` does nothing and leaves `stopped_` false.
  if (!started_ || stopped_) return *this;
  stopped_ = true;
  dispatcher_->stop();
  return *this;
}

void RestClient::queue_request(const std::shared_ptr<Request>& request) {
  auto future = std::make_shared<RequestFuture>(request);
  // The future is attached before queuing because `queue` may complete it at once with 502.
  request->attach_future(future);
  dispatcher_->queue(request, std::move(future));
}

std::unique_ptr<JsonRestClient> make_json_rest_client(std::shared_ptr<Transmission> transmission,
                                                      RestClientSettings settings, JsonPacketForm form) {
  auto filtered = std::make_shared<PacketLogFilter>(std::move(transmission));
  // The raw-transfer form uses the raw serializer even for the JSON client.
  if (form == JsonPacketForm::raw_transfer)
    return std::make_unique<JsonRestClient>(filtered, std::make_shared<PacketRawTransferRequestSerializer>(),
                                            settings);
  return std::make_unique<JsonRestClient>(filtered, std::make_shared<PacketJsonTransferRequestSerializer>(),
                                          settings);
}

std::unique_ptr<RawRestClient> make_raw_rest_client(std::shared_ptr<Transmission> transmission,
                                                    RestClientSettings settings) {
  auto filtered = std::make_shared<PacketLogFilter>(std::move(transmission));
  return std::make_unique<RawRestClient>(filtered, std::make_shared<PacketRawTransferRequestSerializer>(), settings);
}

}  // namespace quarnel_firmware_api
