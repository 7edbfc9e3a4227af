/*
 * Tests the simulated signal storage, mostly through REST routes mounted under "/mem" on a
 * RestModule and partly through the model's own accessors. The StorageTest fixture owns the time
 * cursor (now, offset) and the physiology the model records. make() builds a fresh model and
 * module, and run_for() moves time on, which is the only way recording, erasing and initializing
 * make progress. call() routes one request and checks that its answer fits one packet. walk() and
 * read_payload() follow the bucket chain and fetch payloads the way the host's storage client
 * does, so every test must call make() before any of them.
 */
#include "simulator/signal_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/sim_clock.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using sim::Json;
using sim::Method;
using velmora::testing::read_timeseries;

namespace {

// Microseconds per second; every duration and timestamp the model takes is in microseconds.
constexpr std::int64_t kSecond = 1'000'000;

// A small ring that tests can fill and wrap quickly. Recording starts at once because
// initialization takes no time, and erasing takes 2 s. The default version 1.1.2 offers control
// commands, bucket usage and payload size.
sim::StorageConfig small_config(std::string version = "1.1.2") {
  sim::StorageConfig c;
  c.version = std::move(version);
  c.bucket_count = 64;
  c.samples_per_bucket = 4;  // a native bucket every 1.6 s
  c.preview_samples_per_bucket = 3;
  c.init_duration_us = 0;
  c.erase_duration_us = 2 * kSecond;
  return c;
}

class StorageTest : public ::testing::Test {
 protected:
  // Replaces both the model and its module, so state and routes from an earlier make() are
  // dropped. The init duration passed here overrides the one in config. The first advance() at the
  // current time brings the model up to date before any request.
  void make(sim::StorageConfig config, std::int64_t init_us = 0) {
    config.init_duration_us = init_us;
    storage = std::make_unique<sim::SignalStorageModel>(config, physiology, now);
    module = std::make_shared<quarnel_firmware_api::RestModule>();
    storage->add_routes(*module, "/mem");
    storage->advance(now, offset);
  }
  // Time moves only here. The model gets the running time and the offset separately, and recorded
  // samples carry now + offset.
  void run_for(std::int64_t us) {
    now += us;
    storage->advance(now, offset);
  }
  // Starts recording and runs exactly n native buckets of time: n × samples_per_bucket ×
  // native_interval_us. ASSERT_TRUE returns early from this void helper if start fails, and then
  // no time passes.
  void record_buckets(int n) {
    ASSERT_TRUE(storage->start().is_ok());
    run_for(n * storage->config().samples_per_bucket * storage->config().native_interval_us);
  }
  // Every request goes through here, so every test also checks that each answer, encoded for its
  // URI, stays within MAX_ANSWER_PACKET_BYTES.
  sim::Answer call(Method m, const std::string& uri, const Json& body = Json::object()) {
    auto a = sim::Answer::of(quarnel_firmware_api::call_route({module}, m, uri, body));
    EXPECT_LE(sim::answer_packet_size(uri, a.body), sim::MAX_ANSWER_PACKET_BYTES) << uri;
    return a;
  }

  // The chain as the host's storage client walks it: "/list" passes of up
  // to 10 indices, each bucket's info checked against the expected seq.
  struct Walk {
    // Sequence numbers visited, newest first, in the order the walk confirmed them.
    std::vector<std::uint32_t> seqs;
    // Ring slot index of each entry in seqs, kept in the same order.
    std::vector<int> indices;
    // Set when "/list" answered 404, which happens when the chain points at a bucket that is no
    // longer held.
    bool not_found = false;
    // Set when a slot's info names a seq other than the one its predecessor pointed to.
    bool mismatch = false;
  };
  // Each pass lists from the expected seq with limit 9, which yields "idx" plus up to 9 "prev"
  // slots, at most 10 in all. It then checks each slot's seq and follows its "prev". Example: a
  // chain 3, 2, 1 gives one pass whose slots report seq 3 with prev 2, seq 2 with prev 1, and seq
  // 1 with prev 0. A prev of 0 ends the walk, and a longer chain starts its next pass from the
  // last prev followed.
  Walk walk(std::uint32_t from) {
    Walk w;
    std::uint32_t expected = from;
    while (expected > 0) {
      auto list = call(Method::POST, "/mem/list", {{"seq", expected}, {"limit", 9}});
      if (list.status == 404) {
        w.not_found = true;
        break;
      }
      EXPECT_EQ(list.status, 200);
      std::vector<int> chain{list.body["idx"].get<int>()};
      for (auto& i : list.body["prev"]) chain.push_back(i.get<int>());
      EXPECT_LE(chain.size(), 10u);
      for (int idx : chain) {
        auto info = call(Method::GET, "/mem/r/" + std::to_string(idx) + "/c");
        // Returns at once, keeping only the seqs confirmed before the bad slot; the SeqMismatch
        // fault test counts on exactly this.
        if (info.body["seq"] != expected) {
          w.mismatch = true;
          return w;
        }
        w.seqs.push_back(expected);
        w.indices.push_back(idx);
        expected = info.body["prev"].get<std::uint32_t>();
        if (expected == 0) break;
      }
    }
    return w;
  }

  // Reads from the current end of out, never asking for more than MAX_PAYLOAD_READ_BYTES at a
  // time. An empty decoded piece ends the loop, so asking for more than the bucket holds returns
  // what was read instead of looping forever.
  qfa::Bytes read_payload(int idx, std::int64_t size) {
    qfa::Bytes out;
    while (static_cast<std::int64_t>(out.size()) < size) {
      const auto ofs = static_cast<std::int64_t>(out.size());
      const auto len = std::min<std::int64_t>(size - ofs, sim::MAX_PAYLOAD_READ_BYTES);
      auto a =
          call(Method::GET, "/mem/r/" + std::to_string(idx) + "/" + std::to_string(ofs) + "/" + std::to_string(len));
      EXPECT_EQ(a.status, 200);
      auto piece = qfa::base64_decode(a.body["d"].get<std::string>());
      if (piece.empty()) break;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  // The same object is passed to the model, so physiology.at(t) in the tests rebuilds exactly the
  // sample that was recorded at device time t.
  sim::Physiology physiology{7};
  std::int64_t now = sim::ManualClock::DEFAULT_START_US;
  // Added to the running time to give the device clock; the payload test sets it to prove samples
  // carry device time.
  std::int64_t offset = 0;
  std::unique_ptr<sim::SignalStorageModel> storage;
  std::shared_ptr<quarnel_firmware_api::RestModule> module;
};

// Rebuilds the storage for each version and checks that each feature is either offered or refused
// with 404, never both.
TEST_F(StorageTest, EachVersionOffersItsFeatures) {
  struct Case {
    const char* version;
    bool control, usage, psz;
  } cases[] = {{"1.0.3", false, false, false}, {"1.1.0", false, false, true}, {"1.1.2", true, true, true},
               {"2.0.1", true, true, true}};  // newer than any host knows: reports its text
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    make(small_config(c.version));
    auto root = call(Method::GET, "/mem").body;
    EXPECT_EQ(root["version"], c.version);
    EXPECT_EQ(root["endpoint_count"], 3);
    EXPECT_EQ(root["state"], "ready");
    EXPECT_EQ(root.contains("bucket_usage"), c.usage);
    EXPECT_EQ(root.contains("bucket_count"), c.usage);
    EXPECT_EQ(root.contains("bucket_size"), c.usage);
    EXPECT_EQ(call(Method::POST, "/mem/start").status, c.control ? 200 : 404);
    // Versions without control commands change state through PUT "/mem" instead, so exactly one of
    // the two ways to start recording succeeds.
    EXPECT_EQ(call(Method::PUT, "/mem", {{"state", "recording"}}).status, c.control ? 404 : 200);
    EXPECT_EQ(call(Method::PUT, "/mem/watermark", {{"seq", 1}}).status, c.usage ? 200 : 404);
    // Whichever start succeeded, 2 s is more than one native bucket, so slot 0 holds a bucket
    // whose info can be checked for "psz".
    run_for(2 * kSecond);
    EXPECT_EQ(call(Method::GET, "/mem/r/0/c").body.contains("psz"), c.psz);
    EXPECT_EQ(call(Method::POST, "/mem/erase").status, c.control ? 200 : 404);
  }
}

// Three endpoints, each with a fixed id and an "idh" key that differs from the other two. An index
// past the end is not found, while a negative index is a bad request.
TEST_F(StorageTest, EndpointsNameTheSensorsWithDistinctKeys) {
  make(small_config());
  std::vector<std::string> ids;
  std::set<int> keys;
  for (int i = 0; i < 3; ++i) {
    auto e = call(Method::GET, "/mem/endpoint/" + std::to_string(i)).body;
    ids.push_back(e["id"]);
    keys.insert(e["idh"].get<int>());
    EXPECT_EQ(e["last_seq"], 0);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cbta:d", "cbta:h", "__index_"}));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(call(Method::GET, "/mem/endpoint/3").status, 404);
  EXPECT_EQ(call(Method::GET, "/mem/endpoint/-1").status, 400);
}

// Sequence numbers are shared by all endpoints. Three native buckets take 1, 2 and 3, and the
// preview and index buckets written after them take 4 and 5.
TEST_F(StorageTest, RecordingAddsBucketsWithGlobalSequenceNumbersAsTimePasses) {
  make(small_config());
  ASSERT_TRUE(storage->start().is_ok());
  run_for(1 * kSecond);  // less than one native bucket (1.6 s)
  EXPECT_EQ(storage->bucket_usage(), 0);
  run_for(4 * kSecond);  // 5 s: three native buckets, so one preview and one index bucket
  EXPECT_EQ(storage->chain(sim::SignalStorageModel::ENDPOINT_NATIVE), (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_EQ(storage->chain(sim::SignalStorageModel::ENDPOINT_PREVIEW), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(storage->chain(sim::SignalStorageModel::ENDPOINT_INDEX), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(storage->find(5)->type, sim::PAYLOAD_TYPE_INDEX);
  auto root = call(Method::GET, "/mem").body;
  EXPECT_EQ(root["state"], "recording");
  EXPECT_EQ(root["bucket_usage"], 5);
  EXPECT_EQ(call(Method::GET, "/mem/endpoint/0").body["last_seq"], 3);

  // Stopping keeps the samples of the bucket begun so far.
  run_for(kSecond);  // 6 s: 1.2 s into the fourth bucket -> 3 samples taken
  ASSERT_TRUE(call(Method::POST, "/mem/stop").is_ok());
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "paused");
  // The newest native bucket is the partial one that stop wrote.
  const auto* last = storage->find(storage->last_seq(sim::SignalStorageModel::ENDPOINT_NATIVE));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(read_timeseries(last->payload)->rows, 3);
  const int usage = storage->bucket_usage();
  // While paused, time passing adds no buckets.
  run_for(10 * kSecond);
  EXPECT_EQ(storage->bucket_usage(), usage);
}

TEST_F(StorageTest, ChainWalkedNewestFirstVisitsEveryBucketOfEachSensor) {
  make(small_config());
  record_buckets(30);  // 50 buckets in all: the ring of 64 has not wrapped
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    std::vector<std::uint32_t> expected;
    // Builds the expected list by scanning every slot for used buckets of endpoint e. Sorted in
    // descending order, it must equal exactly what the walk visits.
    for (int i = 0; i < storage->config().bucket_count; ++i) {
      const auto& b = storage->bucket_at(i);
      if (b.used && b.endpoint == e) expected.push_back(b.seq);
    }
    std::sort(expected.rbegin(), expected.rend());
    auto w = walk(storage->last_seq(e));
    EXPECT_FALSE(w.not_found);
    EXPECT_FALSE(w.mismatch);
    EXPECT_EQ(w.seqs, expected);
  }
  EXPECT_GT(storage->chain(0).size(), 10u);  // several "/list" passes were needed
}

// Covers both versions, both storage formats and all four layouts, since each combination encodes
// payloads differently.
TEST_F(StorageTest, PayloadsReadInPiecesParseToTheRecordedPhysiology) {
  for (auto version : {"1.0.3", "1.1.2"}) {
    for (int format : {0, 1}) {
      for (auto layout : {sim::Layout::Strided, sim::Layout::Dense, sim::Layout::Indexed, sim::Layout::Sectioned}) {
        SCOPED_TRACE(std::string(version) + " format " + std::to_string(format) + " layout " +
                     std::to_string(static_cast<int>(layout)));
        sim::StorageConfig config;  // full-size buckets: payloads span several reads
        config.version = version;
        config.storage_format = format;
        config.layout = layout;
        config.preview_samples_per_bucket = 2;
        offset = 5 * kSecond;  // samples carry the device clock, not the running time
        make(config);
        record_buckets(2);
        for (int e : {sim::SignalStorageModel::ENDPOINT_NATIVE, sim::SignalStorageModel::ENDPOINT_PREVIEW}) {
          const auto seq = storage->last_seq(e);
          ASSERT_GT(seq, 0u);
          // Slot index of the newest bucket of endpoint e.
          const int idx = *storage->index_of(seq);
          auto info = call(Method::GET, "/mem/r/" + std::to_string(idx) + "/c").body;
          EXPECT_TRUE(info["valid"].get<bool>());
          EXPECT_EQ(info["type"], sim::PAYLOAD_TYPE_TIMESERIES);
          // Version 1.0 has no payload size: read the whole bucket.
          const auto size = info.contains("psz") ? info["psz"].get<std::int64_t>() : config.bucket_size;
          auto payload = read_payload(idx, size);
          auto parsed = read_timeseries(payload);
          ASSERT_TRUE(parsed);
          EXPECT_EQ(parsed->layout, static_cast<int>(layout));
          const bool native = e == sim::SignalStorageModel::ENDPOINT_NATIVE;
          // Each full native bucket holds 24 rows. The preview endpoint gets its 2 samples over
          // the two native buckets recorded.
          EXPECT_EQ(parsed->rows, native ? 24 : 2);
          for (int i = 0; i < parsed->rows; ++i) {
            const auto t = parsed->index[static_cast<std::size_t>(i)];
            const auto sample = physiology.at(t);
            // The format picks the row encoding, so the expected row depends on both the endpoint
            // and the format.
            auto expected = native ? sim::native_row(sample, format) : sim::preview_row(sample, format);
            std::vector<std::int64_t> row(parsed->values.begin() + i * parsed->channels,
                                          parsed->values.begin() + (i + 1) * parsed->channels);
            ASSERT_EQ(row, expected) << "row " << i;
          }
          // A native row every 400 ms. A preview row covers a whole native bucket, so its step is
          // 24 × 400 ms.
          const std::int64_t step = native ? 400'000 : 24 * 400'000;
          EXPECT_EQ(parsed->index[1] - parsed->index[0], step);
          // The last row lies exactly one step before the current device time now + offset, which
          // is where recording stopped.
          EXPECT_EQ(parsed->index.back() + step, now + offset);
        }
      }
    }
  }
}

TEST_F(StorageTest, PayloadReadsAreBoundedAndSeeErasedFlashPastThePayload) {
  make(small_config());
  record_buckets(1);
  const auto& b = storage->bucket_at(0);
  const auto psz = static_cast<std::int64_t>(b.payload.size());
  // A 145-byte read is refused outright instead of being cut short.
  EXPECT_EQ(call(Method::GET, "/mem/r/0/0/145").status, 400);
  // Slot 64 lies past the 64-slot ring, both for data reads and for info.
  EXPECT_EQ(call(Method::GET, "/mem/r/64/0/8").status, 404);
  EXPECT_EQ(call(Method::GET, "/mem/r/64/c").status, 404);
  // Reading 3 bytes from the last payload byte returns that byte and then two 0xFF bytes of erased
  // flash, not an error.
  auto tail =
      qfa::base64_decode(call(Method::GET, "/mem/r/0/" + std::to_string(psz - 1) + "/3").body["d"].get<std::string>());
  EXPECT_EQ(tail, (qfa::Bytes{b.payload.back(), 0xFF, 0xFF}));
  // An offset far past the payload answers with empty data and no error, which is what ends
  // read_payload's loop.
  EXPECT_EQ(call(Method::GET, "/mem/r/0/2048/10").body["d"], "");
  // After one recorded bucket, the last slot is still untouched and reports itself not valid.
  auto unused = call(Method::GET, "/mem/r/63/c").body;
  EXPECT_FALSE(unused["valid"].get<bool>());
}

// erase_duration_us is 2 s, so the state is still "erasing" after 1 s and "ready" only after 2 s.
TEST_F(StorageTest, EraseTakesTimeAndSequenceNumbersKeepRising) {
  make(small_config());
  record_buckets(5);
  const auto newest = storage->last_seq(0);
  ASSERT_TRUE(call(Method::POST, "/mem/erase").is_ok());
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "erasing");
  EXPECT_EQ(call(Method::POST, "/mem/start").status, 400);
  run_for(kSecond);
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "erasing");
  run_for(kSecond);
  auto root = call(Method::GET, "/mem").body;
  EXPECT_EQ(root["state"], "ready");
  EXPECT_EQ(root["bucket_usage"], 0);
  EXPECT_EQ(call(Method::GET, "/mem/endpoint/0").body["last_seq"], 0);
  record_buckets(1);
  // Erasing does not reset the sequence counter, and the first bucket afterwards starts a new
  // chain with prev 0.
  EXPECT_GT(storage->last_seq(0), newest);
  EXPECT_EQ(storage->find(storage->last_seq(0))->prev, 0u);
}

TEST_F(StorageTest, StartIsRefusedUntilTheStorageIsReady) {
  // Initializing: no recording, no erase.
  make(small_config(), 3 * kSecond);
  // The 3 s init duration keeps the storage initializing until run_for covers it.
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "initializing");
  EXPECT_EQ(call(Method::POST, "/mem/start").status, 400);
  EXPECT_EQ(call(Method::POST, "/mem/erase").status, 400);
  run_for(3 * kSecond);
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "ready");

  // Versions with control commands resume a paused recording.
  record_buckets(2);
  ASSERT_TRUE(call(Method::POST, "/mem/stop").is_ok());
  EXPECT_TRUE(call(Method::POST, "/mem/start").is_ok());
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "recording");

  // Older versions stop into "ready" and must erase before recording again.
  make(small_config("1.1.0"));
  EXPECT_TRUE(call(Method::PUT, "/mem", {{"state", "recording"}}).is_ok());
  run_for(4 * kSecond);
  EXPECT_TRUE(call(Method::PUT, "/mem", {{"state", "ready"}}).is_ok());
  EXPECT_EQ(call(Method::GET, "/mem").body["state"], "ready");
  // Once stopped into "ready", this version refuses a new recording until an erase has finished.
  EXPECT_EQ(call(Method::PUT, "/mem", {{"state", "recording"}}).status, 400);
  // An unknown state name is refused with 400.
  EXPECT_EQ(call(Method::PUT, "/mem", {{"state", "flying"}}).status, 400);
  EXPECT_TRUE(call(Method::PUT, "/mem", {{"state", "erasing"}}).is_ok());
  run_for(2 * kSecond);
  EXPECT_TRUE(call(Method::PUT, "/mem", {{"state", "recording"}}).is_ok());
}

// The watermark applies to every endpoint: buckets older than it go from the preview and index
// chains too, not only from the native one.
TEST_F(StorageTest, WatermarkFreesOlderBucketsOfEverySensor) {
  make(small_config());
  record_buckets(12);
  const int before = storage->bucket_usage();
  const auto mark = storage->chain(0)[3];  // keep the four newest native buckets
  ASSERT_TRUE(call(Method::PUT, "/mem/watermark", {{"seq", mark}}).is_ok());
  for (int e = 0; e < 3; ++e)
    for (auto seq : storage->chain(e)) EXPECT_GE(seq, mark);
  EXPECT_EQ(storage->chain(0).size(), 4u);
  EXPECT_LT(call(Method::GET, "/mem").body["bucket_usage"].get<int>(), before);
  EXPECT_EQ(call(Method::GET, "/mem").body["watermark"], mark);
  // A seq below the watermark is no longer listable.
  EXPECT_EQ(call(Method::POST, "/mem/list", {{"seq", mark - 1}}).status, 404);
  // A negative seq is a bad request, not a lookup failure.
  EXPECT_EQ(call(Method::PUT, "/mem/watermark", {{"seq", -1}}).status, 400);
}

// 20 native buckets plus their preview and index buckets need far more than 8 slots, so the ring
// wraps and overwrites its oldest buckets.
TEST_F(StorageTest, FullRingOverwritesItsOldestBuckets) {
  auto config = small_config();
  config.bucket_count = 8;
  make(config);
  record_buckets(20);
  EXPECT_EQ(call(Method::GET, "/mem").body["bucket_usage"], 8);
  auto w = walk(storage->last_seq(0));
  EXPECT_EQ(w.seqs, storage->chain(0));
  // The oldest held native bucket's prev names a seq already overwritten, so the walk ends on a
  // 404.
  EXPECT_TRUE(w.not_found);  // the older part of the chain is gone
  // The slots hold exactly the eight newest buckets.
  std::uint32_t oldest = UINT32_MAX, newest = 0;
  for (int i = 0; i < 8; ++i) {
    oldest = std::min(oldest, storage->bucket_at(i).seq);
    newest = std::max(newest, storage->bucket_at(i).seq);
  }
  // Global seqs are consecutive, so a spread of 7 across eight slots means the slots hold eight
  // consecutive seqs.
  EXPECT_EQ(newest - oldest, 7u);
  // The newest seq held equals the largest last_seq over the three endpoints.
  EXPECT_EQ(newest, storage->last_seq(0) > storage->last_seq(1) ? std::max(storage->last_seq(0), storage->last_seq(2))
                                                                : std::max(storage->last_seq(1), storage->last_seq(2)));
}

TEST_F(StorageTest, InjectedFaultsShowAsTheClientSeesThem) {
  make(small_config());
  record_buckets(6);
  const auto chain = storage->chain(0);  // 8 7 6 3 2 1 (preview and index buckets took 4, 5)
  ASSERT_EQ(chain.size(), 6u);
  auto info_of = [&](std::uint32_t seq) {
    return call(Method::GET, "/mem/r/" + std::to_string(*storage->index_of(seq)) + "/c").body;
  };

  // Each fault changes one thing the client sees: valid flag, payload type, or a payload that no
  // longer parses.
  storage->inject_fault(chain[0], sim::BucketFault::Invalid);
  EXPECT_FALSE(info_of(chain[0])["valid"].get<bool>());
  storage->inject_fault(chain[1], sim::BucketFault::UnknownType);
  EXPECT_NE(info_of(chain[1])["type"], sim::PAYLOAD_TYPE_TIMESERIES);
  storage->inject_fault(chain[2], sim::BucketFault::Unparsable);
  EXPECT_THROW(read_timeseries(storage->find(chain[2])->payload), std::runtime_error);
  // An unparsable payload still reports its true size, so the client reads all of it and fails
  // only at parsing.
  EXPECT_EQ(info_of(chain[2])["psz"], storage->find(chain[2])->payload.size());

  // The walk confirms chain[0..2] and stops at chain[3], whose seq no longer matches the prev that
  // led to it.
  storage->inject_fault(chain[3], sim::BucketFault::SeqMismatch);
  auto w = walk(chain[0]);
  EXPECT_TRUE(w.mismatch);
  EXPECT_EQ(w.seqs, (std::vector<std::uint32_t>(chain.begin(), chain.begin() + 3)));

  // A fresh model recorded the same way gives the same seqs again, so chain still names its
  // buckets.
  make(small_config());
  record_buckets(6);
  storage->inject_fault(chain[2], sim::BucketFault::Missing);
  EXPECT_EQ(call(Method::POST, "/mem/list", {{"seq", chain[2]}}).status, 404);
  auto list = call(Method::POST, "/mem/list", {{"seq", chain[0]}, {"limit", 9}}).body;
  // chain[0] lists only chain[1] as prev because chain[2] is missing.
  EXPECT_EQ(list["prev"].size(), 1u);  // stops where the chain breaks
  w = walk(chain[0]);
  EXPECT_TRUE(w.not_found);
  // The first pass confirms chain[0] and chain[1]. The next pass lists from chain[2], gets 404,
  // and sets not_found.
  EXPECT_EQ(w.seqs.size(), 2u);
  // Faults can be injected only into seqs the model holds.
  EXPECT_THROW(storage->inject_fault(999, sim::BucketFault::Invalid), qfa::LookupError);
}

// A requested limit of 500 is capped to MAX_LIST_LIMIT, not refused. The 1000-slot ring is there
// so the chain is long enough for the cap to show.
TEST_F(StorageTest, ListLimitIsCappedSoAnswersFitOnePacket) {
  auto config = small_config();
  config.bucket_count = 1000;
  config.preview_samples_per_bucket = 100;
  make(config);
  record_buckets(40);
  auto list = call(Method::POST, "/mem/list", {{"seq", storage->last_seq(0)}, {"limit", 500}});
  ASSERT_TRUE(list.is_ok());
  EXPECT_EQ(list.body["prev"].size(), static_cast<std::size_t>(sim::MAX_LIST_LIMIT));
  // A list without "seq" is refused, and so is a negative limit.
  EXPECT_EQ(call(Method::POST, "/mem/list", {{"limit", 3}}).status, 400);
  EXPECT_EQ(call(Method::POST, "/mem/list", {{"seq", storage->last_seq(0)}, {"limit", -3}}).status, 400);
}

// Bad settings are refused when the model is constructed: a version below 1.0, a version without a
// third component, storage format 2, and a bucket size of 100.
TEST(StorageConfigTest, RefusesVersionsFormatsAndBucketsItCannotServe) {
  sim::Physiology physiology(1);
  auto make = [&](auto change) {
    sim::StorageConfig c;
    change(c);
    return sim::SignalStorageModel(c, physiology, 0);
  };
  EXPECT_THROW(make([](auto& c) { c.version = "0.9.1"; }), qfa::ValueError);
  EXPECT_THROW(make([](auto& c) { c.version = "1.1"; }), qfa::ValueError);
  EXPECT_THROW(make([](auto& c) { c.storage_format = 2; }), qfa::ValueError);
  EXPECT_THROW(make([](auto& c) { c.bucket_size = 100; }), qfa::ValueError);
}

}  // namespace
