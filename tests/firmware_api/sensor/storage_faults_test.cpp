// The streaming readout where it goes off the happy road: a storage whose
// ring has wrapped (every chain ends at a bucket that is gone), reads that
// fail after the chain lookup has already met that end, and answers a
// sensor should never give. A simulated sensor answers over the real
// framing and REST stack; chosen URIs are answered by the test in its place.
#include "firmware_api/sensor/storage.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "firmware_api/concurrency/asyncio_util.hpp"
#include "simulator/sim_clock.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::SensorLink;

constexpr int NATIVE = sim::SignalStorageModel::ENDPOINT_NATIVE;
const char* const SENSOR = "cbta:d";

// A sensor whose ring of 96 buckets has been filled and overwritten more
// than once: about 64 native buckets are left, and the oldest of them points
// at a bucket that is gone.
struct WrappedStorage : ::testing::Test {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  std::unique_ptr<SensorLink> link;
  std::vector<std::int64_t> chain;  // native seqs, newest first
  std::int64_t chain_end = 0;       // the seq the oldest native bucket points at

  void open(SensorLink::Overrides overrides = {}) {
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 96;
    storage.preview_samples_per_bucket = 4;
    sim::SensorConfig config;
    config.seed = 11;
    config.storage = storage;
    link = std::make_unique<SensorLink>(config, std::move(overrides), clock);
    with_storage([](auto& s) { s.record_fresh(sim::RecordMode::Full); });
    clock->advance(30min);
    with_storage([&](sim::SignalStorageModel& s) {
      s.stop();
      for (auto seq : s.chain(NATIVE)) chain.push_back(seq);
      chain_end = s.find(static_cast<std::uint32_t>(chain.back()))->prev;
      ASSERT_NE(chain_end, 0);
      ASSERT_EQ(s.find(static_cast<std::uint32_t>(chain_end)), nullptr) << "the ring did not wrap";
    });
    ASSERT_GT(chain.size(), 55u);
  }
  void with_storage(const std::function<void(sim::SignalStorageModel&)>& fn) { link->model().with_storage(fn); }
  std::int64_t index_of(std::int64_t seq) {
    std::int64_t idx = -1;
    with_storage([&](auto& s) { idx = *s.index_of(static_cast<std::uint32_t>(seq)); });
    return idx;
  }
  qfa::RouteResult pass_on(qfa::RestCall& call) { return SensorLink::pass_on(link->model(), call); }
};

struct Attempt {
  std::vector<qfa::BucketStreamElement> elements;
  std::optional<std::string> failure;
};

// Reads on a thread of its own (as a BLE worker does); stops after `cap`
// elements so that a readout running in circles ends too.
Attempt read_once(qfa::SignalStorage& storage, const qfa::ReadoutState& state, std::size_t cap) {
  Attempt out;
  std::thread worker([&] {
    try {
      auto stream = storage.readout_stream_buckets(state);
      while (auto element = stream.next()) {
        out.elements.push_back(std::move(*element));
        if (out.elements.size() >= cap) {
          out.failure = "more than " + std::to_string(cap) + " elements";
          break;
        }
      }
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
  });
  worker.join();
  return out;
}

qfa::ReadoutState state_after(const Attempt& a, const qfa::ReadoutState& before) {
  return a.elements.empty() ? before : a.elements.back().state;
}

// A failed read that comes after the lookup has met the chain's end: the
// buckets queued and in flight at that moment are read on resuming, not
// dropped with a state that says "done".
TEST_F(WrappedStorage, ReadFailingAfterTheChainEndWasMetResumesEveryRemainingBucketOnce) {
  std::atomic<bool> end_met{false};
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> failing_idx{-1};
  SensorLink::Overrides overrides;
  overrides["/mem/list"] = [&](qfa::RestCall& call) {
    auto answer = pass_on(call);
    if (answer.status_code == qfa::STATUS_CODE_NOTFOUND) end_met = true;
    return answer;
  };
  overrides["/mem/r/#idx/#ofs/#len"] = [&](qfa::RestCall& call) {
    if (call.index("idx") == failing_idx && end_met && !failed.exchange(true))
      return qfa::RouteResult(qfa::STATUS_CODE_UNAVAILABLE);
    return pass_on(call);
  };
  open(std::move(overrides));
  // Far behind what the worker may take while its results wait: 10 reads
  // in flight and 16 results.
  const std::size_t failing = 50;
  failing_idx = index_of(chain[failing]);

  qfa::SignalStorage storage(link->client());
  const auto start = storage.readout_initialize({SENSOR});
  Attempt first;
  std::thread worker([&] {
    qfa::TemporaryEventLoop loop;
    loop.run_until_complete([&]() -> asio::awaitable<void> {
      auto reader = co_await storage.readout_stream_buckets_co(start);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      try {
        while (auto element = co_await reader.next()) {
          first.elements.push_back(std::move(*element));
          // The consumer holds back until the lookup has run to the
          // chain's end, so the failing read is taken after that.
          for (int wait = 0; wait < 1000 && !end_met; ++wait) {
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      } catch (const std::exception& e) {
        first.failure = e.what();
      }
    }());
  });
  worker.join();
  ASSERT_TRUE(end_met);
  ASSERT_TRUE(failed) << "the read never failed";
  ASSERT_TRUE(first.failure.has_value());

  // Nothing passed the failed bucket: the state stops right above it.
  const auto stopped = state_after(first, start);
  EXPECT_FALSE(stopped.done());
  EXPECT_EQ(stopped.states()[0].current, chain[failing]);
  for (const auto& e : first.elements) EXPECT_FALSE(e.error) << e.error->message;

  // The resumed readout meets the chain end again by itself.
  const auto rest = read_once(storage, qfa::ReadoutState::from_json_text(qfa::dump_json(stopped.to_json())), 200);
  ASSERT_FALSE(rest.failure) << *rest.failure;
  ASSERT_FALSE(rest.elements.empty());
  EXPECT_EQ(rest.elements.back().error.value_or(qfa::StorageErrorRecord{}).code, "bucket-lookup-not-found");
  EXPECT_TRUE(state_after(rest, stopped).done());

  std::vector<std::int64_t> delivered;
  for (const Attempt* attempt : std::initializer_list<const Attempt*>{&first, &rest})
    for (const auto& e : attempt->elements)
      if (e.data) delivered.push_back(e.seq);
  EXPECT_EQ(delivered, chain);
}

// What a sensor should never send. Every case is read to its end, resuming
// from the last state after a failure, as the download does.
TEST_F(WrappedStorage, ImpossibleAnswersEndInAnErrorOrARetryNeverInALoopOrALostBucket) {
  struct Case {
    const char* name;
    std::size_t at;  // the odd bucket, by its place in the chain
    std::size_t failures;
    // The codes of the error elements by seq; the remaining chain comes
    // with data.
    std::function<std::map<std::int64_t, std::string>(const WrappedStorage&)> errors;
  };
  const Case cases[] = {
      // Its prev is itself, and the sensor's own list goes round with it.
      {"prev not below seq", 9, 0,
       [](const WrappedStorage& w) {
         return std::map<std::int64_t, std::string>{{w.chain[9], "bucket-lookup-broken-chain"}};
       }},
      {"payload size above the bucket size", 3, 0,
       [](const WrappedStorage& w) {
         return std::map<std::int64_t, std::string>{{w.chain[3], "bucket-parse-error"},
                                                    {w.chain_end, "bucket-lookup-not-found"}};
       }},
      {"empty payload piece before the declared size", 3, 1,
       [](const WrappedStorage& w) {
         return std::map<std::int64_t, std::string>{{w.chain_end, "bucket-lookup-not-found"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    std::atomic<std::int64_t> odd_idx{-1};
    std::atomic<bool> emptied{false};
    SensorLink::Overrides overrides;
    overrides["/mem/r/#idx/c"] = [&](qfa::RestCall& call) {
      auto answer = pass_on(call);
      if (call.index("idx") != odd_idx || answer.status_code != qfa::STATUS_CODE_OK) return answer;
      auto info = std::get<qfa::Json>(answer.value);
      if (name == "payload size above the bucket size") info["psz"] = std::int64_t{1} << 50;
      if (name == "prev not below seq") info["prev"] = info["seq"];
      return qfa::RouteResult(std::move(info));
    };
    // The sensor's own list follows the bucket's prev round the circle.
    overrides["/mem/list"] = [&](qfa::RestCall& call) {
      auto answer = pass_on(call);
      if (name != "prev not below seq" || answer.status_code != qfa::STATUS_CODE_OK) return answer;
      auto list = std::get<qfa::Json>(answer.value);
      qfa::Json indices = qfa::Json::array({list["idx"]});
      for (const auto& p : list["prev"]) indices.push_back(p);
      for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] != odd_idx.load()) continue;
        indices.erase(indices.begin() + static_cast<std::ptrdiff_t>(i) + 1, indices.end());
        while (indices.size() < 1 + static_cast<std::size_t>(qfa::LIST_LIMIT)) indices.push_back(odd_idx.load());
        break;
      }
      list["idx"] = indices[0];
      list["prev"] = qfa::Json(indices.begin() + 1, indices.end());
      return qfa::RouteResult(std::move(list));
    };
    overrides["/mem/r/#idx/#ofs/#len"] = [&](qfa::RestCall& call) {
      if (name == "empty payload piece before the declared size" && call.index("idx") == odd_idx &&
          call.index("ofs") > 0 && !emptied.exchange(true))
        return qfa::RouteResult(qfa::Json{{"d", ""}});
      return pass_on(call);
    };
    chain.clear();
    open(std::move(overrides));
    odd_idx = index_of(chain[c.at]);

    qfa::SignalStorage storage(link->client());
    auto state = storage.readout_initialize({SENSOR});
    std::vector<qfa::BucketStreamElement> all;
    std::size_t failures = 0;
    for (int attempt = 0; attempt < 3 && !state.done(); ++attempt) {
      auto read = read_once(storage, state, 4 * chain.size());
      state = state_after(read, state);
      if (read.failure) {
        ++failures;
        EXPECT_NE(read.failure->find("no payload bytes at offset 144"), std::string::npos) << *read.failure;
      }
      for (auto& e : read.elements) all.push_back(std::move(e));
    }
    EXPECT_TRUE(state.done());
    EXPECT_EQ(failures, c.failures);

    const auto expected_errors = c.errors(*this);
    std::vector<std::int64_t> expected_data;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (name == "prev not below seq" && i >= c.at) break;
      if (!expected_errors.contains(chain[i])) expected_data.push_back(chain[i]);
    }
    std::vector<std::int64_t> data;
    std::map<std::int64_t, std::string> errors;
    for (const auto& e : all) {
      if (e.data) data.push_back(e.seq);
      if (e.error) errors[e.seq] = e.error->code;
    }
    EXPECT_EQ(data, expected_data);
    EXPECT_EQ(errors, expected_errors);
    link.reset();
  }
}

}  // namespace
