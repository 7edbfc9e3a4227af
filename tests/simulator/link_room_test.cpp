// The radio's "buffer free": a sender that met a full link buffer goes on
// when the dongle takes packets off it, not after a pause of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bgapi/host.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "tests/support/bgapi_central.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

// Far longer than any test here should wait: reaching it means the sender was
// left to its time-out instead of being woken.
constexpr sim::Seconds NEVER{60.0};

sim::LinkChannel::Item item(std::uint8_t n) { return {0x10, bgapi::value_type::NOTIFY, {n}}; }

TEST(LinkChannelRoom, AWaitingSenderIsWokenByTheDonglesTakeAndByClose) {
  std::atomic<int> wakes{0};
  sim::LinkChannel channel(2, [&] { ++wakes; });
  ASSERT_EQ(channel.push(item(1)), sim::NotifyStatus::ok);
  ASSERT_EQ(channel.push(item(2)), sim::NotifyStatus::ok);
  ASSERT_EQ(channel.push(item(3)), sim::NotifyStatus::no_buffer);

  auto woken = std::async(std::launch::async, [&] { return channel.wait_for_room(NEVER); });
  EXPECT_EQ(channel.take(1).size(), 1u);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(channel.push(item(3)), sim::NotifyStatus::ok);

  auto closed = std::async(std::launch::async, [&] { return channel.wait_for_room(NEVER); });
  channel.close();
  EXPECT_TRUE(closed.get());
}

TEST(LinkChannelRoom, OnlyTheFirstPendingPacketWakesTheDongle) {
  // The dongle schedules its next connection event itself while packets
  // wait; a wake per packet would cost it a system call each.
  std::atomic<int> wakes{0};
  sim::LinkChannel channel(8, [&] { ++wakes; });
  for (std::uint8_t n = 0; n < 5; ++n) ASSERT_EQ(channel.push(item(n)), sim::NotifyStatus::ok);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(channel.take(4).size(), 4u);
  ASSERT_EQ(channel.push(item(9)), sim::NotifyStatus::ok);
  EXPECT_EQ(wakes, 1);  // one was still pending: the dongle comes back for it
  EXPECT_EQ(channel.take(8).size(), 2u);
  ASSERT_EQ(channel.push(item(10)), sim::NotifyStatus::ok);
  EXPECT_EQ(wakes, 2);
}

// A peripheral with one notifying characteristic.
struct Notifier : qfa::BlePeripheral {
  std::shared_ptr<Characteristic> out;
  std::shared_ptr<Service> service;
  Notifier() {
    out = std::make_shared<Characteristic>("FFF1", std::nullopt, std::set{CharProp::NOTIFY});
    service = std::make_shared<Service>("FFF0", true, std::vector<std::shared_ptr<Characteristic>>{out});
  }
  std::vector<std::string> ad_services() const override { return {"FFF0"}; }
  std::vector<std::shared_ptr<Service>> services() const override { return {service}; }
};

TEST(EmulatedBleServerRoom, ACharacteristicThatMetAFullBufferIsWokenWhenTheRadioSendsOn) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::SimPeripheral::Config config;
  config.address = {1, 2, 3, 4, 5, 0xC7};
  config.name = "NOTIFIER";
  config.adv_interval = 0.02s;
  auto server = std::make_shared<sim::EmulatedBleServer>(world, config);
  auto peripheral = std::make_shared<Notifier>();
  auto registration = server->register_peripheral(peripheral);
  server->start();

  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(velmora::test::connect_command(config.address), 5s);
  velmora::test::GattClient gatt{host, connection};
  gatt.discover();
  const auto value = gatt.value_handle(bgapi::uuid16_bytes(0xFFF1));
  gatt.subscribe(value, [](const bgapi::evt::AttclientAttributeValue&) {});

  // Fill the link's buffer; the dongle drains it at the next connection event.
  const qfa::Bytes chunk(20, 0x42);
  int sent = 0;
  while (peripheral->out->send_notification(chunk) == qfa::BlePeripheral::NotifyResult::OK) ++sent;
  ASSERT_GT(sent, 0);
  EXPECT_TRUE(peripheral->out->wait_for_room(NEVER.count()));
  EXPECT_EQ(peripheral->out->send_notification(chunk), qfa::BlePeripheral::NotifyResult::OK);
  registration->destroy();
}

}  // namespace
