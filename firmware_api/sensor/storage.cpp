#include "firmware_api/sensor/storage.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "firmware_api/concurrency/asyncio_util.hpp"
#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

// GCC 12 takes the frame of some asio coroutines with several co_return
// paths for a mismatched new/delete pair (asio allocates and frees the frame
// with its own matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarnel_firmware_api {
namespace {

log::Logger logger() { return log::get("quarnel.device.storage"); }

[[noreturn]] void schema_error(const std::string& detail) {
  throw ValueError("readout state does not match its schema: " + detail);
}

void check_record(const ReadoutRecord& r) {
  if (r.top < 0 || r.current < 0 || r.end < 0) schema_error("\"top\", \"current\" and \"end\" must be >= 0");
  if (r.columns) {
    for (auto n : r.columns->numbers)
      if (n < 0) schema_error("column numbers must be >= 0");
  }
}

std::int64_t non_negative_integer(const Json& value, const char* key) {
  bool ok = value.is_number_unsigned() || value.is_number_integer();
  std::int64_t v = 0;
  if (ok) {
    v = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    ok = d == static_cast<double>(static_cast<std::int64_t>(d));
    v = static_cast<std::int64_t>(d);
  }
  if (!ok) schema_error(fmt::format("\"{}\" must be a number", key));
  if (v < 0) schema_error(fmt::format("\"{}\" must be >= 0", key));
  return v;
}

ReadoutRecord record_from_json(const Json& j) {
  if (!j.is_object()) schema_error("a state must be an object");
  static const std::vector<std::string> keys = {"sensor_id", "columns", "top", "current", "end"};
  for (const auto& key : keys)
    if (!j.contains(key)) schema_error(fmt::format("\"{}\" is required", key));
  for (const auto& item : j.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
      schema_error(fmt::format("\"{}\" is not allowed", item.key()));
  ReadoutRecord r;
  if (!j["sensor_id"].is_string()) schema_error("\"sensor_id\" must be a string");
  r.sensor_id = j["sensor_id"].get<std::string>();
  const auto& columns = j["columns"];
  if (!columns.is_null()) {
    if (!columns.is_array() || columns.size() != 2 || !columns[0].is_array() || !columns[1].is_array())
      schema_error("\"columns\" must be null or [names, numbers]");
    PoolColumns pc;
    for (const auto& name : columns[0]) {
      if (!name.is_string()) schema_error("column names must be strings");
      pc.names.push_back(name.get<std::string>());
    }
    for (const auto& number : columns[1]) pc.numbers.push_back(non_negative_integer(number, "columns"));
    r.columns = std::move(pc);
  }
  r.top = non_negative_integer(j["top"], "top");
  r.current = non_negative_integer(j["current"], "current");
  r.end = non_negative_integer(j["end"], "end");
  return r;
}

Json record_to_json(const ReadoutRecord& r) {
  Json columns = nullptr;
  if (r.columns) columns = Json::array({Json(r.columns->names), Json(r.columns->numbers)});
  return Json{{"sensor_id", r.sensor_id}, {"columns", columns}, {"top", r.top}, {"current", r.current}, {"end", r.end}};
}

std::string none_or(const std::string& text) { return text.empty() ? "None" : text; }
std::optional<std::string> known_sensor(const std::string& sensor_id) {
  return sensor_id.empty() ? std::nullopt : std::optional(sensor_id);
}

// A text field of an answer; "" when the answer is no object or the field
// is missing or no text.
std::string json_text_field(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t json_int(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) throw ValueError(fmt::format("\"{}\" missing", key));
  const Json& value = j[key];
  if (value.is_number_float()) {
    // A float is cut to its integer part; one outside the
    // 64-bit range has no integer value (converting it is undefined).
    const double d = value.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) throw ValueError(fmt::format("\"{}\" out of range", key));
    return static_cast<std::int64_t>(d);
  }
  return value.get<std::int64_t>();
}

// A wake-up point for the readout's tasks on one loop: each waiter has its
// own timer, so `notify_all` reaches every waiter and none is lost.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void notify_all() {
    for (auto& timer : waiters_) timer->cancel();
    waiters_.clear();
  }
  // Returns after the next `notify_all`; raises operation_aborted when the
  // waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto timer = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(waiters_, timer);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }

 private:
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Waits for a request without raising; gives its status code.
asio::awaitable<int> settle(const std::shared_ptr<JsonRequest>& request) {
  try {
    co_await request->async_wait();
  } catch (const RequestError&) {
  }
  co_return request->status_code();
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadoutState

ReadoutState::ReadoutState(std::vector<ReadoutRecord> records) {
  for (const auto& r : records) check_record(r);
  records_ = std::make_shared<const std::vector<ReadoutRecord>>(std::move(records));
}

ReadoutState ReadoutState::from_json(const Json& json) {
  if (!json.is_object() || !json.contains("version") || json["version"] != 1) throw ValueError("version not supported");
  if (!json.contains("states") || !json["states"].is_array()) schema_error("\"states\" must be an array");
  std::vector<ReadoutRecord> records;
  for (const auto& j : json["states"]) records.push_back(record_from_json(j));
  return ReadoutState(std::move(records));
}

ReadoutState ReadoutState::from_json_text(std::string_view text) { return from_json(parse_json(text)); }

Json ReadoutState::to_json() const {
  Json states = Json::array();
  for (const auto& r : *records_) states.push_back(record_to_json(r));
  return Json{{"version", 1}, {"states", std::move(states)}};
}

ReadoutState ReadoutState::update_state(std::size_t index, std::int64_t current) const {
  auto records = *records_;
  records.at(index).current = current;
  return ReadoutState(std::move(records));
}

ReadoutState ReadoutState::discard_remaining(std::size_t index) const {
  const auto& r = records_->at(index);
  return update_state(index, r.end);
}

bool ReadoutState::done() const {
  return std::all_of(records_->begin(), records_->end(), [](const auto& r) { return r.current <= r.end; });
}

double ReadoutState::progress() const {
  double least = 1.0;
  for (const auto& r : *records_) {
    const auto span = r.top - r.end;
    if (span <= 0) continue;
    const double p = std::clamp(static_cast<double>(r.top - r.current) / static_cast<double>(span), 0.0, 1.0);
    least = std::min(least, p);
  }
  return least;
}

// ---------------------------------------------------------------------------
// The readout's tasks

struct ReadoutTasks : std::enable_shared_from_this<ReadoutTasks> {
  // A bucket to read, ordered newest first across sensors; the end entry
  // (no info, key 0) sorts after every real bucket.
  struct Entry {
    std::int64_t neg_seq = 0;
    std::size_t position = 0;
    std::int64_t idx = 0;
    std::optional<Json> info;
    bool operator>(const Entry& o) const {
      return std::tie(neg_seq, position, idx) > std::tie(o.neg_seq, o.position, o.idx);
    }
  };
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
  std::size_t live_tasks = 0;
  ReadoutStats stats;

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
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto lookup = std::make_unique<Lookup>();
      lookup->frontier = records[i].current;
      lookup->running = records[i].current > records[i].end;
      if (!lookup->running) lookup->frontier = 0;
      lookups.push_back(std::move(lookup));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!lookups[i]->running) continue;
      spawn(run_lookup(i), lookups[i]->cancel.slot(), [self, i](const std::exception_ptr& e) {
        auto& l = *self->lookups[i];
        l.failure = e;
        self->end_lookup(i);
      });
    }
    spawn(run_worker(), worker_cancel.slot(), [self](const std::exception_ptr& e) {
      self->worker_failure = e;
      self->worker_running = false;
      self->coordinator_wake.notify_all();
    });
    spawn(run_coordinator(), coordinator_cancel.slot(), [self](const std::exception_ptr& e) {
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
    return -head.neg_seq >= highest_frontier();
  }

  // A lookup pauses while the queue is full, unless the worker is waiting
  // for exactly the buckets it is about to find.
  bool may_run_ahead(const Lookup& l) const {
    if (queue.size() <= MAX_QUEUED_BUCKETS) return true;
    return l.frontier > -queue.front().neg_seq;
  }

  void end_lookup(std::size_t position) {
    auto& l = *lookups[position];
    l.running = false;
    l.frontier = 0;
    queue_changed.notify_all();
    coordinator_wake.notify_all();
  }

  // ---------------------------------------------------------------- lookup
  asio::awaitable<void> run_lookup(std::size_t position) {
    auto& l = *lookups[position];
    const auto record = state.states()[position];
    const auto& sid = record.sensor_id;
    auto& client = storage.client_;
    std::int64_t s = record.current;
    while (s > record.end) {
      l.frontier = s;
      auto list = client.create(storage.root_ + "/list", Json{{"seq", s}, {"limit", LIST_LIMIT}});
      const int status = co_await settle(list);
      if (status == STATUS_CODE_NOTFOUND) {
        logger()->warn("bucket for sensor \"{}\" with seq = {} not found!", sid, s);
        l.error = StorageErrorRecord{"bucket-lookup-not-found", fmt::format("Bucket with seq={} ({}) not found", s, sid),
                                     s, sid};
        co_return;
      }
      const Json answer = list->response();  // raises the request error of any other status
      std::vector<std::int64_t> chain{json_int(answer, "idx")};
      if (answer.contains("prev") && answer["prev"].is_array())
        for (const auto& p : answer["prev"]) chain.push_back(p.get<std::int64_t>());

      std::vector<std::shared_ptr<JsonRequest>> infos;
      for (auto idx : chain) {
        while (!may_run_ahead(l)) co_await room.wait();
        infos.push_back(client.read(fmt::format("{}/r/{}/c", storage.root_, idx)));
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
          l.frontier = prev;
          push(Entry{-seq, position, chain[i], info});
          next_pass = prev > record.end ? std::optional(prev) : std::nullopt;
        }
      } catch (...) {
        walk_failure = std::current_exception();
      }
      // Every info read of the pass ends before the pass does.
      for (std::size_t i = 0; i < infos.size(); ++i) {
        const int status = co_await settle(infos[i]);
        if (status != STATUS_CODE_OK)
          logger()->warn("bucket for sensor \"{}\" at index {} lookup fail: {}", sid, chain[i], infos[i]->str());
      }
      if (walk_failure) std::rethrow_exception(walk_failure);
      if (l.error || !next_pass) co_return;
      s = *next_pass;
    }
  }

  // ---------------------------------------------------------------- worker
  asio::awaitable<Entry> take_entry() {
    while (!head_ready()) co_await queue_changed.wait();
    std::pop_heap(queue.begin(), queue.end(), std::greater<>());
    Entry e = std::move(queue.back());
    queue.pop_back();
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
          co_await hand_over(oldest);
        }
        Entry entry = co_await take_entry();
        if (!entry.info) break;
        auto result = create_future<ReadBucketResult>(executor);
        auto self = shared_from_this();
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
    ReadBucketResult result = co_await read.result->get();
    const auto position = read.entry.position;
    state = state.update_state(position, json_int(result.info, "prev"));
    BucketStreamElement element;
    element.sensor_id = sensor_id(position);
    element.seq = json_int(result.info, "seq");
    element.data = std::move(result.data);
    element.error = std::move(result.error);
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
    if (any_lookup_running()) {
      logger()->info("cancelled remaining bucket lookups");
      for (auto& l : lookups)
        if (l->running) l->cancel.emit(asio::cancellation_type::terminal);
      while (any_lookup_running()) co_await coordinator_wake.wait();
    }
    std::exception_ptr lookup_failure;
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      const auto& l = *lookups[i];
      if (l.failure && !is_cancellation(l.failure)) {
        logger()->error("bucket lookup for sensor \"{}\" failed: {}", sensor_id(i), exception_to_oneliner(l.failure));
        if (!lookup_failure) lookup_failure = l.failure;
      } else if (l.error) {
        logger()->warn("bucket lookup for sensor \"{}\" did not complete successfully: {}", sensor_id(i),
                       l.error->message);
      }
    }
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
    results.push_back(std::nullopt);
    results_changed.notify_all();
  }

  static bool is_cancellation(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& s) {
      return s.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  // ---------------------------------------------------------------- reader
  asio::awaitable<std::optional<BucketStreamElement>> next() {
    if (ended) co_return std::nullopt;
    while (results.empty()) co_await results_changed.wait();
    auto element = std::move(results.front());
    results.pop_front();
    update_stats(stats.reads_in_flight);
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
  if (tasks_ && tasks_->live_tasks > 0) tasks_->cancel();
}

asio::awaitable<std::optional<BucketStreamElement>> Reader::next() {
  auto tasks = tasks_;
  co_return co_await tasks->next();
}

void Reader::cancel() { tasks_->cancel(); }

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
  return impl_->loop->run_until_task_done(tasks->next());
}

// ---------------------------------------------------------------------------
// SignalStorage

SignalStorage::SignalStorage(JsonRestClient& client, std::string root, std::optional<std::vector<PoolDefinition>> pools,
                             SignalStorageOptions options)
    : client_(client), root_(std::move(root)), options_(options) {
  const Json info = read_root();
  version_ = json_text_field(info, "version");
  const auto dot = version_.rfind('.');
  const std::string minor = dot == std::string::npos ? "" : version_.substr(0, dot);
  const std::string patch_text = dot == std::string::npos ? "" : version_.substr(dot + 1);
  int patch = -1;
  if (!patch_text.empty() && std::all_of(patch_text.begin(), patch_text.end(), ::isdigit))
    patch = std::stoi(patch_text.substr(0, 9));
  if ((minor != "1.0" && minor != "1.1") || patch < 0) throw ValueError(STORAGE_VERSION_INCOMPATIBLE);
  v11_ = minor == "1.1";
  features_ = v11_ && patch > 0;
  if (const auto it = info.find("bucket_size");
      it != info.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    bucket_size_ = it->get<std::int64_t>();

  const auto count = json_int(info, "endpoint_count");
  std::vector<std::shared_ptr<JsonRequest>> reads;
  for (std::int64_t i = 0; i < count; ++i) reads.push_back(client_.read(fmt::format("{}/endpoint/{}", root_, i)));
  for (std::int64_t i = 0; i < count; ++i) {
    const Json& e = reads[static_cast<std::size_t>(i)]->response();
    const auto id = json_text_field(e, "id");
    if (id.empty()) throw ValueError("\"id\" missing");
    Endpoint endpoint{i, id, json_int(e, "idh")};
    by_key_[endpoint.key] = endpoint.id;
    endpoints_.push_back(std::move(endpoint));
  }

  if (pools) {
    std::map<std::string, std::vector<const PoolDefinition*>> by_pool;
    for (const auto& d : *pools) by_pool[d.pool_id].push_back(&d);
    for (const auto& [pool, definitions] : by_pool) {
      std::int64_t length = 0;
      for (const auto* d : definitions) length = std::max(length, d->ofs + d->n_values);
      PoolColumns pc;
      for (std::int64_t i = 0; i < length; ++i) {
        pc.names.push_back("<undef>");
        pc.numbers.push_back(i);
      }
      for (const auto* d : definitions)
        for (std::int64_t k = 0; k < d->n_values; ++k) {
          const auto at = static_cast<std::size_t>(d->ofs + k);
          if (d->ofs + k < 0) continue;
          pc.names[at] = d->sensor_id;
          pc.numbers[at] = k;
        }
      pools_[pool] = std::move(pc);
    }
  }
}

SignalStorage::~SignalStorage() = default;

Json SignalStorage::read_root() { return client_.read(root_)->response(); }

std::vector<std::string> SignalStorage::sensor_list() const {
  std::vector<std::string> out;
  for (const auto& e : endpoints_)
    if (e.id != INDEX_SENSOR_ID) out.push_back(e.id);
  return out;
}

const SignalStorage::Endpoint& SignalStorage::endpoint(const std::string& sensor_id) const {
  for (const auto& e : endpoints_)
    if (e.id == sensor_id) return e;
  throw LookupError(fmt::format("unknown sensor \"{}\"", sensor_id));
}

std::string SignalStorage::get_state() { return json_text_field(read_root(), "state"); }

double SignalStorage::storage_usage_percent() {
  if (!have_storage_usage()) throw ValueError("Storage usage not supported");
  const Json info = read_root();
  return static_cast<double>(json_int(info, "bucket_usage")) /
         static_cast<double>(std::max<std::int64_t>(json_int(info, "bucket_count"), 1));
}

std::int64_t SignalStorage::storage_usage_bytes() {
  if (!have_storage_usage()) throw ValueError("Storage usage not supported");
  const Json info = read_root();
  return json_int(info, "bucket_usage") * json_int(info, "bucket_size");
}

void SignalStorage::set_watermark(std::int64_t seq) {
  if (!have_watermark()) throw ValueError("Watermark not supported by SignalStorage version");
  client_.update(root_ + "/watermark", Json{{"seq", seq}})->wait(true);
}

void SignalStorage::erase_start() {
  if (have_control_cmd())
    client_.create(root_ + "/erase", Json::object())->wait(true);
  else
    client_.update(root_, Json{{"state", "erasing"}})->wait(true);
}

void SignalStorage::erase() {
  const auto started = std::chrono::steady_clock::now();
  const auto pause = [&] {
    if (options_.erase_timeout_s &&
        std::chrono::steady_clock::now() - started > std::chrono::duration<double>(*options_.erase_timeout_s))
      throw TimeoutError("Storage erase did not complete");
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.erase_poll_interval_s));
  };
  while (is_initializing()) pause();
  erase_start();
  while (erase_check()) pause();
}

void SignalStorage::record(bool stop) {
  if (!stop) {
    auto request = have_control_cmd() ? client_.create(root_ + "/start", Json::object())
                                      : client_.update(root_, Json{{"state", "recording"}});
    request->wait(false);
    request->raise_request_error({STATUS_CODE_OK, STATUS_CODE_BADREQ});
    if (request->status_code() == STATUS_CODE_BADREQ)
      throw ValueError("Not ready for recording. You might have to erase the storage first.");
    return;
  }
  const auto state = get_state();
  if (have_control_cmd()) {
    if (state == "recording" || state == "paused") client_.create(root_ + "/stop", Json::object())->wait(true);
  } else if (state == "recording") {
    client_.update(root_, Json{{"state", "ready"}})->wait(true);
  }
}

ReadoutState SignalStorage::readout_initialize(const std::vector<std::string>& sensor_ids,
                                               const std::optional<std::map<std::string, std::int64_t>>& start_markers,
                                               const std::optional<std::map<std::string, std::int64_t>>& end_markers) {
  if (is_initializing()) throw ValueError(STORAGE_INITIALIZING);
  std::vector<ReadoutRecord> records;
  for (const auto& id : sensor_ids) {
    const auto& e = endpoint(id);
    const Json info = client_.read(fmt::format("{}/endpoint/{}", root_, e.index))->response();
    std::int64_t top = json_int(info, "last_seq");
    if (start_markers) {
      if (auto it = start_markers->find(id); it != start_markers->end()) top = it->second;
    }
    std::int64_t end = 0;
    if (end_markers) {
      if (auto it = end_markers->find(id); it != end_markers->end()) end = it->second;
    }
    if (top < end) {
      logger()->warn("Storage \"{}\" start position marker ({}) is below end position marker ({}).", id, top, end);
      top = end;
    }
    ReadoutRecord r;
    r.sensor_id = id;
    if (auto it = pools_.find(id); it != pools_.end()) r.columns = it->second;
    r.top = top;
    r.current = top;
    r.end = end;
    records.push_back(std::move(r));
  }
  return ReadoutState(std::move(records));
}

std::shared_ptr<ReadoutTasks> SignalStorage::start_readout(ReadoutState state, const asio::any_io_executor& executor) {
  auto tasks = std::make_shared<ReadoutTasks>(*this, std::move(state), executor);
  tasks->start();
  return tasks;
}

BucketStream SignalStorage::readout_stream_buckets(const ReadoutState& state) {
  auto impl = std::make_unique<BucketStream::Impl>();
  impl->loop = std::make_unique<TemporaryEventLoop>();
  if (is_initializing()) throw ValueError(STORAGE_INITIALIZING);
  impl->tasks = start_readout(state, impl->loop->executor());
  return BucketStream(std::move(impl));
}

asio::awaitable<Reader> SignalStorage::readout_stream_buckets_co(ReadoutState state) {
  auto root = client_.read(root_);
  co_await root->async_wait();
  if (json_text_field(root->response(), "state") == "initializing") throw ValueError(STORAGE_INITIALIZING);
  auto executor = co_await asio::this_coro::executor;
  co_return Reader(start_readout(std::move(state), executor));
}

std::map<std::string, std::int64_t> SignalStorage::get_current_position_markers(
    const std::optional<std::vector<std::string>>& sensor_ids) {
  const auto ids = sensor_ids ? *sensor_ids : sensor_list();
  std::vector<std::shared_ptr<JsonRequest>> reads;
  reads.reserve(ids.size());
  for (const auto& id : ids) reads.push_back(client_.read(fmt::format("{}/endpoint/{}", root_, endpoint(id).index)));
  std::map<std::string, std::int64_t> out;
  for (std::size_t i = 0; i < ids.size(); ++i) out[ids[i]] = json_int(reads[i]->response(), "last_seq");
  return out;
}

std::string SignalStorage::sensor_of_key(const Json& info) const {
  if (!info.contains("idh") || !info["idh"].is_number_integer()) return {};
  auto it = by_key_.find(info["idh"].get<std::int64_t>());
  return it == by_key_.end() ? std::string() : it->second;
}

asio::awaitable<ReadBucketResult> SignalStorage::read_bucket(std::int64_t idx, std::optional<Json> info) {
  if (!info) {
    auto request = client_.read(fmt::format("{}/r/{}/c", root_, idx));
    co_await request->async_wait();
    info = request->response();
  }
  const std::string sensor_id = sensor_of_key(*info);
  const auto seq = json_int(*info, "seq");
  ReadBucketResult result;
  result.info = *info;
  if (!info->value("valid", false)) {
    logger()->warn("SignalStorage: bucket seq={} ({}) not valid", seq, none_or(sensor_id));
    result.error = StorageErrorRecord{"bucket-not-valid",
                                      fmt::format("Bucket with idx={}, seq={} ({}) not valid", idx, seq, none_or(sensor_id)),
                                      seq, known_sensor(sensor_id)};
    co_return result;
  }
  const auto type = json_int(*info, "type");
  if (type != PAYLOAD_TYPE_TIMESERIES) {
    logger()->warn("SignalStorage: bucket seq={} ({}) payload type unknown (0x{:04X})", seq, none_or(sensor_id), type);
    result.error = StorageErrorRecord{"bucket-type-unknown",
                                      fmt::format("Bucket with idx={}, seq={} ({}) payload type unknown (0x{:04X})", idx,
                                                  seq, none_or(sensor_id), type),
                                      seq, known_sensor(sensor_id)};
    co_return result;
  }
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
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(declared, 0));
  Bytes payload;
  payload.reserve(size);
  while (payload.size() < size) {
    const auto length = std::min(size - payload.size(), MAX_PAYLOAD_READ);
    auto request = client_.read(fmt::format("{}/r/{}/{}/{}", root_, idx, payload.size(), length));
    co_await request->async_wait();
    const auto piece = base64_decode(request->response().at("d").get<std::string>());
    // The bucket holds `size` bytes: no bytes before that is a failed read
    // (asked again on the next attempt), not a damaged bucket to skip.
    if (piece.empty())
      throw IOError(fmt::format("Bucket with idx={}, seq={} ({}): no payload bytes at offset {} of {}", idx, seq,
                                none_or(sensor_id), payload.size(), size));
    payload.insert(payload.end(), piece.begin(), piece.end());
  }
  result.info = std::move(info);
  try {
    TimeSeriesParser parser;
    result.data = parser.parse(payload);
  } catch (const ValueError& e) {
    parse_error(e.what());
  }
  co_return result;
}

asio::awaitable<ReadBucketResult> SignalStorage::read_bucket_v10(std::int64_t idx, Json info, std::string sensor_id) {
  const auto seq = json_int(info, "seq");
  TimeSeriesParser parser;
  parser.start_async();
  for (;;) {
    const auto [offset, length] = parser.next(MAX_PAYLOAD_READ);
    auto request = client_.read(fmt::format("{}/r/{}/{}/{}", root_, idx, offset, length));
    co_await request->async_wait();
    const auto piece = base64_decode(request->response().at("d").get<std::string>());
    if (piece.empty()) break;  // the device has no more: the series stays incomplete
    if (!parser.feed(piece)) break;
  }
  ReadBucketResult result;
  result.info = std::move(info);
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

}  // namespace quarnel_firmware_api
