// The download's read of a storage whose ring has wrapped: its chain ends at
// a bucket that is gone, which is the end of the data and no damage; damage
// of the sensor's own data is still counted. A simulated sensor over the real
// framing and REST stack.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "device_gui/ops/download.hpp"
#include "simulator/sim_clock.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

TEST(DownloadReadout, TheEndOfAWrappedChainIsNoDamageWhileDamagedBucketsStillCount) {
  struct Case {
    const char* name;
    std::optional<sim::BucketFault> fault;  // put into the 6th newest native bucket
    std::size_t damaged;
    const char* text;  // part of the damage text
  };
  const Case cases[] = {
      {"wrapped, nothing damaged", std::nullopt, 0, ""},
      {"an unparsable bucket", sim::BucketFault::Unparsable, 1, "payload parse error"},
      {"an invalid bucket", sim::BucketFault::Invalid, 1, "not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = 96;
    sim::SensorConfig config;
    config.seed = 5;
    config.storage = storage;
    auto clock = std::make_shared<sim::ManualClock>();
    velmora::test::SensorLink link(config, {}, clock);
    link.model().with_storage([](auto& s) { s.record_fresh(sim::RecordMode::Full); });
    clock->advance(30min);
    link.model().with_storage([&](sim::SignalStorageModel& s) {
      s.stop();
      const auto chain = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE);
      ASSERT_GT(chain.size(), 10u);
      ASSERT_EQ(s.find(s.find(chain.back())->prev), nullptr) << "the ring did not wrap";
      if (c.fault) s.inject_fault(chain[5], *c.fault);
    });

    std::atomic<bool> cancel{false};
    const auto read = ops::_read_data(link.client(), "cbta:d", {}, std::nullopt, cancel);
    EXPECT_TRUE(read.state.done());
    ASSERT_EQ(read.damaged.size(), c.damaged);
    for (const auto& text : read.damaged) EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

}  // namespace
