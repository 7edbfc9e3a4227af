// The BLED112 central and its devices against emulated dongles: the merge
// of advertisements and scan responses, filtered scans, connecting (also to
// devices out of reach), GATT operations, link loss.
#include "firmware_api/ble/bgapi_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "firmware_api/ble/byte_stream.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::nimba_manufacturer_data;
using velmora::test::peripheral_config;

// SENSOR_A and SENSOR_B differ only in their first byte. The text form lists the bytes in reverse,
// so SENSOR_A reads "C6:55:44:33:22:11".
const bgapi::BdAddr SENSOR_A{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr SENSOR_B{0x21, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr PUBLIC_C{0x31, 0x22, 0x33, 0x44, 0x55, 0x00};
const bgapi::BdAddr ABSENT{0x99, 0x99, 0x33, 0x44, 0x55, 0xC6};
const std::string NIMBA_SERVICE = "00002100-5B1E-4347-B07C-97B514DAE121";

// Little-endian bytes of the Nimba service UUID, as advertised.
bgapi::Bytes nimba_service_bytes() { return sim::uuid_text_to_bytes(NIMBA_SERVICE); }

// ---- against emulated dongles ------------------------------------------------

struct Room : ::testing::Test {
  sim::World world;
  std::shared_ptr<sim::SimPeripheral> a;
  std::shared_ptr<qfa::BleBlueGigaClient> central;

  // The dongle must exist before world.ports() is read, and the client is opened on the first
  // port. The peripheral is registered first so it can be found from the first scan on.
  void SetUp() override {
    world.add_dongle();
    a = std::make_shared<sim::SimPeripheral>(peripheral_config(SENSOR_A, "NIMBA 22:11"));
    a->set_manufacturer_data(nimba_manufacturer_data(1));
    a->add_advertised_service(nimba_service_bytes());
    world.add_peripheral(a);
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    central->start();
  }
  // close() is idempotent, so tests that close the central themselves still tear down cleanly.
  void TearDown() override { central->close(); }
};

// A single 0.5 s scan with no filters: the advertisement (service, manufacturer data) and the scan
// response (name) of SENSOR_A must end up in one device record, with RSSI and both payloads set.
TEST_F(Room, ScanMergesAdvertisementAndScanResponseIntoOneDevice) {
  auto found = central->scan_devices(std::nullopt, std::nullopt, 0.5);
  ASSERT_EQ(found.devices.size(), 1u);
  // dynamic_pointer_cast yields null if the client returns another device type; the ASSERT stops
  // the test before that null is dereferenced.
  auto device = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(*found.devices.begin());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->address(), "C6:55:44:33:22:11");
  EXPECT_EQ(device->name(), "NIMBA 22:11");
  EXPECT_EQ(device->ad_services(), std::set<std::string>{NIMBA_SERVICE});
  EXPECT_TRUE(device->ad_data().rssi && device->ad_data().payload && device->ad_data().scan_response);
  EXPECT_FALSE(device->is_connected());
}

// The address filter is given in lower case yet matches. The scan returns on the first sighting
// instead of running for the 30 s timeout, and SENSOR_B must be left out.
TEST_F(Room, AddressFilteredScanReturnsAsSoonAsTheDeviceIsSeen) {
  world.add_peripheral(std::make_shared<sim::SimPeripheral>(peripheral_config(SENSOR_B, "OTHER")));
  const auto start = std::chrono::steady_clock::now();
  auto found = central->scan_devices(std::nullopt, std::string("c6:55:44:33:22:11"), 30.0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(found.devices.size(), 1u);
  EXPECT_EQ((*found.devices.begin())->address(), "C6:55:44:33:22:11");
  EXPECT_LT(elapsed, 15s);  // far below the 30 s a full scan takes
}

// The service filter is given in lower case and matches the upper-case UUID the peripheral
// advertises. A public address is shown with a trailing "P".
TEST_F(Room, PublicAddressCarriesPAndLowerCaseServiceFilterMatches) {
  auto pub = std::make_shared<sim::SimPeripheral>(peripheral_config(PUBLIC_C, "PUB", 0));
  pub->add_advertised_service(sim::uuid_text_to_bytes("00004200-F366-40B2-AC37-70CCE0AA83B1"));
  world.add_peripheral(pub);
  auto found = central->scan_devices(std::string("00004200-f366-40b2-ac37-70cce0aa83b1"), std::nullopt, 0.5);
  ASSERT_EQ(found.devices.size(), 1u);
  EXPECT_EQ((*found.devices.begin())->address(), "00:55:44:33:22:31P");
  EXPECT_EQ(found.service_matches.size(), 1u);
}

// Once the client is closed, scanning fails with a BleTimeoutError that names the call.
TEST_F(Room, ScanOnAClosedClientFailsWithTheScanText) {
  central->close();
  try {
    central->scan_devices(std::nullopt, std::nullopt, 0.2);
    FAIL() << "no failure";
  } catch (const qfa::BleTimeoutError& e) {
    EXPECT_STREQ(e.what(), "scan_devices() failed");
  }
}

// The constructor itself opens the port. Only the prefix is checked, because the operating
// system's reason follows in the parentheses.
TEST(Central, OpeningAMissingPortFailsWithThePortName) {
  try {
    qfa::BleBlueGigaClient central("/dev/velmora-no-such-port");
    FAIL() << "opened";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Opening serial port '/dev/velmora-no-such-port' failed ("))
        << e.what();
  }
}

// A device with a GATT database (generic access plus the byte-stream service).
struct GattRoom : ::testing::Test {
  sim::World world;
  std::shared_ptr<sim::EmulatedBleServer> server;
  std::shared_ptr<qfa::BleByteStreamPeripheral> peripheral;
  std::shared_ptr<qfa::BleBlueGigaClient> central;

  // The byte-stream service is entered and started on the server before the server starts.
  // TearDown closes the client and the server first and exits the peripheral last.
  void SetUp() override {
    world.add_dongle();
    server = std::make_shared<sim::EmulatedBleServer>(world, peripheral_config(SENSOR_A, "NIMBA 22:11"));
    peripheral = std::make_shared<qfa::BleByteStreamPeripheral>(server);
    peripheral->enter()->start();
    server->start();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    central->start();
  }
  void TearDown() override {
    central->close();
    server->close();
    peripheral->exit();
  }
  // device_from_address gives a device record without any scan; the default address is SENSOR_A's
  // text form.
  std::shared_ptr<qfa::BleBlueGigaDevice> device(const std::string& address = "C6:55:44:33:22:11") {
    return std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(central->device_from_address(address));
  }
};

// A record made from an address alone has no name, services or advertising data. connect(2.0, 0)
// means a 2 s timeout with no retries. The UUID lookup matches "2a00" to the device name
// characteristic regardless of case.
TEST_F(GattRoom, DeviceFromAddressOnAFreshClientConnectsDiscoversAndReads) {
  auto d = device();
  EXPECT_EQ(d->name(), std::nullopt);
  EXPECT_TRUE(d->ad_services().empty());
  EXPECT_TRUE(d->ad_data().empty());
  d->connect(2.0, 0);
  ASSERT_TRUE(d->is_connected());
  EXPECT_EQ(central->connected_devices().size(), 1u);
  d->discover_all(2.0);
  // Generic access: the device name characteristic.
  const auto name_handle = d->lookup_char_value_handle("2a00");
  EXPECT_EQ(qfa::to_string(d->read(name_handle)), "NIMBA 22:11");
  // An unknown service range does not restrict the search.
  EXPECT_EQ(d->lookup_char_value_handle("2A00", std::string("1234")), name_handle);
  try {
    d->lookup_char_value_handle("FFF1");
    FAIL() << "found";
  } catch (const qfa::LookupError& e) {
    EXPECT_STREQ(e.what(), "characteristic with UUID FFF1 not found!");
  }
  d->disconnect();
  EXPECT_FALSE(d->is_connected());
  EXPECT_TRUE(central->connected_devices().empty());
  // The server notices the disconnect asynchronously, hence the bounded wait.
  EXPECT_TRUE(velmora::test::wait_until([&] { return !server->device()->connected(); }));
}

// Subscribing without a handler while unconnected does nothing, but subscribing with a handler
// needs a connection. The loop then checks that each notification/indication combination reaches
// the server's configuration, ending with both switched off.
TEST_F(GattRoom, SubscribeWritesTheConfigurationBitsAndNeedsAConnection) {
  auto d = device();
  EXPECT_NO_THROW(d->subscribe(1));  // no handler, no connection: nothing to do
  try {
    d->subscribe(7, [](const auto&) {});
    FAIL() << "subscribed";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "subscribe(7, ..) failed (no connection)");
  }
  d->connect(2.0, 0);
  d->discover_all(2.0);
  const auto notify_handle = d->lookup_char_value_handle(std::string(qfa::BleByteStreamClient::IN_CHAR_UUID));
  auto& gatt = server->device()->gatt();
  struct Case {
    bool notifications, indications;
  };
  for (auto c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    d->subscribe(
        notify_handle, [](const auto&) {}, c.notifications, c.indications);
    EXPECT_EQ(gatt.notifications_enabled(notify_handle), c.notifications);
    EXPECT_EQ(gatt.indications_enabled(notify_handle), c.indications);
  }
}

// Two handlers are registered: one on the real handle and one on a handle with no configuration
// descriptor, for which nothing is written. After the link drops, each handler must get exactly
// one null value, in either order, so only the count of values is checked.
TEST_F(GattRoom, LinkLossGivesEveryHandlerOneNullAndLaterDisconnectSendsNothing) {
  auto d = device();
  d->connect(2.0, 0);
  d->discover_all(2.0);
  const auto handle = d->lookup_char_value_handle(std::string(qfa::BleByteStreamClient::IN_CHAR_UUID));
  auto nulls = std::make_shared<qfa::BlockingQueue<int>>();
  d->subscribe(
      handle,
      [nulls](const auto& v) {
        if (!v) nulls->push(1);
      },
      true);
  d->subscribe(handle + 100, [nulls](const auto& v) {
    if (!v) nulls->push(2);
  });  // no descriptor: no write

  // connected_devices is keyed by connection handle, and the first key is the only live
  // connection.
  const auto connection = central->connected_devices().begin()->first;
  world.dongle(0).drop_link(connection);
  EXPECT_TRUE(nulls->pop_for(5s).has_value());
  EXPECT_TRUE(nulls->pop_for(1s).has_value());
  EXPECT_FALSE(nulls->pop_for(200ms).has_value());  // once each
  EXPECT_FALSE(d->is_connected());
  EXPECT_TRUE(central->connected_devices().empty());

  // The command count is snapshotted so the test can show that disconnect() after link loss sends
  // nothing to the dongle.
  const auto commands = world.dongle(0).stats().commands;
  d->disconnect();
  EXPECT_EQ(world.dongle(0).stats().commands, commands);
  try {
    d->write_no_response(handle, qfa::Bytes{1});
    FAIL() << "wrote";
  } catch (const qfa::IOError& e) {
    EXPECT_EQ(std::string(e.what()), "write_no_response(" + std::to_string(handle) + ", ..) failed");
  }
}

// A 0.3 s connect to an address nobody answers times out. The next connect must then succeed, so
// the dongle is not left busy.
TEST_F(GattRoom, ConnectToAnAbsentDeviceTimesOutAndTheNextConnectSucceeds) {
  auto absent = device("C6:55:44:33:99:99");
  try {
    absent->connect(0.3, 0);
    FAIL() << "connected";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "Connection timeout for C6:55:44:33:99:99");
  }
  EXPECT_FALSE(absent->is_connected());
  auto present = device();
  present->connect(2.0, 0);
  EXPECT_TRUE(present->is_connected());
  present->disconnect();
}

TEST_F(GattRoom, ManagerMakesFourAttemptsAndReportsTheLastFailure) {
  velmora::test::LogCapture log;
  // The manager is unmanaged, has a 0.2 s timeout and 3 retries, which makes four attempts. The
  // last timeout is rethrown after three logged failures.
  qfa::RawBleDeviceManager manager(central, false, std::string("C6:55:44:33:99:99"), std::nullopt, 0.2, 3);
  try {
    manager.start();
    FAIL() << "connected";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "Connection timeout for C6:55:44:33:99:99");
  }
  EXPECT_EQ(log.count("Connection failed"), 3u);
  // The dongle is not left connecting: a device in reach connects at once.
  auto present = device();
  present->connect(2.0, 0);
  present->disconnect();
}

// close() disconnects the connected device, and the server sees the link end. A second close()
// does nothing, and reopen() makes the client usable again with fresh device records.
TEST_F(GattRoom, CloseDisconnectsConnectedDevicesOnceAndIsIdempotent) {
  auto d = device();
  d->connect(2.0, 0);
  central->close();
  EXPECT_FALSE(d->is_connected());
  EXPECT_TRUE(velmora::test::wait_until([&] { return !server->device()->connected(); }));
  EXPECT_NO_THROW(central->close());
  EXPECT_TRUE(central->is_closed());
  // Opened again in place, the client works with fresh records.
  central->reopen();
  EXPECT_FALSE(central->is_closed());
  auto again = device();
  again->connect(2.0, 0);
  EXPECT_TRUE(again->is_connected());
}

}  // namespace
