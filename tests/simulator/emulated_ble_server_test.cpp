/*
 * Exercises the emulated BLE server end to end through an emulated dongle. A peripheral registered
 * with the server is advertised and scanned, connected to over the BGAPI host, and its
 * characteristics are read and written through GATT. Destroying its registration then withdraws
 * both the GATT reactions and the scan response. A first test checks how UUID texts become the
 * bytes the dongle carries.
 */
#include "simulator/emulated_ble_server.hpp"

#include <gtest/gtest.h>

#include "bgapi/host.hpp"
#include "firmware_api/core/bytes.hpp"
#include "simulator/bled112_emulator.hpp"
#include "tests/support/bgapi_central.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
namespace cmd = bgapi::cmd;

// Sixteen-bit texts come out byte-reversed, so 2902 gives 02 29. The full 128-bit text of a
// sixteen-bit UUID shrinks to its two bytes, while a 32-bit text grows to sixteen bytes. A
// two-digit text, or one with non-hex digits, throws ValueError.
TEST(UuidTextToBytes, GivesTheLittleEndianFormTheDongleCarries) {
  EXPECT_EQ(sim::uuid_text_to_bytes("2902"), (bgapi::Bytes{0x02, 0x29}));
  EXPECT_EQ(sim::uuid_text_to_bytes("0000180a-0000-1000-8000-00805f9b34fb"), (bgapi::Bytes{0x0A, 0x18}));
  EXPECT_EQ(sim::uuid_text_to_bytes("00004200-F366-40B2-AC37-70CCE0AA83B1"), velmora::test::STREAM_SERVICE);
  EXPECT_EQ(sim::uuid_text_to_bytes("300029A1"), qfa::from_hex("FB 34 9B 5F 80 00 00 80 00 10 00 00 A1 29 00 30"));
  EXPECT_THROW(sim::uuid_text_to_bytes("12"), qfa::ValueError);
  EXPECT_THROW(sim::uuid_text_to_bytes("XY02"), qfa::ValueError);
}

// A peripheral with one readable/writable characteristic and one without reactions.
struct Settings : qfa::BlePeripheral {
  std::shared_ptr<Service> service;
  // Shared so the write lambda holds its own reference to the queue; the test pops each written
  // value from here with a time-out.
  std::shared_ptr<qfa::BlockingQueue<qfa::Bytes>> written = std::make_shared<qfa::BlockingQueue<qfa::Bytes>>();
  Settings() {
    using P = qfa::BlePeripheral::CharProp;
    auto rw = std::make_shared<Characteristic>(
        "0000FFF1-0000-1000-8000-00805F9B34FB", std::nullopt, std::set{P::READ, P::WRITE},
        [q = written](Characteristic&, qfa::ByteView v) { q->push(qfa::Bytes(v.begin(), v.end())); },
        [](Characteristic&) { return qfa::Bytes{0x51}; });
    // No write or read reactions are given, so the server refuses both even though the READ and
    // WRITE properties are set.
    auto bare = std::make_shared<Characteristic>("FFF2", std::nullopt, std::set{P::READ, P::WRITE});
    service = std::make_shared<Service>("FFF0", true, std::vector<std::shared_ptr<Characteristic>>{rw, bare});
  }
  std::vector<std::string> ad_services() const override { return {"FFF0"}; }
  std::vector<std::shared_ptr<Service>> services() const override { return {service}; }
};

TEST(EmulatedBleServer, ServesARegisteredPeripheralUntilItsRegistrationIsDestroyed) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::SimPeripheral::Config config;
  config.address = {1, 2, 3, 4, 5, 0xC6};
  config.name = "SETTINGS";
  config.adv_interval = 0.02s;
  auto server = std::make_shared<sim::EmulatedBleServer>(world, config);
  auto peripheral = std::make_shared<Settings>();
  // The registration is what later withdraws the peripheral again through destroy().
  auto registration = server->register_peripheral(peripheral);
  EXPECT_EQ(registration->peripheral(), peripheral);
  server->start();

  bgapi::Host host(dongle.port_path());
  // The scan response must carry exactly one element: the advertised service FFF0 as a complete
  // 16-bit UUID list, little-endian F0 FF.
  auto scan_rsp = velmora::test::scan_for(host, config.address, bgapi::packet_type::SCAN_RESPONSE, 5s);
  ASSERT_EQ(scan_rsp.ad_elements.size(), 1u);
  EXPECT_EQ(scan_rsp.ad_elements[0].type, bgapi::ad_type::COMPLETE_UUID16);
  EXPECT_EQ(scan_rsp.ad_elements[0].data, (bgapi::Bytes{0xF0, 0xFF}));

  auto connection = host.connect(velmora::test::connect_command(config.address), 5s);
  velmora::test::GattClient gatt{host, connection};
  gatt.discover();
  const auto rw = gatt.value_handle(bgapi::uuid16_bytes(0xFFF1));
  const auto bare = gatt.value_handle(bgapi::uuid16_bytes(0xFFF2));
  // Every ATT command names the link by this connection handle, together with an attribute handle
  // found by discovery.
  const std::uint8_t h = connection->handle();

  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientReadByHandle{h, rw}), 0);
  EXPECT_EQ(connection->last_value(rw), bgapi::Bytes{0x51});
  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientAttributeWrite{h, rw, {7, 7}}), 0);
  // The write reaction is observed through the queue, so the test waits up to five seconds for the
  // value to arrive.
  EXPECT_EQ(peripheral->written->pop_for(5s), (qfa::Bytes{7, 7}));
  // Reactions the characteristic does not implement refuse.
  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientReadByHandle{h, bare}),
            bgapi::result::ATT_READ_NOT_PERMITTED);
  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientAttributeWrite{h, bare, {1}}),
            bgapi::result::ATT_WRITE_NOT_PERMITTED);

  // After destroy, the same write to the readable and writable characteristic is refused, and the
  // device's scan response is empty.
  registration->destroy();
  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientAttributeWrite{h, rw, {8}}),
            bgapi::result::ATT_WRITE_NOT_PERMITTED);
  EXPECT_TRUE(server->device()->scan_response_data().empty());
}

}  // namespace
