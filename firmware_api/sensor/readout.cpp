/*
 * Reads the signal storage buckets of several sensors as one stream, newest first across sensors.
 * ReadoutTasks runs one lookup coroutine per unfinished sensor, which walks that sensor's bucket
 * chain and pushes entries into a shared heap. One worker takes entries once no lookup can still
 * add a newer one, runs bucket reads with bounded concurrency and hands results, in the order the
 * reads started, to a bounded result queue. A coordinator ends the lookups, queues the end entry,
 * adds error elements for broken chains and closes the stream. Reader (for coroutines) and
 * BucketStream (blocking, on its own loop) pull elements with next. All tasks are spawned on one
 * executor, share fields without locks and wake each other through Notifier.
 */
#include "firmware_api/sensor/readout.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "firmware_api/concurrency/asyncio_util.hpp"
#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/sensor/storage_answer.hpp"

// GCC 12 takes the frame of some asio coroutines with several co_return
// paths for a mismatched new/delete pair (asio allocates and frees the frame
// with its own matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarnel_firmware_api {
namespace {

using storage_answer::json_int;
using storage_answer::json_text_field;
using storage_answer::logger;

// Empty sensor ids appear as "None" in log and error texts.
std::string none_or(const std::string& text) { return text.empty() ? "None" : text; }
// Error records carry no sensor for an empty id.
std::optional<std::string> known_sensor(const std::string& sensor_id) {
  return sensor_id.empty() ? std::nullopt : std::optional(sensor_id);
}

// A wake-up point for the readout's tasks on one loop: each waiter has its
// own timer, so `notify_all` reaches every waiter and none is lost.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void notify_all() {
    // Cancelling a waiter's timer completes its wait. Clearing the list means a waiter that
    // arrives later waits for the next notify_all.
    for (auto& timer : waiters_) timer->cancel();
    waiters_.clear();
  }
  // Returns after the next `notify_all`; raises operation_aborted when the
  // waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    // The timer never expires by itself, so the wait ends only through notify_all or cancellation
    // of the waiting coroutine.
    auto timer = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    asio::error_code ec;
    // The aborted wait is expected on every notification, so its error is taken into ec rather
    // than raised.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer is still listed when the coroutine was cancelled rather than notified; erasing it
    // keeps later notify_all calls from touching a finished waiter.
    std::erase(waiters_, timer);
    auto state = co_await asio::this_coro::cancellation_state;
    // Both a notification and a cancellation end the timer wait the same way, and only the
    // coroutine's cancellation state tells them apart.
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }

 private:
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Waits for a request without raising; gives its status code.
asio::awaitable<int> settle(const std::shared_ptr<JsonRequest>& request) {
  // A failed request ends here without an exception. Its status code, such as STATUS_CODE_NOTFOUND
  // for a missing list entry, is left for the caller to judge.
  try {
    co_await request->async_wait();
  } catch (const RequestError&) {
  }
  co_return request->status_code();
}

}  // namespace

// ---------------------------------------------------------------------------
// The readout's tasks

struct ReadoutTasks : std::enable_shared_from_this<ReadoutTasks> {
  // A bucket to read, ordered newest first across sensors; the end entry
  // (no info, key 0) sorts after every real bucket.
  struct Entry {
    // Negating seq makes the min-heap give newest first: seqs 40 and 37 become -40 and -37, so 40
    // comes out first. Equal seqs are ordered by sensor position, then idx.
    std::int64_t neg_seq = 0;
    std::size_t position = 0;
    std::int64_t idx = 0;
    // The info answer read by the lookup, passed on so the bucket read does not fetch it again;
    // empty only in the end entry.
    std::optional<Json> info;
    bool operator>(const Entry& o) const {
      return std::tie(neg_seq, position, idx) > std::tie(o.neg_seq, o.position, o.idx);
    }
  };
  // State of one sensor's lookup. cancel feeds the slot its coroutine is spawned with, failure
  // holds its exception (null on a normal end) and error holds a chain problem that ended it
  // without an exception.
  struct Lookup {
    asio::cancellation_signal cancel;
    bool running = true;
    // Highest seq this lookup may still queue (0 once it has ended).
    std::int64_t frontier = 0;
    std::exception_ptr failure;
    std::optional<StorageErrorRecord> error;
  };
  struct InFlight {
    Entry entry;
    std::shared_ptr<LoopFuture<ReadBucketResult>> result;
  };

  ReadoutTasks(SignalStorage& storage, ReadoutState state, const asio::any_io_executor& executor)
      : storage(storage),
        executor(executor),
        state(std::move(state)),
        queue_changed(executor),
        room(executor),
        results_changed(executor),
        coordinator_wake(executor),
        coordinator_done(executor) {}

  SignalStorage& storage;
  asio::any_io_executor executor;
  ReadoutState state;

  std::vector<Entry> queue;  // a min-heap
  std::vector<std::unique_ptr<Lookup>> lookups;
  Notifier queue_changed;  // the worker waits here for an entry it may take
  Notifier room;           // lookups wait here while the queue is full

  // An empty element is the stream's end marker.
  std::deque<std::optional<BucketStreamElement>> results;
  Notifier results_changed;

  bool worker_running = true;
  std::exception_ptr worker_failure;
  asio::cancellation_signal worker_cancel;
  Notifier coordinator_wake;
  asio::cancellation_signal coordinator_cancel;
  bool coordinator_running = true;
  Notifier coordinator_done;
  std::exception_ptr stream_failure;
  bool ended = false;
  // Tasks spawned and not yet completed. The Reader and BucketStream destructors cancel only while
  // it is above 0, and Reader::finished reads it.
  std::size_t live_tasks = 0;
  ReadoutStats stats;

  // Peaks only grow. The reads count comes from the caller, since only the worker knows it.
  void update_stats(std::size_t reads_in_flight) {
    stats.queued_buckets = queue.size();
    stats.peak_queued_buckets = std::max(stats.peak_queued_buckets, queue.size());
    stats.reads_in_flight = reads_in_flight;
    stats.peak_reads_in_flight = std::max(stats.peak_reads_in_flight, reads_in_flight);
    stats.results_waiting = results.size();
    stats.peak_results_waiting = std::max(stats.peak_results_waiting, results.size());
  }

  // ---------------------------------------------------------------- start
  void start() {
    const auto& records = state.states();
    auto self = shared_from_this();
    // Every record gets a lookup, even one already read to its end, so lookup positions match
    // state record positions. Finished ones start with running false and frontier 0, so they hold
    // back no bucket.
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto lookup = std::make_unique<Lookup>();
      lookup->frontier = records[i].current;
      lookup->running = records[i].current > records[i].end;
      if (!lookup->running) lookup->frontier = 0;
      lookups.push_back(std::move(lookup));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!lookups[i]->running) continue;
      // The completion handler runs on a normal end too (e null), so end_lookup runs exactly once
      // for each spawned lookup.
      spawn(run_lookup(i), lookups[i]->cancel.slot(), [self, i](const std::exception_ptr& e) {
        auto& l = *self->lookups[i];
        l.failure = e;
        self->end_lookup(i);
      });
    }
    spawn(run_worker(), worker_cancel.slot(), [self](const std::exception_ptr& e) {
      self->worker_failure = e;
      self->worker_running = false;
      // The coordinator waits for the worker to stop, so it is woken here.
      self->coordinator_wake.notify_all();
    });
    spawn(run_coordinator(), coordinator_cancel.slot(), [self](const std::exception_ptr& e) {
      // A failure recorded earlier is kept rather than replaced.
      if (e && !self->stream_failure) self->stream_failure = e;
      self->coordinator_running = false;
      // A cancelled coordinator still ends the stream for a waiting reader.
      if (e) {
        self->results.push_back(std::nullopt);
        self->results_changed.notify_all();
      }
      self->coordinator_done.notify_all();
    });
  }

  template <typename Handler>
  void spawn(asio::awaitable<void> task, asio::cancellation_slot slot, Handler handler) {
    // Counted before spawning and uncounted in the completion handler. The captured self keeps the
    // tasks alive until every spawned coroutine has completed.
    ++live_tasks;
    auto self = shared_from_this();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(slot, [self, handler = std::move(handler)](std::exception_ptr e) {
                     --self->live_tasks;
                     handler(e);
                   }));
  }

  void cancel() {
    for (auto& l : lookups)
      if (l->running) l->cancel.emit(asio::cancellation_type::terminal);
    if (worker_running) worker_cancel.emit(asio::cancellation_type::terminal);
    if (coordinator_running) coordinator_cancel.emit(asio::cancellation_type::terminal);
  }

  const std::string& sensor_id(std::size_t position) const { return state.states()[position].sensor_id; }

  // ---------------------------------------------------------------- queue
  void push(Entry entry) {
    queue.push_back(std::move(entry));
    // std::greater keeps the smallest key, the newest bucket, at the front. queue_changed wakes
    // the worker to check head_ready again.
    std::push_heap(queue.begin(), queue.end(), std::greater<>());
    update_stats(stats.reads_in_flight);
    queue_changed.notify_all();
  }

  std::int64_t highest_frontier() const {
    std::int64_t f = 0;
    for (const auto& l : lookups)
      if (l->running) f = std::max(f, l->frontier);
    return f;
  }

  // The head may go once no lookup can still queue a newer bucket, so the
  // buckets come out newest first across all sensors.
  bool head_ready() const {
    if (queue.empty()) return false;
    const auto& head = queue.front();
    if (!head.info) return true;
    // A head with seq 37 waits while a running lookup has frontier 40, since that lookup may still
    // queue 38 to 40. Once that frontier falls to 36, the head may go.
    return -head.neg_seq >= highest_frontier();
  }

  // A lookup pauses while the queue is full, unless the worker is waiting
  // for exactly the buckets it is about to find.
  bool may_run_ahead(const Lookup& l) const {
    if (queue.size() <= MAX_QUEUED_BUCKETS) return true;
    // When the queue holds MAX_QUEUED_BUCKETS + 1 entries with head seq 37, a lookup at frontier
    // 40 keeps going, because it may find the newer buckets the worker is waiting for. A lookup at
    // frontier 30 waits on room.
    return l.frontier > -queue.front().neg_seq;
  }

  void end_lookup(std::size_t position) {
    auto& l = *lookups[position];
    l.running = false;
    // Frontier 0 releases head_ready from this sensor, and both the worker and the coordinator
    // re-check their conditions.
    l.frontier = 0;
    queue_changed.notify_all();
    coordinator_wake.notify_all();
  }

  // ---------------------------------------------------------------- lookup
  asio::awaitable<void> run_lookup(std::size_t position) {
    auto& l = *lookups[position];
    // A copy of the record, because hand_over replaces state while this coroutine is suspended.
    const auto record = state.states()[position];
    const auto& sid = record.sensor_id;
    auto& client = storage.client_;
    // s is the seq the next list request starts at. Each pass lowers it to the prev of the last
    // bucket queued.
    std::int64_t s = record.current;
    while (s > record.end) {
      l.frontier = s;
      // The list answer gives, in "idx", the index of the bucket at seq s and, in "prev", further
      // indexes that together form this pass's chain.
      auto list = client.create(storage.root_ + "/list", Json{{"seq", s}, {"limit", LIST_LIMIT}});
      const int status = co_await settle(list);
      if (status == STATUS_CODE_NOTFOUND) {
        logger()->warn("bucket for sensor \"{}\" with seq = {} not found!", sid, s);
        // A missing list entry becomes an error record, not an exception, so the other sensors go
        // on. The coordinator later decides whether this sensor's remaining range is discarded.
        l.error = StorageErrorRecord{"bucket-lookup-not-found", fmt::format("Bucket with seq={} ({}) not found", s, sid),
                                     s, sid};
        co_return;
      }
      const Json answer = list->response();  // raises the request error of any other status
      std::vector<std::int64_t> chain{json_int(answer, "idx")};
      if (answer.contains("prev") && answer["prev"].is_array())
        for (const auto& p : answer["prev"]) chain.push_back(p.get<std::int64_t>());

      std::vector<std::shared_ptr<JsonRequest>> infos;
      // All info reads of the chain are issued before any is awaited, so they run pipelined; the
      // check before each read keeps the queue bound.
      for (auto idx : chain) {
        while (!may_run_ahead(l)) co_await room.wait();
        infos.push_back(client.read(fmt::format("{}/r/{}/c", storage.root_, idx)));
        // Above the bound, each read is settled before the next one is sent, so the lookup stops
        // piling up open reads.
        if (queue.size() > MAX_QUEUED_BUCKETS) co_await settle(infos.back());
      }

      std::int64_t expected = s;
      std::optional<std::int64_t> next_pass;
      std::exception_ptr walk_failure;
      try {
        for (std::size_t i = 0; i < chain.size(); ++i) {
          co_await infos[i]->async_wait();
          const Json info = infos[i]->response();
          const auto seq = json_int(info, "seq");
          // Each bucket must carry the seq its predecessor named: the first must be s itself, and
          // each next one the previous bucket's prev. For example, seq 50 (prev 49), then seq 49
          // (prev 47), then seq 47.
          if (seq != expected) {
            logger()->warn(
                "bucket for sensor \"{}\" with seq = {} idx = {} seq mismatch in storage! (stored_seq={}, "
                "idx_in_list={}, list_start_seq={})",
                sid, expected, chain[i], seq, i, s);
            l.error = StorageErrorRecord{"bucket-lookup-seq-mismatch",
                                         fmt::format("Bucket with seq={} ({}) seq mismatch (stored_seq={}, "
                                                     "idx_in_list={}, list_start_seq={})",
                                                     expected, sid, seq, i, s),
                                         expected, sid};
            break;
          }
          const auto prev = json_int(info, "prev");
          expected = prev;
          // A bucket at or below end was delivered by an earlier readout, so it is not queued and
          // the walk stops.
          if (seq <= record.end) {
            next_pass.reset();
            break;
          }
          // A chain runs strictly downwards. A "prev" at or above its own
          // seq would send the lookup round the same buckets for ever, and
          // would move the readout's position up: the chain ends here, and
          // this bucket, whose place in it is unknown, with it.
          if (prev >= seq) {
            logger()->warn("bucket for sensor \"{}\" with seq = {} idx = {} has prev = {}: bucket list broken", sid,
                           seq, chain[i], prev);
            l.error = StorageErrorRecord{
                "bucket-lookup-broken-chain",
                fmt::format("Bucket with seq={} ({}) broken chain (prev={} not below seq)", seq, sid, prev), seq, sid};
            break;
          }
          // The frontier drops to prev before push wakes the worker, so head_ready already sees
          // that this sensor cannot add anything above prev.
          l.frontier = prev;
          push(Entry{-seq, position, chain[i], info});
          // With current 50 and end 40, a pass queuing 50, 49 and 48 (prev 47) sets next_pass to
          // 47. If 48's prev were 40, the lookup would end after this pass.
          next_pass = prev > record.end ? std::optional(prev) : std::nullopt;
        }
      } catch (...) {
        // A read answered with an error status raises from response. The failure is held until
        // every info read has settled, then rethrown, which ends the lookup as failed.
        walk_failure = std::current_exception();
      }
      // Every info read of the pass ends before the pass does.
      for (std::size_t i = 0; i < infos.size(); ++i) {
        const int status = co_await settle(infos[i]);
        if (status != STATUS_CODE_OK)
          logger()->warn("bucket for sensor \"{}\" at index {} lookup fail: {}", sid, chain[i], infos[i]->str());
      }
      if (walk_failure) std::rethrow_exception(walk_failure);
      // An error record, or a walk that reached end, ends the lookup normally.
      if (l.error || !next_pass) co_return;
      s = *next_pass;
    }
  }

  // ---------------------------------------------------------------- worker
  asio::awaitable<Entry> take_entry() {
    while (!head_ready()) co_await queue_changed.wait();
    // pop_heap with std::greater moves the smallest key, the newest bucket, to the back.
    std::pop_heap(queue.begin(), queue.end(), std::greater<>());
    Entry e = std::move(queue.back());
    queue.pop_back();
    // A shorter queue may let paused lookups continue.
    room.notify_all();
    co_return e;
  }

  asio::awaitable<void> run_worker() {
    std::deque<InFlight> in_flight;
    std::exception_ptr failure;
    try {
      for (;;) {
        // Results go out in the order their reads began; one that is done
        // goes out at once, so a readout cut short keeps what it had.
        while (!in_flight.empty() &&
               (in_flight.size() >= MAX_BUCKET_READS_IN_FLIGHT || in_flight.front().result->done())) {
          auto oldest = std::move(in_flight.front());
          in_flight.pop_front();
          update_stats(in_flight.size());
          // hand_over awaits the read's result, so with MAX_BUCKET_READS_IN_FLIGHT reads open, the
          // worker waits for the oldest before taking another entry.
          co_await hand_over(oldest);
        }
        Entry entry = co_await take_entry();
        // The end entry comes out only after every real bucket, since its key 0 sorts last and
        // head_ready always passes it.
        if (!entry.info) break;
        auto result = create_future<ReadBucketResult>(executor);
        auto self = shared_from_this();
        // The bucket read runs as its own coroutine. Its completion handler fills the future that
        // hand_over waits on, so results keep the order in which the reads began.
        asio::co_spawn(executor, storage.read_bucket(entry.idx, entry.info),
                       [self, result](const std::exception_ptr& e, ReadBucketResult r) {
                         if (e)
                           result->set_exception(e);
                         else
                           result->set_result(std::move(r));
                       });
        in_flight.push_back(InFlight{std::move(entry), result});
        update_stats(in_flight.size());
      }
      // After the end entry, the reads still open are handed over in order.
      while (!in_flight.empty()) {
        auto oldest = std::move(in_flight.front());
        in_flight.pop_front();
        update_stats(in_flight.size());
        co_await hand_over(oldest);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // On failure, the reads still open are awaited so none completes after the worker has ended.
    // Their own errors are only logged, and the first failure is rethrown.
    for (auto& rest : in_flight) {
      std::exception_ptr additional;
      try {
        co_await rest.result->get();
      } catch (...) {
        additional = std::current_exception();
      }
      if (additional) logger()->warn("Additional bucket read failure: {}", exception_to_oneliner(additional));
    }
    std::rethrow_exception(failure);
  }

  asio::awaitable<void> deliver(std::optional<BucketStreamElement> element) {
    while (results.size() >= RESULT_QUEUE_CAPACITY) co_await results_changed.wait();
    results.push_back(std::move(element));
    update_stats(stats.reads_in_flight);
    results_changed.notify_all();
  }

  asio::awaitable<void> hand_over(InFlight& read) {
    // Raises the read's exception, which ends the worker as failed.
    ReadBucketResult result = co_await read.result->get();
    const auto position = read.entry.position;
    // The sensor's position moves to the bucket's prev, so the state in this element can resume
    // the readout after this bucket. Since buckets go out in order, the position follows only
    // delivered data.
    state = state.update_state(position, json_int(result.info, "prev"));
    BucketStreamElement element;
    element.sensor_id = sensor_id(position);
    element.seq = json_int(result.info, "seq");
    element.data = std::move(result.data);
    element.error = std::move(result.error);
    // Progress and state are taken after the update, so both include this bucket.
    element.progress = state.progress();
    element.state = state;
    co_await deliver(std::move(element));
  }

  // ---------------------------------------------------------------- coordinator
  bool any_lookup_running() const {
    return std::any_of(lookups.begin(), lookups.end(), [](const auto& l) { return l->running; });
  }
  bool any_lookup_failed() const {
    return std::any_of(lookups.begin(), lookups.end(), [](const auto& l) { return l->failure != nullptr; });
  }

  asio::awaitable<void> run_coordinator() {
    while (worker_running && any_lookup_running() && !any_lookup_failed()) co_await coordinator_wake.wait();
    // A stopped worker or a failed lookup can leave other lookups running. They are cancelled and
    // awaited, so no lookup adds to the queue after the end entry.
    if (any_lookup_running()) {
      logger()->info("cancelled remaining bucket lookups");
      for (auto& l : lookups)
        if (l->running) l->cancel.emit(asio::cancellation_type::terminal);
      while (any_lookup_running()) co_await coordinator_wake.wait();
    }
    std::exception_ptr lookup_failure;
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      const auto& l = *lookups[i];
      // Cancellations are not failures; only the first real lookup failure is kept for the stream.
      if (l.failure && !is_cancellation(l.failure)) {
        logger()->error("bucket lookup for sensor \"{}\" failed: {}", sensor_id(i), exception_to_oneliner(l.failure));
        if (!lookup_failure) lookup_failure = l.failure;
      } else if (l.error) {
        logger()->warn("bucket lookup for sensor \"{}\" did not complete successfully: {}", sensor_id(i),
                       l.error->message);
      }
    }
    // Queued only once every lookup has ended, so no real bucket can arrive behind it.
    push(Entry{0, 0, 0, std::nullopt});
    while (worker_running) co_await coordinator_wake.wait();
    if (worker_failure) logger()->error("Worker terminated unexpectedly!");
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      const auto& l = *lookups[i];
      if (!l.error) continue;
      const auto r = state.states()[i];  // a copy: the update below replaces the records
      // The state may only pass buckets that went out. After a failed read
      // the buckets queued before the break may not all have gone out: the
      // position then stays after the last one delivered, and a resumed
      // readout meets the break again by itself.
      if (r.current != l.error->seq) {
        logger()->info("bucket list of sensor \"{}\" ends at seq {}; not all buckets before it were delivered",
                       r.sensor_id, l.error->seq);
        continue;
      }
      if (r.current != r.end)
        logger()->warn("discarding unreachable buckets (bucket list broken) for sensor \"{}\": {} -> {}", r.sensor_id,
                       r.current, r.end);
      // Only here, with every bucket before the break delivered, is the rest of the sensor's range
      // discarded from the state. The element then carries the error together with the new state.
      state = state.discard_remaining(i);
      BucketStreamElement element;
      element.sensor_id = r.sensor_id;
      element.seq = l.error->seq;
      element.error = *l.error;
      element.progress = state.progress();
      element.state = state;
      co_await deliver(std::move(element));
    }
    // A failed bucket read ends the stream with its error; so does a failed
    // lookup, whose sensor was not read to its end.
    stream_failure = worker_failure ? worker_failure : lookup_failure;
    // The end marker follows the error elements, so the reader sees them first.
    results.push_back(std::nullopt);
    results_changed.notify_all();
  }

  static bool is_cancellation(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& s) {
      // Cancellation surfaces as a system_error with operation_aborted, as raised by
      // Notifier::wait.
      return s.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  // ---------------------------------------------------------------- reader
  asio::awaitable<std::optional<BucketStreamElement>> next() {
    // After the end marker, further calls return nothing without waiting.
    if (ended) co_return std::nullopt;
    while (results.empty()) co_await results_changed.wait();
    auto element = std::move(results.front());
    results.pop_front();
    update_stats(stats.reads_in_flight);
    // Taking an element frees room for a deliver waiting on a full deque.
    results_changed.notify_all();
    if (element) {
      ++stats.delivered;
      co_return element;
    }
    ended = true;
    while (coordinator_running) co_await coordinator_done.wait();
    if (stream_failure) std::rethrow_exception(stream_failure);
    co_return std::nullopt;
  }
};

// ---------------------------------------------------------------------------
// Reader and BucketStream

Reader::Reader(std::shared_ptr<ReadoutTasks> tasks) : tasks_(std::move(tasks)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() {
  // A moved-from Reader has no tasks. A live one cancels the tasks still running, and their
  // completion handlers keep the tasks alive until they finish.
  if (tasks_ && tasks_->live_tasks > 0) tasks_->cancel();
}

asio::awaitable<std::optional<BucketStreamElement>> Reader::next() {
  // The local copy keeps the tasks alive across suspension, even if the Reader is moved or
  // destroyed meanwhile.
  auto tasks = tasks_;
  co_return co_await tasks->next();
}

void Reader::cancel() { tasks_->cancel(); }

// True once every spawned task has completed.
bool Reader::finished() const { return tasks_->live_tasks == 0; }

ReadoutStats Reader::stats() const { return tasks_->stats; }

struct BucketStream::Impl {
  std::unique_ptr<TemporaryEventLoop> loop;
  std::shared_ptr<ReadoutTasks> tasks;
};

BucketStream::BucketStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BucketStream::BucketStream(BucketStream&&) noexcept = default;

BucketStream::~BucketStream() {
  if (!impl_) return;
  // Errors here are logged rather than thrown, since this runs in a destructor.
  try {
    if (impl_->tasks->live_tasks > 0) impl_->tasks->cancel();
    // Even after the last task, a completing request may still hold work
    // on the loop from the client's dispatcher thread: the loop must
    // outlive it.
    impl_->loop->drain();
  } catch (...) {
    log::log_error(logger(), spdlog::level::err, "Ending the bucket stream failed", std::current_exception());
  }
}

ReadoutStats BucketStream::stats() const { return impl_->tasks->stats; }

std::optional<BucketStreamElement> BucketStream::next() {
  auto tasks = impl_->tasks;
  // Runs the private loop on the calling thread until next completes, so this call blocks.
  return impl_->loop->run_until_task_done(tasks->next());
}

// ---------------------------------------------------------------------------
// SignalStorage: the readout's start and its bucket reads

std::shared_ptr<ReadoutTasks> SignalStorage::start_readout(ReadoutState state, const asio::any_io_executor& executor) {
  // start must follow make_shared, because it calls shared_from_this, which needs an owning
  // shared_ptr.
  auto tasks = std::make_shared<ReadoutTasks>(*this, std::move(state), executor);
  tasks->start();
  return tasks;
}

BucketStream SignalStorage::readout_stream_buckets(const ReadoutState& state) {
  auto impl = std::make_unique<BucketStream::Impl>();
  impl->loop = std::make_unique<TemporaryEventLoop>();
  // An initializing storage is refused before any task starts.
  if (is_initializing()) throw ValueError(STORAGE_INITIALIZING);
  impl->tasks = start_readout(state, impl->loop->executor());
  return BucketStream(std::move(impl));
}

asio::awaitable<Reader> SignalStorage::readout_stream_buckets_co(ReadoutState state) {
  auto root = client_.read(root_);
  co_await root->async_wait();
  // The coroutine form asks the device for the storage state itself, and its tasks run on the
  // caller's executor.
  if (json_text_field(root->response(), "state") == "initializing") throw ValueError(STORAGE_INITIALIZING);
  auto executor = co_await asio::this_coro::executor;
  co_return Reader(start_readout(std::move(state), executor));
}

std::string SignalStorage::sensor_of_key(const Json& info) const {
  // Empty when "idh" is missing, is not an integer or is unknown to by_key_.
  if (!info.contains("idh") || !info["idh"].is_number_integer()) return {};
  auto it = by_key_.find(info["idh"].get<std::int64_t>());
  return it == by_key_.end() ? std::string() : it->second;
}

asio::awaitable<ReadBucketResult> SignalStorage::read_bucket(std::int64_t idx, std::optional<Json> info) {
  // When no info is given, it is read here first.
  if (!info) {
    auto request = client_.read(fmt::format("{}/r/{}/c", root_, idx));
    co_await request->async_wait();
    info = request->response();
  }
  const std::string sensor_id = sensor_of_key(*info);
  const auto seq = json_int(*info, "seq");
  ReadBucketResult result;
  result.info = *info;
  // A missing "valid" counts as invalid. The bucket gets an error record rather than an exception,
  // so the readout goes on past it.
  if (!info->value("valid", false)) {
    logger()->warn("SignalStorage: bucket seq={} ({}) not valid", seq, none_or(sensor_id));
    result.error = StorageErrorRecord{"bucket-not-valid",
                                      fmt::format("Bucket with idx={}, seq={} ({}) not valid", idx, seq, none_or(sensor_id)),
                                      seq, known_sensor(sensor_id)};
    co_return result;
  }
  const auto type = json_int(*info, "type");
  // Only time-series payloads are parsed; the type is logged as four hex digits, so 16 appears as
  // 0x0010.
  if (type != PAYLOAD_TYPE_TIMESERIES) {
    logger()->warn("SignalStorage: bucket seq={} ({}) payload type unknown (0x{:04X})", seq, none_or(sensor_id), type);
    result.error = StorageErrorRecord{"bucket-type-unknown",
                                      fmt::format("Bucket with idx={}, seq={} ({}) payload type unknown (0x{:04X})", idx,
                                                  seq, none_or(sensor_id), type),
                                      seq, known_sensor(sensor_id)};
    co_return result;
  }
  // v11_ selects between reading the whole payload and then parsing it, and letting the parser
  // request its pieces.
  if (v11_)
    result = co_await read_bucket_v11(idx, std::move(*info), sensor_id);
  else
    result = co_await read_bucket_v10(idx, std::move(*info), sensor_id);
  co_return result;
}

asio::awaitable<ReadBucketResult> SignalStorage::read_bucket_v11(std::int64_t idx, Json info, std::string sensor_id) {
  const auto seq = json_int(info, "seq");
  ReadBucketResult result;
  const auto parse_error = [&](const std::string& why) {
    logger()->warn("SignalStorage: could not parse bucket seq={} ({}, {})", seq, none_or(sensor_id), why);
    result.error = StorageErrorRecord{"bucket-parse-error",
                                      fmt::format("Bucket with idx={}, seq={} ({}) payload parse error: {}", idx, seq,
                                                  none_or(sensor_id), why),
                                      seq, std::nullopt};
  };
  const auto declared = json_int(info, "psz");
  // A payload larger than its bucket is a damaged header, not a reason to
  // allocate whatever it claims.
  const auto limit = bucket_size_.value_or(static_cast<std::int64_t>(MAX_PAYLOAD_SIZE));
  if (declared > limit) {
    result.info = std::move(info);
    parse_error(fmt::format("payload size {} above the bucket size {}", declared, limit));
    co_return result;
  }
  // A negative declared size reads nothing and parses an empty payload.
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(declared, 0));
  Bytes payload;
  payload.reserve(size);
  while (payload.size() < size) {
    // Each read is bounded by what fits in one answer at this offset. With a limit of 180, a
    // 400-byte payload takes reads of 180, 180 and 40 bytes.
    const auto length = std::min(size - payload.size(), payload_read_limit(root_, idx, payload.size()));
    auto request = client_.read(fmt::format("{}/r/{}/{}/{}", root_, idx, payload.size(), length));
    co_await request->async_wait();
    const auto piece = base64_decode(request->response().at("d").get<std::string>());
    // The bucket holds `size` bytes: no bytes before that is a failed read
    // (asked again on the next attempt), not a damaged bucket to skip.
    if (piece.empty())
      throw IOError(fmt::format("Bucket with idx={}, seq={} ({}): no payload bytes at offset {} of {}", idx, seq,
                                none_or(sensor_id), payload.size(), size));
    // A piece may be shorter than asked; the next read starts at the new payload size.
    payload.insert(payload.end(), piece.begin(), piece.end());
  }
  result.info = std::move(info);
  try {
    TimeSeriesParser parser;
    result.data = parser.parse(payload);
  } catch (const ValueError& e) {
    // Only ValueError becomes a parse-error record; other exceptions from the parser go up to the
    // worker.
    parse_error(e.what());
  }
  co_return result;
}

asio::awaitable<ReadBucketResult> SignalStorage::read_bucket_v10(std::int64_t idx, Json info, std::string sensor_id) {
  const auto seq = json_int(info, "seq");
  TimeSeriesParser parser;
  parser.start_async();
  for (;;) {
    // A shorter piece than the parser wanted is fed like any other: it asks
    // for the rest next time.
    const auto [offset, wanted] = parser.next(MAX_PAYLOAD_READ);
    // Each request is bounded both by what the parser wants and by the answer size at this offset.
    const auto length = std::min<std::size_t>(wanted, payload_read_limit(root_, idx, offset));
    auto request = client_.read(fmt::format("{}/r/{}/{}/{}", root_, idx, offset, length));
    co_await request->async_wait();
    const auto piece = base64_decode(request->response().at("d").get<std::string>());
    if (piece.empty()) break;  // the device has no more: the series stays incomplete
    // feed returns false once the parser wants no more. The parser then holds a table or nothing.
    if (!parser.feed(piece)) break;
  }
  ReadBucketResult result;
  result.info = std::move(info);
  // Without a table the data stays empty, and the bucket is reported as a parse error.
  if (const auto& table = parser.get()) {
    result.data = *table;
  } else {
    logger()->warn("SignalStorage: could not parse bucket seq={} ({})", seq, none_or(sensor_id));
    result.error = StorageErrorRecord{"bucket-parse-error",
                                      fmt::format("Bucket with idx={}, seq={} ({}) payload parse error.", idx, seq,
                                                  none_or(sensor_id)),
                                      seq, known_sensor(sensor_id)};
  }
  co_return result;
}

std::size_t payload_read_limit(std::string_view root, std::int64_t idx, std::size_t offset) {
  // The answer: head (7 bytes), the URI and its 0 byte, then {"d": "..."} and
  // a 0 byte (10 bytes around the base64 text). The URI is taken with a
  // three-digit length, the longest a read asks for.
  constexpr std::size_t head = 7, around_text = 10;
  // Using MAX_PAYLOAD_READ as the length gives the longest URI this offset can produce, so the
  // bound also holds for any shorter read.
  const auto uri = fmt::format("{}/r/{}/{}/{}", root, idx, offset, MAX_PAYLOAD_READ);
  // A 20-character URI uses 7 + 20 + 1 + 10 = 38 bytes of the packet.
  const auto used = head + uri.size() + 1 + around_text;
  const std::size_t text = used < MAX_ANSWER_PACKET ? MAX_ANSWER_PACKET - used : 0;
  // Base64 carries 3 bytes in each full group of 4 characters, so 62 characters of room give 62 /
  // 4 * 3 = 45 bytes.
  const std::size_t bytes = text / 4 * 3;
  // Refusing a zero limit here means no read is ever sent with length 0.
  if (bytes == 0) throw ValueError(fmt::format("no payload fits an answer to {}", uri));
  return std::min(bytes, MAX_PAYLOAD_READ);
}

}  // namespace quarnel_firmware_api
