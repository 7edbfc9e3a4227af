/*
 * Tests the byte-stream BLE service and its peripheral wrapper. The fixture plays the server: it
 * subscribes a notify handler on the first characteristic ("out") that records a chunk only when
 * its scripted answer is OK, and it drives the second characteristic ("in") through its write
 * handler. The tests check four things: writes split into 20-byte chunks; a full buffer takes
 * nothing; unsubscribed data is dropped with a single log line; and central writes become events
 * only between start and close. A fake server checks that the peripheral registers once, refuses a
 * second enter and destroys its registration once across two exits.
 */
#include "firmware_api/ble/byte_stream.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
using Result = qfa::BlePeripheral::NotifyResult;

// The service as a server drives it: the central subscribes to "out" and
// writes to "in".
struct ServiceUnderTest : ::testing::Test {
  // Each test gets a fresh service. The helpers below reach its characteristics by position, so
  // "out" must stay at index 0 and "in" at index 1.
  std::shared_ptr<qfa::BleByteStreamService> service = std::make_shared<qfa::BleByteStreamService>();
  std::vector<qfa::Bytes> notified;
  // The answer the fake subscriber gives to every notification. Setting it to NO_BUFFER stands for
  // a full transmit buffer, and only OK answers are recorded in notified.
  Result answer = Result::OK;

  // at() throws std::out_of_range if the service lists fewer characteristics, so a layout change
  // fails the test rather than reading past the list.
  qfa::BlePeripheral::Characteristic& out() { return *service->characteristics().at(0); }
  qfa::BlePeripheral::Characteristic& in() { return *service->characteristics().at(1); }
  void subscribe() {
    out().on_notify(true, [this](qfa::ByteView v) {
      if (answer == Result::OK) notified.emplace_back(v.begin(), v.end());
      return answer;
    });
  }
};

TEST_F(ServiceUnderTest, LayoutFollowsTheServiceTable) {
  EXPECT_EQ(service->uuid(), "00004200-F366-40B2-AC37-70CCE0AA83B1");
  ASSERT_EQ(service->characteristics().size(), 2u);
  EXPECT_EQ(out().uuid(), "00004201-F366-40B2-AC37-70CCE0AA83B1");
  EXPECT_EQ(out().user_description(), "out");
  EXPECT_EQ(out().properties(), std::set{qfa::BlePeripheral::CharProp::NOTIFY});
  EXPECT_EQ(in().uuid(), "00004202-F366-40B2-AC37-70CCE0AA83B1");
  EXPECT_EQ(in().user_description(), "in");
  EXPECT_EQ(in().properties(),
            (std::set{qfa::BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE, qfa::BlePeripheral::CharProp::WRITE}));
}

TEST_F(ServiceUnderTest, WritesGoOutInChunksOfTwentyBytes) {
  subscribe();
  // The bytes are numbered 0..44 so each chunk can be located; 45 splits as 20 + 20 + 5 because
  // one write sends at most one 20-byte notification.
  qfa::Bytes data(45);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  qfa::ByteView rest(data);
  std::vector<std::size_t> taken;
  while (!rest.empty()) {
    taken.push_back(service->write(rest));
    // Advances by exactly what write reported as taken. A write returning 0 here would loop
    // forever, and only the OK answer rules that out.
    rest = rest.subspan(taken.back());
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{20, 20, 5}));
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[2], qfa::Bytes(data.begin() + 40, data.end()));
  EXPECT_EQ(service->write(qfa::Bytes{}), 0u);  // nothing to send, nothing sent
  EXPECT_EQ(notified.size(), 3u);
}

TEST_F(ServiceUnderTest, FullBufferTakesNothingAndUnsubscribedDataIsDroppedWithOneLogLine) {
  subscribe();
  answer = Result::NO_BUFFER;
  // With a full buffer nothing is taken, so the caller keeps all 5 bytes to retry.
  EXPECT_EQ(service->write(qfa::Bytes(5, 1)), 0u);

  velmora::test::LogCapture log;
  // Removes the subscription. After this, write still reports data as taken, up to 20 bytes per
  // call (30 gives 20), although the data is discarded.
  out().on_notify(false, {});
  EXPECT_EQ(service->write(qfa::Bytes(30, 1)), 20u);
  EXPECT_EQ(service->write(qfa::Bytes(3, 1)), 3u);
  // Two discarding writes, yet the message is expected exactly once.
  EXPECT_EQ(log.count("Discarding BleByteStream data since no subscribers are listening ..."), 1u);
  EXPECT_TRUE(notified.empty());
}

TEST_F(ServiceUnderTest, CentralWritesAreEventsOnlyWhileStarted) {
  // The event source is taken before start; the write made before start still must not show up in
  // it.
  auto events = service->event_source();
  in().on_write(qfa::Bytes{9});  // before start: dropped
  service->start();
  in().on_write(qfa::Bytes{1, 2});
  in().on_write(qfa::Bytes{3});
  service->close();
  in().on_write(qfa::Bytes{4});  // after close: dropped
  // next() yields only the two writes made between start and close, in order, and then an empty
  // optional.
  auto first = events.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (qfa::Bytes{1, 2}));
  EXPECT_FALSE(first->meta);
  EXPECT_EQ(events.next()->data, qfa::Bytes{3});
  EXPECT_FALSE(events.next());
}

TEST(BleByteStreamPeripheral, RegistersOnceAndAdvertisesTheService) {
  // Fake server that records every peripheral registered and counts destroyed registrations; start
  // and close do nothing.
  struct Server : qfa::BleServer {
    std::vector<std::shared_ptr<qfa::BlePeripheral>> registered;
    int destroyed = 0;
    struct Registration : qfa::BlePeripheralRegistration {
      Server* server;
      std::shared_ptr<qfa::BlePeripheral> p;
      std::string peripheral_class_path_and_name() const override { return "byte_stream"; }
      std::shared_ptr<qfa::BlePeripheral> peripheral() const override { return p; }
      void destroy() override { ++server->destroyed; }
    };
    BleServer& start() override { return *this; }
    BleServer& close() override { return *this; }
    std::shared_ptr<qfa::BlePeripheralRegistration> register_peripheral(
        std::shared_ptr<qfa::BlePeripheral> p) override {
      registered.push_back(p);
      auto r = std::make_shared<Registration>();
      r->server = this;
      r->p = p;
      return r;
    }
  };
  auto server = std::make_shared<Server>();
  auto peripheral = std::make_shared<qfa::BleByteStreamPeripheral>(server);
  EXPECT_EQ(peripheral->ad_services(), std::vector<std::string>{"00004200-F366-40B2-AC37-70CCE0AA83B1"});
  auto service = peripheral->enter();
  EXPECT_EQ(peripheral->services().at(0), service);
  ASSERT_EQ(server->registered.size(), 1u);
  // A second enter while entered throws and leaves exactly one registration.
  EXPECT_THROW(peripheral->enter(), qfa::RuntimeError);
  peripheral->exit();
  // The second exit must not destroy the registration again.
  peripheral->exit();
  EXPECT_EQ(server->destroyed, 1);
  server->registered.clear();  // the fake server and the peripheral hold each other
}

}  // namespace
