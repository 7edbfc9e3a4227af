// Device channels end to end: a REST conversation over an emulated BLED112
// with a simulated sensor serving JSON resources on the byte-stream service,
// link loss in the middle of a request, dongles that cannot be opened, and the serial channel over a pseudo-terminal.
#include "firmware_api/channels.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "tests/support/ble_world.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::peripheral_config;
using velmora::test::quick_transmission;

const bgapi::BdAddr SENSOR{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
// SENSOR's bytes in reverse order, the address text that the channels and records use.
const std::string ADDRESS = "C6:55:44:33:22:11";

// Resources of the simulated sensor; "/hang" answers only once released.
struct Resources {
  std::shared_ptr<qfa::RestModule> module = std::make_shared<qfa::RestModule>();
  std::mutex mutex;
  std::condition_variable cv;
  bool hanging = false;
  bool released = false;

  Resources() {
    module->route("/version", "R", [](qfa::RestCall&) -> qfa::RouteResult { return qfa::Json{{"v", "1.2.3"}}; });
    // Marks itself as hanging before it waits, so a test can tell that the request reached the
    // sensor. It then blocks its handler until release() or 20 s.
    module->route("/hang", "R", [this](qfa::RestCall&) -> qfa::RouteResult {
      std::unique_lock lock(mutex);
      hanging = true;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return released; });
      return qfa::Json::object();
    });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Waits up to 10 s for "/hang" to be entered; false means the request never arrived.
  bool wait_hanging() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return hanging; });
  }
};

struct ChannelRoom : ::testing::Test {
  Resources resources;
  sim::World world;
  std::unique_ptr<velmora::test::RestPeripheral> sensor;
  std::shared_ptr<qfa::BleBlueGigaClient> central;

  // One emulated dongle, one simulated sensor that serves resources.module under its name, and a
  // central opened on the dongle's serial port.
  void SetUp() override {
    world.add_dongle();
    sensor = std::make_unique<velmora::test::RestPeripheral>(world, peripheral_config(SENSOR, "NIMBA 22:11"),
                                                             resources.module);
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  }
  // Releases first so that a handler still blocked in "/hang" returns at once rather than after
  // its 20 s wait; then the central closes before the sensor is destroyed.
  void TearDown() override {
    resources.release();
    central->close();
    sensor.reset();
  }
};

TEST_F(ChannelRoom, ReadsAResourceOverBleAndLeavesTheCentralForTheNextChannel) {
  // Two rounds show that the channel leaves the shared central usable: the second round connects
  // through it again, and the sensor counts two sessions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto client = qfa::ble_device(central, false, ADDRESS, 2.0, 0, quick_transmission());
    {
      auto scope = client->scoped();
      EXPECT_EQ(client->read("/version")->response(), (qfa::Json{{"v", "1.2.3"}}));
      // wait(false) returns the response without throwing, so the 404 of an unknown path can be
      // read.
      EXPECT_EQ(client->read("/nothing")->wait(false).status_code(), 404);
    }
    EXPECT_TRUE(central->connected_devices().empty());
    EXPECT_FALSE(central->is_closed());  // not managed by the channel
  }
  EXPECT_EQ(sensor->sessions(), 2u);
}

TEST_F(ChannelRoom, LinkLossEndsTheOutstandingRequestWith502AndTheScopeClosesCleanly) {
  qfa::RestClientSettings options;
  options.request_timeout_s = 30.0;  // the link loss, not the time-out, must end it
  auto client = qfa::ble_device(central, false, ADDRESS, 2.0, 0, quick_transmission(), options);
  {
    auto scope = client->scoped();
    auto request = client->read("/hang");
    ASSERT_TRUE(resources.wait_hanging());
    // Drops the link on the dongle side while the sensor is still inside "/hang".
    world.dongle(0).drop_link(central->connected_devices().begin()->first);
    EXPECT_EQ(request->wait(false).status_code(), 502);
    EXPECT_THROW(request->response(), qfa::BadGatewayError);
    // After the link loss, stopping the channel must send the dongle no command, which the
    // unchanged command count shows.
    const auto commands = world.dongle(0).stats().commands;
    client->stop();
    EXPECT_EQ(world.dongle(0).stats().commands, commands);  // nothing left to disconnect
  }
  EXPECT_TRUE(central->connected_devices().empty());
}

TEST_F(ChannelRoom, OwnDongleChannelScansConnectsAndClosesTheDongle) {
  central->close();  // these channels open the port themselves
  // A 0.5 s scan on a port that the channel opens itself finds the one simulated sensor.
  const auto found = qfa::ble_with_bled112_scan(world.ports().at(0), 0.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ((*found.begin())->address(), ADDRESS);

  // No address: the start scans and takes the one device in reach.
  auto client = qfa::ble_with_bled112_device(world.ports().at(0), std::nullopt, 1.0, 0, quick_transmission());
  {
    auto scope = client->scoped();
    EXPECT_EQ(client->read("/version")->response()["v"], "1.2.3");
  }
  // The port is free again.
  EXPECT_NO_THROW(qfa::BleBlueGigaClient probe(world.ports().at(0)));
}

// Both the device channel and the scan channel must name the port that failed to open.
TEST(Channels, DonglePortThatCannotBeOpenedFailsWithItsName) {
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) qfa::ble_with_bled112_device("/dev/velmora-no-such-port");
      if (which == 1) qfa::ble_with_bled112_scan("/dev/velmora-no-such-port", 0.1);
      FAIL() << "opened";
    } catch (const qfa::BleConnectError& e) {
      // Only the start of the message is fixed; the text in parentheses is not checked.
      EXPECT_TRUE(std::string(e.what()).starts_with("Opening serial port '/dev/velmora-no-such-port' failed ("));
    }
  }
}

// The master side of a pseudo-terminal as the sensor's byte stream.
class MasterStream : public qfa::ByteStream {
 public:
  MasterStream() {
    // Opens a pseudo-terminal master and throws if one cannot be set up. path_ is the slave side's
    // path, which the serial channel opens as its port.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
  }
  ~MasterStream() override { ::close(master_); }
  const std::string& path() const { return path_; }
  void start() override {}
  // Only sets a flag. The event loop checks it after each poll of at most 50 ms, so the sequence
  // ends within one poll.
  void close() override { closed_ = true; }
  qfa::EventSequence event_source() override {
    return qfa::EventSequence([this]() -> std::optional<qfa::Event> {
      while (!closed_) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms timeout keeps the loop checking closed_; a poll error ends the sequence.
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0) return std::nullopt;
        if (ready == 0 || !(p.revents & POLLIN)) continue;
        std::uint8_t buf[1024];
        const ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0) continue;  // the slave is not open (yet)
        // Each read of up to 1024 bytes becomes one event with no meta.
        return qfa::Event{qfa::Bytes(buf, buf + got), std::nullopt};
      }
      return std::nullopt;
    });
  }
  // Returns the count the kernel accepted, which can be less than buffer.size(); a failed write
  // throws IOError.
  std::size_t write(qfa::ByteView buffer) override {
    const ssize_t n = ::write(master_, buffer.data(), buffer.size());
    if (n < 0) throw qfa::IOError("pty write failed");
    return static_cast<std::size_t>(n);
  }

 private:
  int master_ = -1;
  std::string path_;
  // Atomic because close() sets it while the event loop reads it, and the two can run on different
  // threads.
  std::atomic<bool> closed_{false};
};

TEST(Channels, SerialDeviceTalksToAServerAcrossAPseudoTerminal) {
  Resources resources;
  auto sensor_stream = std::make_shared<MasterStream>();
  auto sensor_link = std::make_shared<qfa::TransmissionSerial>(sensor_stream, quick_transmission());
  qfa::JsonRestServer server(sensor_link, std::make_shared<const qfa::PacketJsonTransferRequestSerializer>());
  // The registration and server_scope keep the module registered and the server running until the
  // test ends.
  auto registration = server.register_module(resources.module);
  auto server_scope = server.scoped();

  // The client opens the slave side of the pseudo-terminal at 115200 baud.
  auto client = qfa::serial_device(sensor_stream->path(), 115200, false, quick_transmission());
  {
    auto scope = client->scoped();
    EXPECT_EQ(client->read("/version")->response(), (qfa::Json{{"v", "1.2.3"}}));
  }
  resources.release();
}

}  // namespace
