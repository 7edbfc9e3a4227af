// The signal storage client over the real stack: BLED112 central on an
// emulated dongle, BLE byte stream, transmission, REST client, and a
// simulated sensor holding recorded buckets. The readout runs as the
// download runs it, on a worker thread that is not the main thread.
#include "firmware_api/sensor/storage.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <future>
#include <random>
#include <set>
#include <thread>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/concurrency/asyncio_util.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

using Markers = std::map<std::string, std::int64_t>;
// NATIVE and PREVIEW pick the storage model's two bucket chains; the readout gives them back as
// the sensors "cbta:d" and "cbta:h", as the comparisons of seqs_of against chain below show.
constexpr int NATIVE = sim::SignalStorageModel::ENDPOINT_NATIVE;
constexpr int PREVIEW = sim::SignalStorageModel::ENDPOINT_PREVIEW;

// The defaults are the version and layout for which the features tests expect control, watermark
// and usage support; tests that need an older version or another layout pass it in.
sim::StorageConfig storage_config(std::string version = "1.1.2", sim::Layout layout = sim::Layout::Sectioned) {
  sim::StorageConfig c;
  c.version = std::move(version);
  c.layout = layout;
  c.init_duration_us = 0;
  c.bucket_count = 512;
  c.preview_samples_per_bucket = 4;  // a preview bucket every 4 native ones: the chains interleave
  return c;
}

// Each test builds its own simulated sensor on a manual clock, so buckets appear only for the time
// a test advances that clock; the central sits on the single emulated dongle's first port.
struct StorageRoom : ::testing::Test {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world{[] {
    sim::LinkModel link;
    link.time_scale = 0.25;
    return link;
  }()};
  std::shared_ptr<qfa::BleBlueGigaClient> central;
  std::unique_ptr<sim::SimulatedSensor> sensor;

  void SetUp() override {
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  }
  // The central is closed before the sensor is dropped; tests that already reset the sensor leave
  // a null pointer, which reset accepts.
  void TearDown() override {
    central->close();
    sensor.reset();
  }

  // A sensor that has recorded for `recorded`.
  void start_sensor(sim::StorageConfig storage, std::chrono::minutes recorded) {
    sim::SensorConfig config;
    config.seed = 7;
    config.storage = std::move(storage);
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission());
    // The recording starts before the clock moves, so the advanced time is all recorded.
    with_storage([](auto& s) { s.record_fresh(sim::RecordMode::Full); });
    clock->advance(recorded);
    // This call has nothing to do, but it enters the storage model once more after the clock
    // advanced and before any test reads its chains.
    with_storage([](auto&) {});
  }
  // Every access to the simulated storage, the helpers below included, goes through the model's
  // with_storage.
  void with_storage(const std::function<void(sim::SignalStorageModel&)>& fn) { sensor->model()->with_storage(fn); }
  // The seqs of one chain, newest first: the readout is expected to give each sensor's buckets in
  // exactly this order, and chain(...).front() is what the position markers report.
  std::vector<std::uint32_t> chain(int endpoint) {
    std::vector<std::uint32_t> out;
    with_storage([&](auto& s) { out = s.chain(endpoint); });
    return out;
  }
  // The reference each read element is compared against: the payload the storage holds for that
  // seq, parsed the same way the client parses it; find's result is used unchecked, so the seq
  // must be stored.
  std::optional<qfa::TimeSeriesTable> stored_table(std::uint32_t seq) {
    qfa::Bytes payload;
    with_storage([&](auto& s) { payload = s.find(seq)->payload; });
    return qfa::TimeSeriesParser().parse(payload);
  }

  // A fresh REST client over BLE to this sensor, with a 10 s request timeout; each test, or each
  // round of a test, opens its own.
  std::unique_ptr<qfa::JsonRestClient> channel() {
    qfa::RestClientSettings options;
    options.request_timeout_s = 10.0;
    return qfa::ble_device(central, false, sensor->model()->address_text(), 2.0, 1, velmora::test::quick_transmission(),
                           options);
  }
};


// Drains a blocking stream on a thread of its own (as a BLE worker does);
// gives the elements and the failure that ended it, if any.
struct Drained {
  // Every element that arrived before the stream ended or failed.
  std::vector<qfa::BucketStreamElement> elements;
  std::optional<std::string> failure;
  // Only filled in when the stream ran out without throwing; after a failure it stays
  // default-constructed.
  qfa::ReadoutStats stats;
};
// The stream runs on a new thread that is joined before returning, so the caller gets the result
// synchronously. Any exception is caught on that thread and kept as text, because an exception
// escaping a std::thread function ends the program.
Drained drain_on_worker(qfa::SignalStorage& storage, const qfa::ReadoutState& state) {
  Drained out;
  std::thread worker([&] {
    try {
      auto stream = storage.readout_stream_buckets(state);
      while (auto element = stream.next()) out.elements.push_back(std::move(*element));
      out.stats = stream.stats();
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
  });
  worker.join();
  return out;
}

// Keeps the order of the elements, so a result can be compared directly with a chain.
std::vector<std::int64_t> seqs_of(const std::vector<qfa::BucketStreamElement>& elements, const std::string& sensor) {
  std::vector<std::int64_t> out;
  for (const auto& e : elements)
    if (e.sensor_id == sensor) out.push_back(e.seq);
  return out;
}

// Widens the storage's 32-bit seqs for comparison with the 64-bit seqs of elements.
std::vector<std::int64_t> as_int64(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }

// Only the 1.1.2 cases report control commands, watermark and storage usage; every case must still
// read both chains completely and identically.
TEST_F(StorageRoom, ReadsTwoSensorsInterleavedNewestFirstInEveryVersionAndLayout) {
  struct Case {
    const char* version;
    sim::Layout layout;
    bool features;
  } cases[] = {{"1.0.3", sim::Layout::Sectioned, false},
               {"1.1.0", sim::Layout::Dense, false},
               {"1.1.2", sim::Layout::Strided, true},
               {"1.1.2", sim::Layout::Indexed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " layout " + std::to_string(static_cast<int>(c.layout)));
    start_sensor(storage_config(c.version, c.layout), 4min);
    auto client = channel();
    // The scope object is held for as long as this case uses the client.
    auto scope = client->scoped();
    qfa::SignalStorage storage(*client);
    EXPECT_EQ(storage.version(), c.version);
    EXPECT_EQ(storage.sensor_list(), (std::vector<std::string>{"cbta:d", "cbta:h"}));
    EXPECT_EQ(storage.have_control_cmd(), c.features);
    EXPECT_EQ(storage.have_watermark(), c.features);
    EXPECT_EQ(storage.have_storage_usage(), c.features);

    const auto state = storage.readout_initialize(storage.sensor_list());
    const auto drained = drain_on_worker(storage, state);
    ASSERT_FALSE(drained.failure) << *drained.failure;
    const auto native = chain(NATIVE);
    const auto preview = chain(PREVIEW);
    // Guards that four minutes of recording produced enough buckets for the interleaving checks to
    // mean something.
    ASSERT_GT(native.size(), 20u);
    ASSERT_GT(preview.size(), 4u);
    EXPECT_EQ(seqs_of(drained.elements, "cbta:d"), as_int64(native));
    EXPECT_EQ(seqs_of(drained.elements, "cbta:h"), as_int64(preview));
    // The seq order is checked across both sensors together: the two chains are merged into one
    // stream, newest seq first, not read one after the other.
    for (std::size_t i = 1; i < drained.elements.size(); ++i)
      ASSERT_GT(drained.elements[i - 1].seq, drained.elements[i].seq) << "element " << i;
    for (const auto& e : drained.elements) {
      ASSERT_FALSE(e.error) << e.error->message;
      ASSERT_TRUE(e.data);
      ASSERT_EQ(e.data, stored_table(static_cast<std::uint32_t>(e.seq))) << e.seq;
    }
    // The state carried by the last element covers everything, so it reports done and the last
    // progress is exactly 1.0.
    const auto& last = drained.elements.back().state;
    EXPECT_TRUE(last.done());
    EXPECT_DOUBLE_EQ(drained.elements.back().progress, 1.0);
    EXPECT_LE(drained.stats.peak_reads_in_flight, qfa::MAX_BUCKET_READS_IN_FLIGHT);
    // start_sensor builds the new sensor before assigning it, so resetting here makes sure the old
    // sensor is gone before the next case builds its own.
    sensor.reset();
  }
}

TEST_F(StorageRoom, MarkersDecideWhereEachSensorStartsAndEnds) {
  start_sensor(storage_config(), 3min);
  auto client = channel();
  auto scope = client->scoped();
  qfa::SignalStorage storage(*client);
  // The markers give each sensor's newest seq, the front of its chain; the index sensor is not
  // among them.
  const auto markers = storage.get_current_position_markers();
  const auto native = chain(NATIVE);
  EXPECT_EQ(markers.at("cbta:d"), native.front());
  EXPECT_EQ(markers.at("cbta:h"), chain(PREVIEW).front());
  EXPECT_FALSE(markers.contains(qfa::INDEX_SENSOR_ID));

  velmora::test::LogCapture log;
  // The preview is at its end marker already; the native data starts 5
  // buckets below its newest and ends 4 further down.
  const std::int64_t start = native[5];
  const std::int64_t end = native[9];
  // Only "cbta:d" gets a start marker. "cbta:h" is given its current top as its end marker, so it
  // begins with nothing to read.
  const auto state = storage.readout_initialize({"cbta:d", "cbta:h"}, Markers{{"cbta:d", start}},
                                                Markers{{"cbta:d", end}, {"cbta:h", markers.at("cbta:h")}});
  // The fields are sensor, columns, top, current and end; the start marker becomes both top and
  // current.
  EXPECT_EQ(state.states()[0], (qfa::ReadoutRecord{"cbta:d", std::nullopt, start, start, end}));
  EXPECT_TRUE(state.states()[1].current == state.states()[1].end);
  const auto drained = drain_on_worker(storage, state);
  ASSERT_FALSE(drained.failure);
  // The end marker is exclusive: with start native[5] and end native[9], exactly the four buckets
  // native[5] to native[8] are read.
  EXPECT_EQ(seqs_of(drained.elements, "cbta:d"), (std::vector<std::int64_t>{native[5], native[6], native[7], native[8]}));
  EXPECT_TRUE(seqs_of(drained.elements, "cbta:h").empty());

  // A start marker below the end marker is raised to it, with a warning.
  const auto raised = storage.readout_initialize({"cbta:d"}, Markers{{"cbta:d", 5}}, Markers{{"cbta:d", 8}});
  // Start 5 is raised to the end 8, giving top, current and end all 8, which is already done.
  EXPECT_EQ(raised.states()[0], (qfa::ReadoutRecord{"cbta:d", std::nullopt, 8, 8, 8}));
  EXPECT_TRUE(raised.done());
  EXPECT_EQ(log.count("Storage \"cbta:d\" start position marker (5) is below end position marker (8)."), 1u);
  EXPECT_TRUE(drain_on_worker(storage, raised).elements.empty());
  // A sensor the storage does not list is refused at initialization, not during the readout.
  EXPECT_THROW(storage.readout_initialize({"no:such"}), qfa::LookupError);

  // Pool definitions name the columns of the pooled stream's state.
  qfa::SignalStorage pooled(*client, "/mem",
                            std::vector<qfa::PoolDefinition>{{"cbta:d", "skin", 0, 2}, {"cbta:d", "core", 3, 1}});
  // From the definitions, skin covers columns 0 and 1 and core covers column 3; column 2 is
  // covered by neither and is named "<undef>". The second list holds the position within each
  // pool, so core's column gets 0.
  EXPECT_EQ(pooled.readout_initialize({"cbta:d", "cbta:h"}).states()[0].columns,
            (qfa::PoolColumns{{"skin", "skin", "<undef>", "core"}, {0, 1, 2, 0}}));
  // A sensor with no pool definitions gets no columns at all, not an empty list.
  EXPECT_FALSE(pooled.readout_initialize({"cbta:h"}).states()[0].columns.has_value());
}

TEST_F(StorageRoom, BucketFaultsGiveErrorElementsAndBrokenChainsEndTheirSensor) {
  start_sensor(storage_config(), 4min);
  const auto native = chain(NATIVE);
  const auto preview = chain(PREVIEW);
  std::int64_t idx_invalid = 0, idx_type = 0, idx_parse = 0;
  with_storage([&](auto& s) {
    s.inject_fault(native[1], sim::BucketFault::Invalid);
    s.inject_fault(native[2], sim::BucketFault::UnknownType);
    s.inject_fault(native[3], sim::BucketFault::Unparsable);
    // The remaining faults hit single native buckets, which stay in the stream as error elements.
    s.inject_fault(preview[1], sim::BucketFault::SeqMismatch);  // the preview chain breaks at its second bucket
    // The idx is the storage slot, which differs from the seq; the error messages carry both.
    idx_invalid = *s.index_of(native[1]);
    idx_type = *s.index_of(native[2]);
    idx_parse = *s.index_of(native[3]);
  });
  auto client = channel();
  auto scope = client->scoped();
  qfa::SignalStorage storage(*client);
  velmora::test::LogCapture log;
  const auto drained = drain_on_worker(storage, storage.readout_initialize(storage.sensor_list()));
  ASSERT_FALSE(drained.failure) << *drained.failure;

  // Every native bucket once, the three broken ones as errors.
  EXPECT_EQ(seqs_of(drained.elements, "cbta:d"), as_int64(native));
  // Error elements keyed by seq.
  std::map<std::int64_t, qfa::StorageErrorRecord> errors;
  for (const auto& e : drained.elements)
    if (e.error) errors[e.seq] = *e.error;
  const auto id = [](auto seq) { return std::to_string(seq); };
  // The "not valid" record names its sensor, while the parse-error record below carries no sensor
  // id.
  EXPECT_EQ(errors.at(native[1]),
            (qfa::StorageErrorRecord{"bucket-not-valid",
                                     "Bucket with idx=" + id(idx_invalid) + ", seq=" + id(native[1]) + " (cbta:d) not valid",
                                     native[1], "cbta:d"}));
  EXPECT_EQ(errors.at(native[2]).message, "Bucket with idx=" + id(idx_type) + ", seq=" + id(native[2]) +
                                                 " (cbta:d) payload type unknown (0x0B02)");
  EXPECT_EQ(errors.at(native[3]),
            (qfa::StorageErrorRecord{"bucket-parse-error",
                                     "Bucket with idx=" + id(idx_parse) + ", seq=" + id(native[3]) +
                                         " (cbta:d) payload parse error: TimeSeries could not be parsed: Wrong DType",
                                     native[3], std::nullopt}));
  // The invalid bucket is also logged, exactly once.
  EXPECT_EQ(log.count("SignalStorage: bucket seq=" + id(native[1]) + " (cbta:d) not valid"), 1u);

  // The preview: its newest bucket, then one error element, and it is done.
  const auto preview_elements = seqs_of(drained.elements, "cbta:h");
  // After the mismatch at the preview's second bucket, nothing older in that chain can be reached,
  // so only two preview elements arrive.
  ASSERT_EQ(preview_elements.size(), 2u);
  EXPECT_EQ(preview_elements[0], preview[0]);
  EXPECT_EQ(errors.at(preview[1]).code, "bucket-lookup-seq-mismatch");
  // The mismatch fault stores a seq 100000 above the expected one, and the message reports the
  // stored seq next to its position in the list.
  EXPECT_EQ(errors.at(preview[1]).message,
            "Bucket with seq=" + id(preview[1]) + " (cbta:h) seq mismatch (stored_seq=" + id(preview[1] + 100000) +
                ", idx_in_list=1, list_start_seq=" + id(preview[0]) + ")");
  const auto& last = drained.elements.back();
  EXPECT_EQ(last.sensor_id, "cbta:h");
  const auto& final_state = last.state;
  EXPECT_TRUE(final_state.done());
  // Discarding the rest moves current to end, which makes the whole state done.
  EXPECT_EQ(final_state.states()[1].current, final_state.states()[1].end);
  EXPECT_EQ(log.count("discarding unreachable buckets (bucket list broken) for sensor \"cbta:h\": " + id(preview[1]) +
                      " -> 0"),
            1u);

  // A bucket gone from the index: "not found" ends that sensor the same way.
  with_storage([&](auto& s) { s.inject_fault(native[12], sim::BucketFault::Missing); });
  const auto missing = drain_on_worker(storage, storage.readout_initialize({"cbta:d"}));
  ASSERT_FALSE(missing.failure) << *missing.failure;
  // The twelve buckets native[0] to native[11], the three faulty ones as error elements, plus one
  // "not found" element for native[12]; nothing older is read.
  ASSERT_EQ(missing.elements.size(), 13u);
  EXPECT_EQ(missing.elements.back().error->message,
            "Bucket with seq=" + id(native[12]) + " (cbta:d) not found");
  EXPECT_TRUE(missing.elements.back().state.done());
}

TEST_F(StorageRoom, LinkLossEndsTheStreamAndItsStateResumesEveryRemainingBucketOnce) {
  start_sensor(storage_config(), 5min);
  const auto expected_native = as_int64(chain(NATIVE));
  const auto expected_preview = as_int64(chain(PREVIEW));
  // A fixed seed, so the loss points are the same on every run.
  std::mt19937 rng(20240531);
  for (int round = 0; round < 3; ++round) {
    // The link breaks after a random byte count in 6000 to 20000, so each round fails at a
    // different point of the readout.
    const std::size_t loss_after = std::uniform_int_distribution<std::size_t>(6'000, 20'000)(rng);
    SCOPED_TRACE("link lost after " + std::to_string(loss_after) + " bytes");
    sim::LinkFaults faults;
    faults.loss_after_bytes = loss_after;
    sensor->device()->set_faults(faults);
    std::vector<qfa::BucketStreamElement> all;
    std::optional<qfa::Json> resume_from;
    {
      auto client = channel();
      auto scope = client->scoped();
      qfa::SignalStorage storage(*client);
      const auto state = storage.readout_initialize(storage.sensor_list());
      auto drained = drain_on_worker(storage, state);
      ASSERT_TRUE(drained.failure.has_value()) << "the link did not break";
      EXPECT_NE(drained.failure->find("Transmission is closed"), std::string::npos) << *drained.failure;
      // The readout resumes from the state of the last element that arrived, or from the initial
      // state if none did; it goes through JSON text as a saved state would.
      resume_from = (drained.elements.empty() ? state : drained.elements.back().state).to_json();
      all = std::move(drained.elements);
    }
    sensor->device()->set_faults({});
    {
      auto client = channel();
      auto scope = client->scoped();
      qfa::SignalStorage storage(*client);
      const auto state = qfa::ReadoutState::from_json_text(qfa::dump_json(*resume_from));
      auto rest = drain_on_worker(storage, state);
      ASSERT_FALSE(rest.failure) << *rest.failure;
      for (auto& e : rest.elements) all.push_back(std::move(e));
    }
    // The two runs together must give each chain exactly once and in order: an element's state
    // counts that element as read, so a resume neither repeats nor skips a bucket.
    EXPECT_EQ(seqs_of(all, "cbta:d"), expected_native);
    EXPECT_EQ(seqs_of(all, "cbta:h"), expected_preview);
    EXPECT_TRUE(all.back().state.done());
  }
}

TEST_F(StorageRoom, SlowCoroutineConsumerKeepsTheQueuesBounded) {
  // Twenty-five minutes of recording gives more buckets than the result and bucket queues can
  // hold, so the queue limits are actually reached.
  start_sensor(storage_config(), 25min);
  const auto expected = chain(NATIVE).size() + chain(PREVIEW).size();
  ASSERT_GT(expected, 150u);
  auto client = channel();
  auto scope = client->scoped();
  qfa::SignalStorage storage(*client);
  const auto state = storage.readout_initialize(storage.sensor_list());
  std::size_t delivered = 0;
  qfa::ReadoutStats stats;
  std::thread worker([&] {
    // The coroutine reader runs on its own event loop on the worker thread, not on the main
    // thread.
    qfa::TemporaryEventLoop loop;
    loop.run_until_complete([&]() -> asio::awaitable<void> {
      auto reader = co_await storage.readout_stream_buckets_co(state);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (auto element = co_await reader.next()) {
        // The consumer pauses at the 1st, 41st, 81st and later deliveries.
        if (++delivered % 40 == 1) {
          // A consumer that stops for a while: the readout runs ahead until
          // its result queue is full, and no further.
          const auto filled = [&] {
            const auto st = reader.stats();
            return st.results_waiting == qfa::RESULT_QUEUE_CAPACITY &&
                   (delivered > 1 || st.queued_buckets >= qfa::MAX_QUEUED_BUCKETS);
          };
          // Polls at most 200 times, 100 ms apart, so a queue that never fills fails the check
          // after about 20 s instead of hanging.
          for (int wait = 0; wait < 200 && !filled(); ++wait) {
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          EXPECT_EQ(reader.stats().results_waiting, qfa::RESULT_QUEUE_CAPACITY);
          // Another 300 ms of waiting must leave exactly the same number waiting: the readout
          // stops at the capacity instead of queueing more.
          pause.expires_after(300ms);
          co_await pause.async_wait(asio::use_awaitable);
          EXPECT_EQ(reader.stats().results_waiting, qfa::RESULT_QUEUE_CAPACITY);
        }
      }
      stats = reader.stats();
    }());
  });
  worker.join();
  // No element is lost to the pauses: every bucket of both chains is delivered.
  EXPECT_EQ(delivered, expected);
  EXPECT_LE(stats.peak_results_waiting, qfa::RESULT_QUEUE_CAPACITY);
  EXPECT_LE(stats.peak_reads_in_flight, qfa::MAX_BUCKET_READS_IN_FLIGHT);
  // 50 queued, plus at most a chain's pass per sensor and one more.
  EXPECT_LE(stats.peak_queued_buckets, qfa::MAX_QUEUED_BUCKETS + 3 * 10);
  // The bucket queue is expected to have reached its limit at least once, which the first pause
  // waits for.
  EXPECT_GE(stats.peak_queued_buckets, qfa::MAX_QUEUED_BUCKETS);
}

TEST_F(StorageRoom, VersionsControlUsageAndWatermark) {
  {
    // A major version of 2 is refused by the constructor.
    start_sensor(storage_config("2.0.1"), 1min);
    auto client = channel();
    auto scope = client->scoped();
    try {
      qfa::SignalStorage storage(*client);
      ADD_FAILURE() << "2.0.1 accepted";
    } catch (const qfa::ValueError& e) {
      EXPECT_STREQ(e.what(), qfa::STORAGE_VERSION_INCOMPATIBLE);
    }
    sensor.reset();
  }
  for (const char* version : {"1.0.3", "1.1.2"}) {
    SCOPED_TRACE(version);
    const bool features = std::string(version) == "1.1.2";
    auto config = storage_config(version);
    // With 200 buckets the usage share is easy to compute.
    config.bucket_count = 200;
    start_sensor(config, 2min);
    auto client = channel();
    auto scope = client->scoped();
    // The erase is polled every 50 ms and given up after 30 s.
    qfa::SignalStorage storage(*client, "/mem", std::nullopt, {.erase_poll_interval_s = 0.05, .erase_timeout_s = 30.0});
    EXPECT_TRUE(storage.is_recording());
    if (features) {
      // Usage is expected to be the share of the 200 buckets in use: both chains plus three more,
      // within 0.02.
      EXPECT_NEAR(storage.storage_usage_percent(), (chain(NATIVE).size() + chain(PREVIEW).size() + 3) / 200.0, 0.02);
      EXPECT_EQ(storage.storage_usage_bytes() % config.bucket_size, 0);
      const auto native = chain(NATIVE);
      // Setting the watermark at native[3] frees everything older, leaving native[0] to native[3].
      storage.set_watermark(native[3]);
      EXPECT_EQ(chain(NATIVE).size(), 4u);  // older ones freed
    } else {
      EXPECT_THROW(storage.storage_usage_percent(), qfa::ValueError);
      EXPECT_THROW(storage.set_watermark(1), qfa::ValueError);
    }
    // Passing true stops the recording.
    storage.record(true);
    EXPECT_FALSE(storage.is_recording());
    if (features) {
      // Stopped with control commands, the storage pauses and may go on.
      EXPECT_EQ(storage.get_state(), "paused");
      storage.record();
      EXPECT_TRUE(storage.is_recording());
      storage.record(true);
    } else {
      // Recording again on a ready storage that holds data is refused.
      try {
        storage.record();
        ADD_FAILURE() << "recording started";
      } catch (const qfa::ValueError& e) {
        EXPECT_STREQ(e.what(), "Not ready for recording. You might have to erase the storage first.");
      }
    }
    // The erase takes its time on the device clock.
    std::atomic<bool> erased{false};
    // While erase blocks, the device clock advances 500 ms for every 20 ms of real time; the
    // manual clock does not move by itself, so without this the erase could not finish.
    std::thread ticker([&] {
      while (!erased) {
        clock->advance(500ms);
        std::this_thread::sleep_for(20ms);
      }
    });
    storage.erase();
    // Set only after erase returned; it is atomic because the ticker thread reads it.
    erased = true;
    ticker.join();
    EXPECT_EQ(storage.get_state(), "ready");
    EXPECT_TRUE(chain(NATIVE).empty());
    storage.record();
    EXPECT_TRUE(storage.is_recording());
    sensor.reset();
  }
}

// A state is a value: updates return new states and leave the original untouched, and its JSON
// form is checked down to the exact text.
TEST(ReadoutState, JsonFormSchemaAndCopyOnWrite) {
  const qfa::ReadoutState state({{"cbta:d", qfa::PoolColumns{{"a", "<undef>"}, {0, 1}}, 100, 100, 10},
                                 {"cbta:h", std::nullopt, 50, 50, 50}});
  const auto json = state.to_json();
  EXPECT_EQ(qfa::dump_json(json),
            "{\"version\": 1, \"states\": [{\"sensor_id\": \"cbta:d\", \"columns\": [[\"a\", \"<undef>\"], [0, 1]], "
            "\"top\": 100, \"current\": 100, \"end\": 10}, {\"sensor_id\": \"cbta:h\", \"columns\": null, \"top\": 50, "
            "\"current\": 50, \"end\": 50}]}");
  EXPECT_EQ(qfa::ReadoutState::from_json_text(qfa::dump_json(json)), state);
  EXPECT_FALSE(state.done());
  EXPECT_DOUBLE_EQ(state.progress(), 0.0);

  // For "cbta:d" (top 100, end 10) current 55 covers 45 of 90, so progress is 0.5; "cbta:h" has
  // top equal to end and adds nothing to either total.
  const auto later = state.update_state(0, 55);
  EXPECT_EQ(state.states()[0].current, 100);  // the earlier state never changes
  EXPECT_DOUBLE_EQ(later.progress(), 0.5);
  // Discarding the rest of sensor 0 sets its current to its end; "cbta:h" is already done, so the
  // whole state is done.
  EXPECT_TRUE(later.discard_remaining(0).done());
  EXPECT_DOUBLE_EQ(later.discard_remaining(0).progress(), 1.0);
  // A state with no sensors counts as done, with progress 1.0, not 0.
  EXPECT_TRUE(qfa::ReadoutState().done());
  EXPECT_DOUBLE_EQ(qfa::ReadoutState().progress(), 1.0);

  try {
    qfa::ReadoutState::from_json(qfa::Json{{"version", 2}, {"states", qfa::Json::array()}});
    ADD_FAILURE();
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "version not supported");
  }
  const auto record = json["states"][0];
  // Builds a one-record document from the valid record, with one key replaced, or removed when the
  // value passed is a discarded JSON value.
  const auto with = [&](const char* key, qfa::Json value) {
    auto r = record;
    if (value.is_discarded())
      r.erase(key);
    else
      r[key] = std::move(value);
    return qfa::Json{{"version", 1}, {"states", qfa::Json::array({r})}};
  };
  // The invalid documents are: a missing key, an extra key, a negative, string and fractional
  // number, a non-string sensor id, three malformed column pairs, and states that is not an array.
  const qfa::Json broken[] = {
      with("top", qfa::Json::value_t::discarded),
      with("extra", 1),
      with("top", -1),
      with("current", "5"),
      with("end", 1.5),
      with("sensor_id", 3),
      with("columns", qfa::Json::array({qfa::Json::array({"a"})})),
      with("columns", qfa::Json::array({qfa::Json::array({1}), qfa::Json::array({0})})),
      with("columns", qfa::Json::array({qfa::Json::array({"a"}), qfa::Json::array({-1})})),
      qfa::Json{{"version", 1}, {"states", qfa::Json::object()}},
  };
  for (const auto& b : broken) {
    try {
      qfa::ReadoutState::from_json(b);
      ADD_FAILURE() << "accepted " << b.dump();
    } catch (const qfa::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("readout state does not match its schema: ")) << e.what();
    }
  }
  // The constructor checks the same rules as the JSON form: a current of -1 is refused directly.
  EXPECT_THROW(qfa::ReadoutState({{"x", std::nullopt, 1, -1, 0}}), qfa::ValueError);
}

}  // namespace
