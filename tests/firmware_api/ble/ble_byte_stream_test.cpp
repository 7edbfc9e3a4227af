// The central side of the byte-stream service against an emulated dongle
// and a simulated peripheral running the service's peripheral side: chunks
// of at most 20 bytes each way, link loss ending the sequence, failures of
// start that leave nothing connected.
#include <gtest/gtest.h>

#include <chrono>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/byte_stream.hpp"
#include "tests/support/ble_world.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::peripheral_config;

const bgapi::BdAddr SENSOR{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const std::string ADDRESS = "C6:55:44:33:22:11";

// Byte i holds i, wrapping past 255 through the cast, so the data shows any loss or reordering.
qfa::Bytes counting(std::size_t n) {
  qfa::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Reads a sequence on its own thread so the test can wait with a bound.
struct Reader {
  // The reading thread pushes each event, then a nullopt once the sequence ends, so a test can
  // wait with a time bound and tell the end apart from a timeout. The destructor joins, so the
  // sequence must end before a Reader goes out of scope.
  explicit Reader(qfa::EventSequence sequence)
      : thread([this, s = std::move(sequence)]() mutable {
          while (auto e = s.next()) events->push(e);
          events->push(std::nullopt);
        }) {}
  ~Reader() { thread.join(); }
  // events is declared before thread and is therefore built first, so the queue exists when the
  // thread starts pushing.
  std::shared_ptr<qfa::EventQueue> events = std::make_shared<qfa::EventQueue>();
  std::thread thread;
};

struct StreamRoom : ::testing::Test {
  sim::World world;
  std::shared_ptr<sim::EmulatedBleServer> server;
  std::shared_ptr<qfa::BleByteStreamPeripheral> peripheral;
  std::shared_ptr<qfa::BleByteStreamService> service;
  std::shared_ptr<qfa::BleBlueGigaClient> central;

  // The central is created but not started here; starting is left to each test or stream.
  void SetUp() override {
    world.add_dongle();
    server = std::make_shared<sim::EmulatedBleServer>(world, peripheral_config(SENSOR, "NIMBA 22:11"));
    peripheral = std::make_shared<qfa::BleByteStreamPeripheral>(server);
    service = peripheral->enter();
    service->start();
    server->start();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  }
  // TearDown closes the central, the service and the server, and exits the peripheral last.
  void TearDown() override {
    central->close();
    service->close();
    server->close();
    peripheral->exit();
  }
};

// A write before start() throws IOError. Each write takes at most 20 bytes and returns how many it
// took, so 45 bytes go out as 20, 20 and 5, and an empty write takes 0. On the peripheral side no
// event may carry more than 20 bytes.
TEST_F(StreamRoom, WritesGoOutInChunksOfTwentyAndNotificationsArriveOneChunkEach) {
  qfa::BleByteStream stream(central, false, ADDRESS, std::nullopt, 2.0, 0);
  EXPECT_THROW(stream.write(qfa::Bytes{1}), qfa::IOError);  // before start
  stream.start();
  ASSERT_TRUE(stream.device() && stream.device()->is_connected());

  Reader at_peripheral(service->event_source());
  const auto data = counting(45);
  qfa::ByteView rest(data);
  std::vector<std::size_t> taken;
  while (!rest.empty()) {
    taken.push_back(stream.write(rest));
    rest = rest.subspan(taken.back());
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(stream.write(qfa::Bytes{}), 0u);
  qfa::Bytes received;
  while (received.size() < data.size()) {
    auto e = at_peripheral.events->pop_for(5s);
    ASSERT_TRUE(e && *e) << "only " << received.size() << " bytes arrived";
    EXPECT_LE((*e)->data.size(), 20u);
    received.insert(received.end(), (*e)->data.begin(), (*e)->data.end());
  }
  EXPECT_EQ(received, data);

  Reader at_central(stream.event_source());
  const std::vector<qfa::Bytes> chunks{counting(20), counting(3), counting(17)};
  // service->write returns 0 when it cannot send yet, so each chunk is retried until taken. Each
  // one must then arrive as a single event, unchanged.
  for (const auto& chunk : chunks) {
    while (service->write(chunk) == 0) {
    }
  }
  for (const auto& chunk : chunks) {
    auto e = at_central.events->pop_for(5s);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->data, chunk);  // no re-chunking on the way
  }
  // Closing the stream ends the central's sequence; the end marker pops as an empty value.
  // Afterwards the stream has no device, writes throw, and a second close() is a no-op.
  stream.close();
  auto end = at_central.events->pop_for(5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(stream.device());
  EXPECT_THROW(stream.write(qfa::Bytes{1}), qfa::IOError);
  EXPECT_NO_THROW(stream.close());
  // Without this, the peripheral Reader's sequence would not end and its destructor's join would
  // block.
  service->close();  // lets the peripheral reader end
}

// After the link drops, the sequence ends exactly once, writes throw, close() still succeeds and
// the central holds no connection.
TEST_F(StreamRoom, LinkLossEndsTheSequenceOnceAndCloseStillSucceeds) {
  qfa::BleByteStream stream(central, false, ADDRESS, std::nullopt, 2.0, 0);
  stream.start();
  Reader at_central(stream.event_source());
  world.dongle(0).drop_link(central->connected_devices().begin()->first);
  auto end = at_central.events->pop_for(5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(at_central.events->pop_for(200ms).has_value());
  EXPECT_THROW(stream.write(qfa::Bytes{1, 2}), qfa::IOError);
  EXPECT_NO_THROW(stream.close());
  EXPECT_TRUE(central->connected_devices().empty());
}

// The server has only generic access, so start() connects, fails to find the byte-stream
// characteristic, and disconnects again before rethrowing. The unmanaged central stays open.
TEST(ByteStreamStart, DeviceWithoutTheServiceFailsAndIsDisconnected) {
  sim::World world;
  world.add_dongle();
  // Generic access only: no byte-stream characteristics.
  auto server = std::make_shared<sim::EmulatedBleServer>(world, peripheral_config(SENSOR, "PLAIN"));
  server->start();
  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  qfa::BleByteStream stream(central, false, ADDRESS, std::nullopt, 2.0, 0);
  try {
    stream.start();
    FAIL() << "started";
  } catch (const qfa::LookupError& e) {
    EXPECT_STREQ(e.what(), "characteristic with UUID 00004201-F366-40B2-AC37-70CCE0AA83B1 not found!");
  }
  EXPECT_TRUE(central->connected_devices().empty());
  EXPECT_TRUE(velmora::test::wait_until([&] { return !server->device()->connected(); }));
  EXPECT_FALSE(central->is_closed());  // not managed: the central stays open
  central->close();
  server->close();
}

// A managed stream with no address and a 0.3 s scan finds nothing and fails. The managed central
// is closed, and the event source is already ended, so next() returns nullopt at once.
TEST(ByteStreamStart, ManagedCentralIsClosedWhenNoDeviceIsFound) {
  sim::World world;
  world.add_dongle();
  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  qfa::BleByteStream stream(central, true, std::nullopt, std::nullopt, 0.3, 0);
  try {
    stream.start();
    FAIL() << "started";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "no suitable devices found!");
  }
  EXPECT_TRUE(central->is_closed());
  EXPECT_TRUE(stream.event_source().next() == std::nullopt);
}

}  // namespace
