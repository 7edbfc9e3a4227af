// A host that died (killed, not closed) leaves its dongle as it was: links
// held, a scan or a connect still running. The next host that opens the
// dongle must get a dongle it can use at once, whatever it goes on to do
// (the BLE work pool connects without resetting the dongle first).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "tests/support/bgapi_central.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::connect_command;
using velmora::test::peripheral_config;
using velmora::test::quick_transmission;
using velmora::test::wait_until;

const bgapi::BdAddr SENSOR_A{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr SENSOR_B{0x21, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr ABSENT{0x99, 0x99, 0x33, 0x44, 0x55, 0xC6};
const std::string ADDRESS_A = "C6:55:44:33:22:11";

std::shared_ptr<qfa::RestModule> version_module() {
  auto module = std::make_shared<qfa::RestModule>();
  module->route("/version", "R", [](qfa::RestCall&) -> qfa::RouteResult { return qfa::Json{{"v", "1.2.3"}}; });
  return module;
}

struct Restart : ::testing::Test {
  sim::World world;
  std::unique_ptr<velmora::test::RestPeripheral> a;
  std::unique_ptr<velmora::test::RestPeripheral> b;

  void SetUp() override {
    world.add_dongle();
    a = std::make_unique<velmora::test::RestPeripheral>(world, peripheral_config(SENSOR_A, "NIMBA 22:11"),
                                                        version_module());
    b = std::make_unique<velmora::test::RestPeripheral>(world, peripheral_config(SENSOR_B, "NIMBA 22:21"),
                                                        version_module());
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }

  sim::Bled112Emulator& dongle() { return world.dongle(0); }
  std::string port() { return world.ports().at(0); }

  // A host that does `work` on the dongle and then dies: its port is closed
  // as the kernel closes it for a killed process, without a word to the dongle.
  void host_dies_after(const std::function<void(bgapi::Host&)>& work) {
    bgapi::Host host(port());
    work(host);
    host.close();
  }
};

std::shared_ptr<bgapi::Connection> connect_raw(bgapi::Host& host, const bgapi::BdAddr& address) {
  return host.connect(connect_command(address), bgapi::Seconds(2.0));
}

TEST_F(Restart, TheDongleKeepsWhatADeadHostLeftAndTheNextOpenClearsIt) {
  struct Case {
    const char* left;
    std::function<void(bgapi::Host&)> work;
    std::size_t connections;
    bool scanning;
    bool connecting;
  };
  const std::vector<Case> cases = {
      {"a link to the sensor", [](bgapi::Host& h) { connect_raw(h, SENSOR_A); }, 1, false, false},
      {"links to both sensors",
       [](bgapi::Host& h) {
         connect_raw(h, SENSOR_B);
         connect_raw(h, SENSOR_A);
       },
       2, false, false},
      {"a scan running", [](bgapi::Host& h) { ASSERT_EQ(h.call(bgapi::cmd::GapDiscover{2}).result, 0); }, 0, true,
       false},
      {"a connect to a sensor out of reach",
       [](bgapi::Host& h) { ASSERT_EQ(h.call(connect_command(ABSENT)).result, 0); }, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    host_dies_after(c.work);
    // The dongle does not notice that its host is gone.
    const auto left = dongle().stats();
    EXPECT_EQ(left.connections, c.connections);
    EXPECT_EQ(left.scanning, c.scanning);
    EXPECT_EQ(left.connecting, c.connecting);
    EXPECT_EQ(a->device()->connected(), c.connections > 0);

    auto central = std::make_shared<qfa::BleBlueGigaClient>(port());
    const auto cleared = dongle().stats();
    EXPECT_EQ(cleared.connections, 0u);
    EXPECT_FALSE(cleared.scanning);
    EXPECT_FALSE(cleared.connecting);
    EXPECT_FALSE(a->device()->connected());
    EXPECT_FALSE(b->device()->connected());

    auto device = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(central->device_from_address(ADDRESS_A));
    EXPECT_NO_THROW(device->connect(2.0, 0));
    EXPECT_TRUE(device->is_connected());
    central->close();
    ASSERT_TRUE(wait_until([&] { return dongle().stats().connections == 0; }));
  }
}

TEST_F(Restart, AConversationCutByADeadHostResumesOnTheNextOpenWithoutReset) {
  // The dead host had subscribed: the sensor was in a conversation with it.
  host_dies_after([](bgapi::Host& h) {
    velmora::test::GattClient gatt{h, connect_raw(h, SENSOR_A)};
    gatt.discover();
    gatt.subscribe(gatt.value_handle(velmora::test::STREAM_TO_CENTRAL), [](const auto&) {});
  });
  ASSERT_TRUE(wait_until([&] { return a->sessions() == 1; }));
  EXPECT_TRUE(a->device()->connected());

  velmora::test::LogCapture log;
  // As the BLE work pool opens a dongle: no `start`.
  auto central = std::make_shared<qfa::BleBlueGigaClient>(port());
  EXPECT_EQ(log.count("ended connection 0 that the dongle on " + port() + " still held"), 1u);
  {
    auto client = qfa::ble_device(central, false, ADDRESS_A, 2.0, 0, quick_transmission());
    auto* json = client.get();
    auto scope = client->scoped();
    EXPECT_EQ(json->read("/version")->response(), (qfa::Json{{"v", "1.2.3"}}));
  }
  EXPECT_EQ(a->sessions(), 2u);
  central->close();
}

TEST_F(Restart, ReopeningInPlaceEndsWhatTheDongleHeldToo) {
  auto central = std::make_shared<qfa::BleBlueGigaClient>(port());
  central->close();
  host_dies_after([](bgapi::Host& h) { connect_raw(h, SENSOR_A); });
  central->reopen();
  EXPECT_EQ(dongle().stats().connections, 0u);
  auto device = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(central->device_from_address(ADDRESS_A));
  EXPECT_NO_THROW(device->connect(2.0, 0));
  central->close();
}

TEST(MuteDongle, FailsToOpenWithItsPortInsteadOfLookingUsable) {
  // A port that opens but where nothing answers: nobody reads the master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);
  try {
    qfa::BleBlueGigaClient central(path);
    ADD_FAILURE() << "opened";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Opening serial port '" + path + "' failed (")) << e.what();
  }
  ::close(master);
}

}  // namespace
