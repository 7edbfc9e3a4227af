// The BGAPI host against emulated BLED112 dongles: scanning, connecting,
// GATT discovery, notifications, a framed conversation with an echo device
// through the link model, refusals, link loss, pulled dongles.
#include "simulator/bled112_emulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <numeric>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include "bgapi/host.hpp"
#include "bgapi/serial_port.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/echo_peripheral.hpp"
#include "tests/support/bgapi_central.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
namespace cmd = bgapi::cmd;
namespace evt = bgapi::evt;
using velmora::test::connect_command;
using velmora::test::GattClient;
using velmora::test::HostByteStream;
using velmora::test::scan_for;

// The two addresses differ only in their first byte.
const bgapi::BdAddr SENSOR_A{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const bgapi::BdAddr SENSOR_B{0x21, 0x22, 0x33, 0x44, 0x55, 0xC6};

sim::SimPeripheral::Config config(const bgapi::BdAddr& address, std::string name) {
  sim::SimPeripheral::Config c;
  c.address = address;
  c.name = std::move(name);
  // A short advertising interval keeps the scans in these tests quick.
  c.adv_interval = 0.02s;
  return c;
}

qfa::TransmissionSettings quick_transmission() {
  qfa::TransmissionSettings s;
  // A short acknowledgement timeout keeps retransmissions, and tests that wait on them, short.
  s.ack_timeout = 0.5;
  return s;
}

// Every packet a host dispatched, to wait on instead of sleeping.
struct Tap {
  // The handler holds its own copy of the queue pointer, so packets it receives still have a live
  // queue to go to. `queue_` is already built when the constructor body runs, since member
  // initializers finish before it.
  explicit Tap(bgapi::Host& host) : host_(host) {
    id_ = host.add_handler([q = queue_](const bgapi::Packet& p) { q->push(p); });
  }
  // Unregisters the handler so the host stops pushing into this tap once it is gone.
  ~Tap() { host_.remove_handler(id_); }
  template <typename M>
  std::optional<M> next(bgapi::Seconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = queue_->pop_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
      if (p && bgapi::is<M>(*p)) return bgapi::from_packet<M>(*p);
    }
    return std::nullopt;
  }
  // Returns the next packet of any type, with nothing skipped, for tests that need the order of
  // mixed packets.
  std::optional<bgapi::Packet> next_packet(bgapi::Seconds timeout = 5s) {
    return queue_->pop_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }

 private:
  bgapi::Host& host_;
  int id_;
  std::shared_ptr<qfa::BlockingQueue<bgapi::Packet>> queue_ = std::make_shared<qfa::BlockingQueue<bgapi::Packet>>();
};

// A framed conversation over the central's byte stream: sends `packets`
// and returns what came back, in order.
std::vector<qfa::Bytes> converse(const std::shared_ptr<HostByteStream>& stream,
                                 const std::vector<qfa::Bytes>& packets) {
  // The transmission frames and acknowledges packets over the byte stream; it is closed before
  // returning, so every call starts a fresh one.
  qfa::TransmissionSerial transmission(stream, quick_transmission());
  transmission.start();
  auto events = transmission.event_source();
  for (const auto& p : packets) transmission.push(p);
  std::vector<qfa::Bytes> back;
  // Only incoming data counts toward the total. If the event source ends early, fewer packets come
  // back, and the caller's comparison fails instead of hanging.
  while (back.size() < packets.size()) {
    auto e = events.next();
    if (!e) break;
    if (e->meta == qfa::Transmission::META_INCOMING) back.push_back(e->data);
  }
  transmission.close();
  return back;
}

// Byte k of packet i is (i + k) mod 256: packet 3 of size 4 is 3, 4, 5, 6. The first byte is the
// packet's number, so reordered or repeated packets fail the comparison.
std::vector<qfa::Bytes> numbered_packets(std::size_t count, std::size_t size) {
  std::vector<qfa::Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    qfa::Bytes p(size);
    std::iota(p.begin(), p.end(), static_cast<std::uint8_t>(i));
    p[0] = static_cast<std::uint8_t>(i);
    packets.push_back(p);
  }
  return packets;
}

std::shared_ptr<HostByteStream> open_stream(bgapi::Host& host, const bgapi::BdAddr& address,
                                            std::uint16_t supervision_timeout = 100) {
  // The supervision timeout set here is what the link-loss test shortens to 20.
  auto command = connect_command(address);
  command.timeout = supervision_timeout;
  auto connection = host.connect(command, 5s);
  GattClient gatt{host, connection};
  // Discovery has to finish before the byte stream starts, since the stream works through the
  // discovered characteristics.
  gatt.discover();
  auto stream = std::make_shared<HostByteStream>(gatt);
  stream->start();
  return stream;
}

TEST(Bled112Emulator, ScanHearsAdvertisementsAndScanResponsesOfDevicesInReachOnly) {
  sim::World world;
  // Dongles are numbered in the order they are added; `set_reach` takes that number.
  auto& d0 = world.add_dongle();
  auto& d1 = world.add_dongle();
  sim::EchoPeripheral a(world, config(SENSOR_A, "NIMBA 55:C6"));
  a.device()->set_manufacturer_data({0xEE, 0x0B, 0x00, 0x01});
  sim::EchoPeripheral b(world, config(SENSOR_B, "NIMBA B"));
  // A is heard only by dongle 0, at the RSSI given here. B gets no reach setting and is heard by
  // both dongles.
  world.set_reach(0, SENSOR_A, {true, -42});
  world.set_reach(1, SENSOR_A, {false, 0});

  bgapi::Host host(d0.port_path());
  auto adv = scan_for(host, SENSOR_A, bgapi::packet_type::CONNECTABLE_ADV, 5s);
  EXPECT_EQ(adv.rssi, -42);
  EXPECT_EQ(adv.address_type, 1);
  ASSERT_FALSE(adv.ad_error);
  std::vector<bgapi::AdElement> expected{
      {0x01, {0x06}}, {0xFF, {0xEE, 0x0B, 0x00, 0x01}}, {0x09, qfa::to_bytes("NIMBA 55:C6")}};
  EXPECT_EQ(adv.ad_elements, expected);
  // The scan response of A carries only the stream service's 128-bit UUID.
  auto scan_rsp = scan_for(host, SENSOR_A, bgapi::packet_type::SCAN_RESPONSE, 5s);
  ASSERT_EQ(scan_rsp.ad_elements.size(), 1u);
  EXPECT_EQ(scan_rsp.ad_elements[0].type, bgapi::ad_type::COMPLETE_UUID128);
  EXPECT_EQ(scan_rsp.ad_elements[0].data, velmora::test::STREAM_SERVICE);

  // The other dongle hears B many times and never A; a passive scan brings
  // no scan responses.
  bgapi::Host other(d1.port_path());
  Tap tap(other);
  // Scan window and interval are given here in the allowed order; the reverse is refused in the
  // next test.
  other.call(cmd::GapSetScanParameters{75, 50, 0});
  ASSERT_EQ(other.call(cmd::GapDiscover{2}).result, 0);
  int heard_b = 0;
  // Ten responses from B with none from A show that reach applies per dongle. Every response must
  // be a connectable advertisement, so no scan response is allowed.
  while (heard_b < 10) {
    auto r = tap.next<evt::GapScanResponse>();
    ASSERT_TRUE(r);
    EXPECT_NE(r->sender, SENSOR_A);
    EXPECT_EQ(r->packet_type, bgapi::packet_type::CONNECTABLE_ADV);
    if (r->sender == SENSOR_B) ++heard_b;
  }
  // Ends the scan before the host goes out of scope.
  other.call(cmd::GapEndProcedure{});
}

TEST(Bled112Emulator, RefusesCommandsInTheWrongStateWithTheDongleResultCodes) {
  sim::World world;
  auto& dongle = world.add_dongle();
  bgapi::Host host(dongle.port_path());
  using bgapi::result::INVALID_PARAMETER, bgapi::result::WRONG_STATE, bgapi::result::NOT_CONNECTED;

  EXPECT_EQ(host.call(cmd::GapEndProcedure{}).result, WRONG_STATE);                      // nothing running
  EXPECT_EQ(host.call(cmd::GapSetScanParameters{50, 75, 1}).result, INVALID_PARAMETER);  // window > interval
  // The second discover is refused because the first is still running, and a connect is refused
  // for the same reason. Once the procedure ends, the dongle is back to idle.
  EXPECT_EQ(host.call(cmd::GapDiscover{2}).result, 0);
  EXPECT_EQ(host.call(cmd::GapDiscover{2}).result, WRONG_STATE);  // already scanning
  EXPECT_EQ(host.call(connect_command(SENSOR_A)).result, WRONG_STATE);
  EXPECT_EQ(host.call(cmd::GapEndProcedure{}).result, 0);
  auto bad_timeout = connect_command(SENSOR_A);
  // A supervision timeout must be larger than the product in the comment, or the connect is
  // refused before anything else is checked.
  bad_timeout.timeout = 10;  // not above (1 + latency) * interval_max * 2
  EXPECT_EQ(host.call(bad_timeout).result, INVALID_PARAMETER);

  // No connection exists yet, so every per-connection command is refused with NOT_CONNECTED.
  EXPECT_EQ(host.call(cmd::AttclientWriteCommand{3, 0x10, {1}}).result, NOT_CONNECTED);
  EXPECT_EQ(host.call(cmd::AttclientReadByHandle{3, 0x10}).result, NOT_CONNECTED);
  EXPECT_EQ(host.call(cmd::ConnectionDisconnect{7}).result, NOT_CONNECTED);
  EXPECT_EQ(host.call(cmd::SmEncryptStart{7, 1}).result, NOT_CONNECTED);
  // The dongle reports eight connection slots; the disconnect loop in a later test walks every one
  // of them.
  EXPECT_EQ(host.call(cmd::SystemGetConnections{}).maxconn, 8);

  // A header whose payload does not fit its command is answered with a protocol error.
  Tap tap(host);
  host.send(bgapi::Packet{false, 0, 0, {}});  // system_reset without its parameter
  auto malformed = tap.next<evt::SystemProtocolError>();
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->reason, INVALID_PARAMETER);
  // A header naming a command the dongle does not know.
  host.send(bgapi::Packet{false, 4, 9, {}});
  auto unknown = tap.next<evt::SystemProtocolError>();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->reason, bgapi::result::UNKNOWN_COMMAND);
}

TEST(Bled112Emulator, PartialCommandIsDroppedAfterTheTimeOut) {
  sim::LinkModel model;
  // A header with no rest is dropped after 0.1 s.
  model.partial_command_timeout = 0.1s;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  asio::io_context io;
  asio::serial_port port(io);
  // The port is used directly, without a Host, so the raw reply bytes can be read.
  bgapi::open_exclusive(port, dongle.port_path());
  const qfa::Bytes partial{0x00, 0x03, 0x04};
  bgapi::write_all(port, partial);
  bgapi::PacketReader reader;
  std::optional<bgapi::Packet> packet;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls in 100 ms reads. The reader keeps leftover bytes between reads until a whole packet is
  // in.
  while (!packet && std::chrono::steady_clock::now() < deadline) {
    std::array<std::uint8_t, 64> buf{};
    auto n = bgapi::read_some_for(port, buf, 100ms);
    reader.feed(bgapi::ByteView(buf.data(), n));
    packet = reader.next();
  }
  ASSERT_TRUE(packet);
  // The dropped command is answered with a protocol error whose reason is TIMEOUT.
  EXPECT_EQ(bgapi::from_packet<evt::SystemProtocolError>(*packet).reason, bgapi::result::TIMEOUT);
  // The dongle listens again from a clean start.
  bgapi::write_all(port, bgapi::encode(cmd::SystemHello{}));
  packet.reset();
  // The same 5 s deadline covers both waits, so the second gets only what the first left over.
  while (!packet && std::chrono::steady_clock::now() < deadline) {
    std::array<std::uint8_t, 64> buf{};
    auto n = bgapi::read_some_for(port, buf, 100ms);
    reader.feed(bgapi::ByteView(buf.data(), n));
    packet = reader.next();
  }
  ASSERT_TRUE(packet);
  // A correct reply to hello shows the dropped bytes did not stay in the dongle's buffer.
  EXPECT_TRUE(bgapi::is<bgapi::rsp::SystemHello>(*packet));
}

TEST(Bled112Emulator, PortIsExclusiveAndTheDongleKeepsItsStateAcrossHosts) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"));
  {
    bgapi::Host first(dongle.port_path());
    // A second host on the same port must fail while the first holds it.
    EXPECT_THROW(bgapi::Host second(dongle.port_path()), bgapi::PortError);
    first.connect(connect_command(SENSOR_A), 5s);
  }
  // The connection outlives the host; a new host finds it and resets it.
  EXPECT_EQ(dongle.stats().connections, 1u);
  EXPECT_TRUE(echo.device()->connected());
  bgapi::Host next(dongle.port_path());
  Tap tap(next);
  // The new host sets the mode, and ending a procedure is refused because nothing is running.
  // Disconnecting handle 0 then clears the connection the first host left.
  EXPECT_EQ(next.call(cmd::GapSetMode{0, 0}).result, 0);
  EXPECT_EQ(next.call(cmd::GapEndProcedure{}).result, bgapi::result::WRONG_STATE);
  EXPECT_EQ(next.call(cmd::ConnectionDisconnect{0}).result, 0);
  auto gone = tap.next<evt::ConnectionDisconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, bgapi::result::LINK_LOCAL_HOST_TERMINATED);
  // No slot other than 0 was in use.
  for (std::uint8_t h = 1; h < 8; ++h)
    EXPECT_EQ(next.call(cmd::ConnectionDisconnect{h}).result, bgapi::result::NOT_CONNECTED);
  EXPECT_EQ(dongle.stats().connections, 0u);
  EXPECT_FALSE(echo.device()->connected());
}

TEST(Bled112Emulator, PulledDongleEndsTheHostReaderWithoutHanging) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"), quick_transmission());
  bgapi::Host host(dongle.port_path());
  std::promise<void> pulled;
  // The promise is set once the host sees its port go away.
  host.set_on_disconnect([&](std::exception_ptr) { pulled.set_value(); });
  auto stream = open_stream(host, SENSOR_A);
  auto connection = host.connection(0);
  ASSERT_TRUE(connection);
  connection->procedure().start("attclient_attribute_write");
  // A procedure left waiting for up to 60 s. Unplugging must end it with PortError well within the
  // 5 s waited for below.
  auto waiting = std::async(std::launch::async, [&] { return connection->procedure().wait(60s); });

  dongle.unplug();
  ASSERT_EQ(pulled.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), bgapi::PortError);
  EXPECT_THROW(host.call(cmd::SystemHello{}), bgapi::PortError);
  // The byte stream refuses writes with its own IOError once the port is gone.
  EXPECT_THROW(stream->write(qfa::Bytes{1, 2, 3}), qfa::IOError);
  EXPECT_FALSE(echo.device()->connected());
  host.close();
}

TEST(Bled112Emulator, ConversationWithTheEchoDeviceThroughTheLinkModel) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"), quick_transmission());
  bgapi::Host host(dongle.port_path());
  scan_for(host, SENSOR_A, bgapi::packet_type::CONNECTABLE_ADV, 5s);

  auto connection = host.connect(connect_command(SENSOR_A), 5s);
  // Handle 0 because this is the dongle's first connection.
  EXPECT_EQ(connection->handle(), 0);
  EXPECT_EQ(connection->conn_interval(), 6);
  GattClient gatt{host, connection};
  gatt.discover();
  // Generic access first, then the byte-stream service with notify + configuration and write.
  auto services = connection->services();
  // Only two services are expected, with generic access first in the map and the stream service
  // last.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services.begin()->second.uuid, bgapi::uuid16_bytes(0x1800));
  EXPECT_EQ(services.rbegin()->second.uuid, velmora::test::STREAM_SERVICE);
  auto to_central = connection->characteristic_by_value_handle(gatt.value_handle(velmora::test::STREAM_TO_CENTRAL));
  ASSERT_TRUE(to_central);
  EXPECT_EQ(to_central->properties, 0x10);
  EXPECT_TRUE(to_central->descriptors.count(bgapi::uuid16_bytes(0x2902)));
  auto to_device = connection->characteristic_by_value_handle(gatt.value_handle(velmora::test::STREAM_TO_DEVICE));
  ASSERT_TRUE(to_device);
  EXPECT_EQ(to_device->properties, 0x0C);
  // The device name by handle.
  const auto name_handle = gatt.value_handle(bgapi::uuid16_bytes(0x2A00));
  EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientReadByHandle{0, name_handle}), 0);
  // The read's value is kept on the connection by handle, and must equal the configured name.
  EXPECT_EQ(connection->last_value(name_handle), qfa::to_bytes("ECHO"));

  auto stream = std::make_shared<HostByteStream>(gatt);
  stream->start();
  // Thirty numbered packets plus one much larger packet of constant bytes.
  auto packets = numbered_packets(30, 57);
  packets.push_back(qfa::Bytes(230, 0xA5));
  EXPECT_EQ(converse(stream, packets), packets);
  // At least one echo per packet; retransmissions may add more.
  EXPECT_GE(echo.echoed(), packets.size());
}

TEST(Bled112Emulator, FullTransmitBuffersRefuseWritesAndTheBackOffStillDeliversEverything) {
  sim::LinkModel model;
  // A transmit buffer of three packets, drained at two per connection event, so 20 packets of 200
  // bytes are bound to fill it.
  model.dongle_tx_buffer_packets = 3;
  model.packets_per_event = 2;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"), quick_transmission());
  bgapi::Host host(dongle.port_path());
  auto stream = open_stream(host, SENSOR_A);

  auto packets = numbered_packets(20, 200);
  EXPECT_EQ(converse(stream, packets), packets);
  // Both the stream and the dongle must have seen refusals, while every packet still came back in
  // order.
  EXPECT_GT(stream->refusals(), 0u);
  EXPECT_GT(dongle.stats().refused_writes, 0u);
}

TEST(Bled112Emulator, LinkLossDuringAConversationIsReportedAsConnectionDisconnected) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"), quick_transmission());
  bgapi::Host host(dongle.port_path());
  Tap tap(host);
  // A short supervision timeout so that the link loss is reported quickly.
  auto stream = open_stream(host, SENSOR_A, 20);
  // Link faults start on connection 0 only after the connection is made and discovered.
  dongle.set_link_faults(0, sim::LinkFaults{std::nullopt, 600, 0.0, 1});

  qfa::TransmissionSerial transmission(stream, quick_transmission());
  transmission.start();
  auto events = transmission.event_source();
  for (const auto& p : numbered_packets(20, 100)) transmission.push(p);
  // The loss must show as a disconnection of handle 0 caused by supervision timeout.
  auto lost = tap.next<evt::ConnectionDisconnected>();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->connection, 0);
  EXPECT_EQ(lost->reason, bgapi::result::LINK_SUPERVISION_TIMEOUT);
  // The stream ends, the transmission shuts down and hands back what it still held.
  std::size_t closed = 0;
  // Drains the events until the source ends, and counts the error-close events among them.
  while (auto e = events.next())
    if (e->meta == qfa::Transmission::META_ERROR_CLOSE) ++closed;
  EXPECT_GT(closed, 0u);
  // The host drops the lost connection from its table.
  EXPECT_FALSE(host.connection(0));
  EXPECT_FALSE(echo.device()->connected());
}

TEST(Bled112Emulator, OutOfReachDeviceIsNotConnectedUntilItComesBack) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"));
  world.set_reach(0, SENSOR_A, {false, 0});
  bgapi::Host host(dongle.port_path());
  Tap tap(host);

  // A 0.3 s connect must fail while A is out of reach.
  EXPECT_THROW(host.connect(connect_command(SENSOR_A), 0.3s), bgapi::Error);
  // The command response still handed out a connection handle for the pending attempt.
  auto reserved = tap.next<bgapi::rsp::GapConnectDirect>();
  ASSERT_TRUE(reserved);
  EXPECT_EQ(host.call(cmd::GapEndProcedure{}).result, 0);  // cancels the pending connection
  // The cancelled attempt never became a connection, so its handle is not connected.
  EXPECT_EQ(host.call(cmd::ConnectionDisconnect{reserved->connection_handle}).result, bgapi::result::NOT_CONNECTED);

  // Once A is back in reach, the same connect succeeds.
  world.set_reach(0, SENSOR_A, {true, -70});
  auto connection = host.connect(connect_command(SENSOR_A), 5s);
  EXPECT_TRUE(connection->connected());
  // Leaving reach breaks the live link.
  world.set_reach(0, SENSOR_A, {false, 0});
  auto lost = tap.next<evt::ConnectionDisconnected>(5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->reason, bgapi::result::LINK_SUPERVISION_TIMEOUT);
}

TEST(Bled112Emulator, TwoDonglesEachKeepTheirOwnConnectionsAndADeviceTakesOneCentral) {
  sim::World world;
  auto& d0 = world.add_dongle();
  auto& d1 = world.add_dongle();
  sim::EchoPeripheral a(world, config(SENSOR_A, "A"), quick_transmission());
  sim::EchoPeripheral b(world, config(SENSOR_B, "B"), quick_transmission());
  bgapi::Host h0(d0.port_path());
  bgapi::Host h1(d1.port_path());

  auto s0 = open_stream(h0, SENSOR_A);
  // A is held by dongle 0: dongle 1 cannot connect to it.
  EXPECT_THROW(h1.connect(connect_command(SENSOR_A), 0.3s), bgapi::Error);
  EXPECT_EQ(h1.call(cmd::GapEndProcedure{}).result, 0);
  auto s1 = open_stream(h1, SENSOR_B);
  // Each dongle numbers its own connections, so both hold handle 0.
  EXPECT_TRUE(h0.connection(0));
  EXPECT_TRUE(h1.connection(0));

  auto p0 = numbered_packets(10, 90);
  auto p1 = numbered_packets(10, 33);
  // Both conversations run at once on separate threads, and neither may receive the other's
  // packets.
  auto f0 = std::async(std::launch::async, [&] { return converse(s0, p0); });
  auto f1 = std::async(std::launch::async, [&] { return converse(s1, p1); });
  EXPECT_EQ(f0.get(), p0);
  EXPECT_EQ(f1.get(), p1);
  EXPECT_EQ(d0.stats().connections, 1u);
  EXPECT_EQ(d1.stats().connections, 1u);
}

TEST(Bled112Emulator, NotificationsFollowTheSubscriptionAndThePeripheralBuffer) {
  sim::LinkModel model;
  // The peripheral can hold only two unsent notifications.
  model.peripheral_tx_buffer_packets = 2;
  sim::World world(model);
  auto& dongle = world.add_dongle();
  auto device = std::make_shared<sim::SimPeripheral>(config(SENSOR_A, "RAW"));
  sim::CharacteristicSpec notifying;
  notifying.uuid = bgapi::uuid16_bytes(0xFFF1);
  notifying.properties = sim::gatt_prop::NOTIFY;
  auto handles = device->gatt().add_service(sim::ServiceSpec{bgapi::uuid16_bytes(0xFFF0), true, {notifying}});
  world.add_peripheral(device);
  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(connect_command(SENSOR_A), 5s);
  GattClient gatt{host, connection};
  gatt.discover();
  const auto handle = gatt.value_handle(bgapi::uuid16_bytes(0xFFF1));
  EXPECT_EQ(handle, handles.value_handles[0]);
  const qfa::Bytes value{1, 2, 3};
  // Before the central subscribes, notifying is refused.
  EXPECT_EQ(device->notify(handle, value), sim::NotifyStatus::not_subscribed);

  auto got = std::make_shared<qfa::BlockingQueue<evt::AttclientAttributeValue>>();
  gatt.subscribe(handle, [got](const evt::AttclientAttributeValue& v) { got->push(v); });
  // The buffer holds two notifications until the next connection event.
  sim::NotifyStatus status = sim::NotifyStatus::ok;
  int sent = 0;
  // Fills the peripheral's buffer until it refuses; the cap of 100 stops the loop if it never
  // refuses. `sent` counts only notifications that were accepted.
  while (status == sim::NotifyStatus::ok && sent < 100) {
    status = device->notify(handle, value);
    if (status == sim::NotifyStatus::ok) ++sent;
  }
  EXPECT_EQ(status, sim::NotifyStatus::no_buffer);
  // Every accepted notification must reach the host as a notification carrying the same value.
  for (int i = 0; i < sent; ++i) {
    auto v = got->pop_for(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, bgapi::value_type::NOTIFY);
    EXPECT_EQ(v->value, value);
  }

  // Corruption on the link flips exactly one bit of a payload.
  dongle.set_link_faults(0, sim::LinkFaults{std::nullopt, std::nullopt, 1.0, 7});
  dongle.stats();  // runs after the fault was set: the dongle thread has applied it
  ASSERT_EQ(device->notify(handle, value), sim::NotifyStatus::ok);
  auto v = got->pop_for(5s);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->value.size(), value.size());
  int flipped = 0;
  // XOR leaves a set bit wherever the received byte differs, and popcount adds those bits up over
  // the whole value.
  for (std::size_t i = 0; i < value.size(); ++i) flipped += __builtin_popcount(v->value[i] ^ value[i]);
  EXPECT_EQ(flipped, 1);
}

}  // namespace

namespace {

TEST(Bled112Emulator, EncryptionIsReportedByStatusAndATimedLinkLossEndsTheLink) {
  sim::World world;
  auto& dongle = world.add_dongle();
  sim::EchoPeripheral echo(world, config(SENSOR_A, "ECHO"));
  // Device faults that end the link after 0.3 s.
  echo.device()->set_faults(sim::LinkFaults{0.3s, std::nullopt, 0.0, 1});
  bgapi::Host host(dongle.port_path());
  Tap tap(host);
  auto command = connect_command(SENSOR_A);
  // A short supervision timeout, so the loss is detected well within the 3 s bound below.
  command.timeout = 20;
  auto connection = host.connect(command, 5s);

  EXPECT_EQ(host.call(cmd::SmEncryptStart{connection->handle(), 1}).result, 0);
  std::optional<evt::ConnectionStatus> status;
  // Skips status events until one reports encryption, or until `next` times out and gives nullopt.
  while ((status = tap.next<evt::ConnectionStatus>()) && !(status->flags & bgapi::connection_flags::ENCRYPTED)) {
  }
  ASSERT_TRUE(status);
  // The flags must be exactly connected plus encrypted, with no bonding.
  EXPECT_EQ(status->flags, bgapi::connection_flags::CONNECTED | bgapi::connection_flags::ENCRYPTED);
  EXPECT_EQ(status->bonding, 0);
  // The connection object keeps the latest status too.
  EXPECT_EQ(connection->status().flags & bgapi::connection_flags::ENCRYPTED, bgapi::connection_flags::ENCRYPTED);

  const auto start = std::chrono::steady_clock::now();
  auto lost = tap.next<evt::ConnectionDisconnected>(5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->reason, bgapi::result::LINK_SUPERVISION_TIMEOUT);
  // Measured from after encryption; the loss has to arrive within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(connection->connected());
}

}  // namespace

namespace {

// A peer's stack answers a write request before the notifications its
// application sends because of that write: a host that waits for the write
// to complete before it takes notifications must not see one first.
TEST(Bled112Emulator, NotificationsCausedByAWriteFollowItsCompletion) {
  sim::World world;
  auto& dongle = world.add_dongle();
  auto device = std::make_shared<sim::SimPeripheral>(config(SENSOR_A, "EAGER"));
  // Set below, once the service exists. The callbacks capture it by reference, so they use the
  // real handle and not this 0.
  std::uint16_t value_handle = 0;
  sim::CharacteristicSpec notifying;
  notifying.uuid = bgapi::uuid16_bytes(0xFFF1);
  notifying.properties = sim::gatt_prop::NOTIFY | sim::gatt_prop::WRITE;
  // Notifies at once when subscribed, and when written to.
  notifying.on_subscribe = [&](bool notify, bool) {
    if (notify) device->notify(value_handle, qfa::Bytes{0xAA});
  };
  notifying.on_write = [&](const qfa::Bytes& value) { device->notify(value_handle, value); };
  value_handle = device->gatt().add_service(sim::ServiceSpec{bgapi::uuid16_bytes(0xFFF0), true, {notifying}})
                     .value_handles[0];
  world.add_peripheral(device);
  bgapi::Host host(dongle.port_path());
  auto connection = host.connect(connect_command(SENSOR_A), 5s);
  GattClient gatt{host, connection};
  gatt.discover();
  // `at` throws if discovery found no configuration descriptor for the characteristic.
  const auto cccd = connection->characteristic_by_value_handle(value_handle)->descriptors.at(bgapi::uuid16_bytes(0x2902));

  // Every completion of these writes ('C') and every notification ('N'), in
  // the order they reach the host. Each write is waited for before the next.
  Tap tap(host);
  // Each write runs as a procedure and waits for its completion, which must report result 0.
  const auto write = [&](std::uint16_t handle, const qfa::Bytes& data) {
    EXPECT_EQ(host.run_procedure(*connection, cmd::AttclientAttributeWrite{connection->handle(), handle, data}), 0);
  };
  constexpr int ROUNDS = 5;
  for (int round = 0; round < ROUNDS; ++round) {
    // One round brings three completions and two notifications: subscribing gives C then N, the
    // value write gives C then N, and unsubscribing gives C alone.
    write(cccd, {0x01, 0x00});    // subscribing sends one notification
    write(value_handle, {0x42});  // so does each write
    write(cccd, {0x00, 0x00});
  }
  std::string order;
  std::string expected;
  // Five rounds of CNCNC. Any N ahead of its write's C breaks the match.
  for (int round = 0; round < ROUNDS; ++round) expected += "CNCNC";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Collects until the expected length or the deadline. A missing event leaves the string short,
  // and the comparison below then fails.
  while (order.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto p = tap.next_packet(1s);
    if (!p) continue;
    if (bgapi::is<evt::AttclientProcedureCompleted>(*p)) {
      const auto c = bgapi::from_packet<evt::AttclientProcedureCompleted>(*p);
      // Only the writes' completions, not those of the discovery before.
      if (c.result == 0 && (c.chrhandle == cccd || c.chrhandle == value_handle)) order += 'C';
    }
    if (bgapi::is<evt::AttclientAttributeValue>(*p)) order += 'N';
  }
  EXPECT_EQ(order, expected);
}

}  // namespace
