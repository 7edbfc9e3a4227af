// The BLE work pool against emulated dongles: how many workers it gets,
// dongle borrowing, parallel calls and their log lines.
#include "device_gui/ops/ble.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "firmware_api/core/log.hpp"
#include "simulator/world.hpp"
#include "tests/support/log_capture.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

// Each test gets an emulated world with two dongles. Root logging is set to debug so the pool's
// debug lines reach LogCapture, and TearDown clears that level.
class BleWorkExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.add_dongle();
    world.add_dongle();
    qfa::log::set_level(qfa::log::ROOT, spdlog::level::debug);
  }
  void TearDown() override { qfa::log::clear_level(qfa::log::ROOT); }

  // The world is asked for its ports on every call, so the lister sees the ports as they are now.
  ops::PortLister lister() {
    return [this] { return world.ports(); };
  }

  sim::World world;
};

// Returns the message of a BleDongleError thrown by fn. Other exceptions pass through, and no
// exception gives a fixed marker text.
template <typename Fn>
std::string error_text_of(Fn fn) {
  try {
    fn();
  } catch (const ops::BleDongleError& e) {
    return e.what();
  }
  return "(no BleDongleError)";
}

TEST_F(BleWorkExecutorTest, CreationFailsWithoutUsableDongle) {
  // No ports at all gives NO_DONGLE_TEXT, while ports that exist but cannot be opened give
  // DONGLES_NOT_WORKING_TEXT.
  EXPECT_EQ(error_text_of([] { ops::BleWorkExecutor pool([] { return std::vector<std::string>{}; }); }),
            ops::NO_DONGLE_TEXT);
  EXPECT_EQ(error_text_of(
                [] { ops::BleWorkExecutor pool([] { return std::vector<std::string>{"/dev/velmora-no-such-port"}; }); }),
            ops::DONGLES_NOT_WORKING_TEXT);
  // These clients keep both emulated ports open until the test ends, so the pool can open neither.
  auto held = std::make_shared<qfa::BleBlueGigaClient>(world.ports()[0]);
  auto held2 = std::make_shared<qfa::BleBlueGigaClient>(world.ports()[1]);
  EXPECT_EQ(error_text_of([this] { ops::BleWorkExecutor pool(lister()); }), ops::DONGLES_NOT_WORKING_TEXT);
}

TEST_F(BleWorkExecutorTest, DongleHeldElsewhereGivesPoolOfOne) {
  velmora::test::LogCapture capture;
  // Holding port 0 here leaves only port 1 for the pool.
  auto held = std::make_shared<qfa::BleBlueGigaClient>(world.ports()[0]);
  ops::BleWorkExecutor pool(lister());
  EXPECT_EQ(pool.worker_count(), 1u);
  EXPECT_EQ(pool.ports(), std::vector<std::string>{world.ports()[1]});
  const auto ports = world.ports();
  // The pool logs all ports first, then only the ones it could use.
  EXPECT_EQ(capture.count(fmt::format("Total BLE dongles: [\"{}\", \"{}\"]", ports[0], ports[1])), 1u);
  EXPECT_EQ(capture.count(fmt::format("Using available BLE dongles: [\"{}\"]", ports[1])), 1u);

  // Calls borrow the free dongle; with that one busy too there is none.
  auto port = pool.submit("which_port", [](qfa::BleBlueGigaClient& c) { return c.port(); });
  EXPECT_EQ(port.result(), ports[1]);
  // With port 1 now held here as well, the next call finds no free dongle, and result() raises the
  // error.
  auto held2 = std::make_shared<qfa::BleBlueGigaClient>(ports[1]);
  auto none = pool.submit("which_port", [](qfa::BleBlueGigaClient& c) { return c.port(); });
  EXPECT_EQ(error_text_of([&] { none.result(); }), ops::NO_FREE_DONGLE_TEXT);
}

TEST_F(BleWorkExecutorTest, MapRunsOneCallPerDongleAtOnceInInputOrder) {
  velmora::test::LogCapture capture;
  ops::BleWorkExecutor pool(lister());
  ASSERT_EQ(pool.worker_count(), 2u);

  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int max_running = 0;
  std::set<std::string> ports_in_use;
  bool distinct_ports = true;
  // A call sets distinct_ports to false if it finds its port already in use by a running call, and
  // max_running records the highest number of calls at once.
  auto call = [&](qfa::BleBlueGigaClient& client, int item) {
    std::unique_lock lock(mutex);
    distinct_ports = distinct_ports && ports_in_use.insert(client.port()).second;
    max_running = std::max(max_running, ++running);
    cv.notify_all();
    // The first two wait for each other: they only both get here if they run at once.
    if (item < 2) cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2 || max_running == 2; });
    ports_in_use.erase(client.port());
    --running;
    return item * 10;
  };
  auto results = pool.map("serve_device", call, std::vector<int>{0, 1, 2});
  // Results come back in input order, each item times 10.
  EXPECT_EQ(results.all(), (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(max_running, 2);
  EXPECT_TRUE(distinct_ports);
  const auto ports = world.ports();
  // Each of the three calls logs one "using" line for whichever port it got.
  EXPECT_EQ(capture.count(fmt::format("BLE: serve_device() using {}", ports[0])) +
                capture.count(fmt::format("BLE: serve_device() using {}", ports[1])),
            3u);
}

TEST_F(BleWorkExecutorTest, FailedCallGivesTheDongleBackAndRaisesInMap) {
  ops::BleWorkExecutor pool(lister());
  auto results = pool.map(
      "fails_on_one",
      [](qfa::BleBlueGigaClient&, int item) {
        if (item == 1) throw qfa::ValueError("sensor said no");
        return item;
      },
      std::vector<int>{0, 1});
  EXPECT_EQ(results.next(), 0);
  // Item 0's result comes first; asking for the next result rethrows item 1's ValueError.
  EXPECT_THROW(results.next(), qfa::ValueError);
  // Both dongles are free again.
  auto first = ops::first_available_bled112_client(lister());
  auto second = ops::first_available_bled112_client(lister());
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(error_text_of([this] { ops::first_available_bled112_client(lister()); }), ops::NO_FREE_DONGLE_TEXT);
}

TEST_F(BleWorkExecutorTest, CallWithDeviceLogsItsAddress) {
  velmora::test::LogCapture capture;
  // The pool gets only port 0; port 1 is used briefly below to make a device object and is then
  // closed.
  ops::BleWorkExecutor pool(std::function([this] { return std::vector<std::string>{world.ports()[0]}; }));
  auto client = std::make_shared<qfa::BleBlueGigaClient>(world.ports()[1]);
  auto device = client->device_from_address("C6:55:44:33:AB:CD");
  client->close();
  auto done = pool.submit(
      "get_info", [](qfa::BleBlueGigaClient&, const qfa::BleDevicePtr& d) { return d->address(); }, device);
  EXPECT_EQ(done.result(), "C6:55:44:33:AB:CD");
  EXPECT_EQ(capture.count(fmt::format("BLE: get_info() for C6:55:44:33:AB:CD using {}", world.ports()[0])), 1u);
}

}  // namespace
