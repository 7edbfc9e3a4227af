// The host against a scripted dongle: the test holds the pty's master side
// and answers byte by byte, so every path of the reader and the waiters is
// driven without the emulator.
#include "bgapi/host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace {

using namespace std::chrono_literals;
namespace cmd = bgapi::cmd;
namespace rsp = bgapi::rsp;
namespace evt = bgapi::evt;
using quarnel_firmware_api::from_hex;

// Same address as in the codec test. The connect test changes one byte of a copy to get a second
// peer.
const bgapi::BdAddr ADDR{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};

// Plays the dongle on the master side of a pseudo-terminal while the Host under test opens the
// slave path. The host's packets are framed with its own PacketReader, and replies are encoded and
// written back, so each test scripts exactly what the dongle says and when.
class ScriptedDongle {
 public:
  ScriptedDongle() {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. grantpt and
    // unlockpt must run before the slave side can be opened.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    // Raw mode lets binary packet bytes pass unchanged, with no echo back to the host and no line
    // or character translation.
    termios tio{};
    ::tcgetattr(master_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
    // The slave device path that the Host opens.
    path_ = ::ptsname(master_);
  }
  ~ScriptedDongle() { pull(); }

  const std::string& path() const { return path_; }
  // Closing the master is how a test pulls the dongle out. Setting -1 turns a second call into a
  // no-op, such as the destructor's call after a test already pulled it.
  void pull() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The next command the host sent (waits up to 5 s).
  bgapi::Packet expect_packet() {
    // Bytes already buffered are tried first, then reads happen in 50 ms poll slices. reader_
    // persists across calls, so a second command that arrived together with the first stays
    // buffered for the next call.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto p = reader_.next()) return *p;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("host sent nothing");
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        std::uint8_t buf[256];
        auto n = ::read(master_, buf, sizeof buf);
        if (n > 0) reader_.feed(bgapi::ByteView(buf, static_cast<std::size_t>(n)));
      }
    }
  }
  template <typename C>
  C expect() {
    // Lets a test wait for the host's next command and compare it as a typed value in one step.
    return bgapi::from_packet<C>(expect_packet());
  }
  void send_bytes(const bgapi::Bytes& bytes) {
    // A short write fails the test, since a partial packet would leave the host waiting for the
    // rest.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  template <typename M>
  void send(const M& message) {
    send_bytes(bgapi::encode(message));
  }

 private:
  int master_ = -1;
  std::string path_;
  bgapi::PacketReader reader_;
};

struct HostOnScriptedDongle : ::testing::Test {
  // Every packet the reader dispatched; handlers run after the records are
  // updated. Declared first: it must outlive the host's reader.
  quarnel_firmware_api::BlockingQueue<bgapi::Packet> dispatched;
  // Declared before host because members initialize in declaration order and host's initializer
  // reads dongle.path(). Destruction runs in reverse, so the host is gone before the master side
  // closes.
  ScriptedDongle dongle;
  bgapi::Host host{dongle.path()};

  HostOnScriptedDongle() {
    // Every dispatched packet is queued. Tests wait on this queue to know the host has processed a
    // scripted event.
    host.add_handler([this](const bgapi::Packet& p) { dispatched.push(p); });
  }

  template <typename M>
  M await() {
    for (;;) {
      auto p = dispatched.pop_for(5s);
      if (!p) throw std::runtime_error("nothing dispatched");
      if (bgapi::is<M>(*p)) return bgapi::from_packet<M>(*p);
    }
  }

  std::shared_ptr<bgapi::Connection> connect(std::uint8_t handle) {
    // A connection_status for the given handle, from which the host creates its connection record.
    dongle.send(evt::ConnectionStatus{handle, 0x05, ADDR, 1, 6, 100, 0, 0xFF});
    // Waiting for the dispatch guarantees the record exists before the lookup below.
    await<evt::ConnectionStatus>();
    auto c = host.connection(handle);
    EXPECT_TRUE(c);
    return c;
  }
};

TEST_F(HostOnScriptedDongle, CallReturnsTheMatchingResponseAndTimesOutWithoutOne) {
  // call blocks until its response, so it runs on another thread while the test plays the dongle.
  auto answered = std::async(std::launch::async, [&] { return host.call(cmd::GapSetMode{0, 0}); });
  EXPECT_EQ(dongle.expect<cmd::GapSetMode>(), (cmd::GapSetMode{0, 0}));
  // A response of another command is not taken for this one.
  dongle.send(rsp::GapEndProcedure{0x0181});
  // The GapEndProcedure response before this one must be passed over. This one's result, 0x0180,
  // is returned unchanged.
  dongle.send(rsp::GapSetMode{0x0180});
  EXPECT_EQ(answered.get().result, 0x0180);

  // With no answer, call throws TimeoutError after 0.1 s and the port stays open.
  EXPECT_THROW(host.call(cmd::GapDiscover{2}, 0.1s), bgapi::TimeoutError);
  EXPECT_TRUE(host.is_open());
}

TEST_F(HostOnScriptedDongle, ConcurrentCallersGetTheirResponsesInSendOrder) {
  std::vector<std::future<rsp::AttclientWriteCommand>> calls;
  for (std::uint8_t c = 0; c < 3; ++c)
    calls.push_back(std::async(std::launch::async, [&, c] {
      return host.call(cmd::AttclientWriteCommand{c, 0x10, {c}});
    }));
  // Answers go out in the order the commands arrived, each with a result of its connection plus
  // one. The checks below then show every caller got its own response: caller 2 gets result 3.
  for (int i = 0; i < 3; ++i) {
    auto w = dongle.expect<cmd::AttclientWriteCommand>();
    dongle.send(rsp::AttclientWriteCommand{w.connection, static_cast<std::uint16_t>(w.connection + 1)});
  }
  for (std::uint8_t c = 0; c < 3; ++c) {
    auto r = calls[c].get();
    EXPECT_EQ(r.connection, c);
    EXPECT_EQ(r.result, c + 1);
  }
}

TEST_F(HostOnScriptedDongle, DiscoveryBuildsServicesCharacteristicsAndDescriptors) {
  auto c = connect(0);
  ASSERT_TRUE(c);
  const auto service = from_hex("B1 83 AA E0 CC 70 37 AC B2 40 66 F3 00 42 00 00");
  const auto in_char = from_hex("B1 83 AA E0 CC 70 37 AC B2 40 66 F3 01 42 00 00");

  // run_procedure sends the command, takes its response, then waits for procedure_completed and
  // returns that event's result, 0x040A here.
  auto groups = std::async(std::launch::async, [&] {
    return host.run_procedure(*c, cmd::AttclientReadByGroupType{0, 1, 0xFFFF, {0x00, 0x28}}, 2s);
  });
  dongle.expect<cmd::AttclientReadByGroupType>();
  dongle.send(rsp::AttclientReadByGroupType{0, 0});
  dongle.send(evt::AttclientGroupFound{0, 0x0C, 0x11, service});
  dongle.send(evt::AttclientProcedureCompleted{0, 0x040A, 0xFFFF});
  EXPECT_EQ(groups.get(), 0x040A);
  // The group_found event is stored under its start handle 0x0C, with end 0x11.
  ASSERT_EQ(c->services().count(0x0C), 1u);
  EXPECT_EQ(c->services()[0x0C].end, 0x11);

  auto info = std::async(std::launch::async, [&] {
    return host.run_procedure(*c, cmd::AttclientFindInformation{0, 0x0C, 0x11}, 2s);
  });
  dongle.expect<cmd::AttclientFindInformation>();
  dongle.send(rsp::AttclientFindInformation{0, 0});
  // Three found handles, 0x0D to 0x0F; the read-by-type procedures below turn them into a
  // characteristic with a descriptor.
  dongle.send(evt::AttclientFindInformationFound{0, 0x0D, {0x03, 0x28}});
  dongle.send(evt::AttclientFindInformationFound{0, 0x0E, in_char});
  dongle.send(evt::AttclientFindInformationFound{0, 0x0F, {0x02, 0x29}});
  dongle.send(evt::AttclientProcedureCompleted{0, 0x040A, 0x11});
  EXPECT_EQ(info.get(), 0x040A);

  auto chars = std::async(std::launch::async, [&] {
    // Two procedures run back to back on one thread. The second command is sent only after the
    // first completes, so the dongle's second expect comes after the first completed event.
    host.run_procedure(*c, cmd::AttclientReadByType{0, 0x0C, 0x11, {0x03, 0x28}}, 2s);
    return host.run_procedure(*c, cmd::AttclientReadByType{0, 0x0C, 0x11, {0x02, 0x29}}, 2s);
  });
  dongle.expect<cmd::AttclientReadByType>();
  dongle.send(rsp::AttclientReadByType{0, 0});
  // The declaration value is properties 10, value handle 0E 00, then the characteristic UUID. It
  // becomes the characteristic checked below: declaration at 0x0D, value at 0x0E.
  auto decl = from_hex("10 0E 00");
  decl.insert(decl.end(), in_char.begin(), in_char.end());
  dongle.send(evt::AttclientAttributeValue{0, 0x0D, 3, decl});
  dongle.send(evt::AttclientProcedureCompleted{0, 0x040A, 0x11});
  dongle.expect<cmd::AttclientReadByType>();
  dongle.send(rsp::AttclientReadByType{0, 0});
  // Handle 0x0F has type {02 29} and follows value handle 0x0E, so it ends up as that
  // characteristic's descriptor.
  dongle.send(evt::AttclientAttributeValue{0, 0x0F, 3, {0x00, 0x00}});
  dongle.send(evt::AttclientProcedureCompleted{0, 0x040A, 0x11});
  EXPECT_EQ(chars.get(), 0x040A);

  auto characteristic = c->characteristic_by_value_handle(0x0E);
  ASSERT_TRUE(characteristic);
  EXPECT_EQ(characteristic->declaration_handle, 0x0D);
  EXPECT_EQ(characteristic->properties, 0x10);
  EXPECT_EQ(characteristic->uuid, in_char);
  EXPECT_EQ(characteristic->descriptors.at(bgapi::Bytes{0x02, 0x29}), 0x0F);
}

TEST_F(HostOnScriptedDongle, NotificationsReachTheValueCallbackAndAReadEndsWithItsValue) {
  auto c = connect(1);
  ASSERT_TRUE(c);
  std::promise<bgapi::Bytes> got;
  // The callback is registered per value handle. It fulfils the promise only for NOTIFY values, so
  // the event below must arrive as one.
  c->set_value_callback(0x0E, [&](const evt::AttclientAttributeValue& v) {
    if (v.type == bgapi::value_type::NOTIFY) got.set_value(v.value);
  });
  dongle.send(evt::AttclientAttributeValue{1, 0x0E, 1, {0xCA, 0xFE}});
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (bgapi::Bytes{0xCA, 0xFE}));

  // A successful read by handle has no procedure_completed: the value ends it.
  auto read = std::async(std::launch::async, [&] {
    return host.run_procedure(*c, cmd::AttclientReadByHandle{1, 0x03}, 2s);
  });
  dongle.expect<cmd::AttclientReadByHandle>();
  dongle.send(rsp::AttclientReadByHandle{1, 0});
  dongle.send(evt::AttclientAttributeValue{1, 0x03, 0, {0x4E}});
  // The response result 0 is returned. The value event for handle 0x03 ends the wait, and
  // last_value keeps that value.
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(c->last_value(0x03), bgapi::Bytes{0x4E});
}

TEST_F(HostOnScriptedDongle, LinkLossDropsTheRecordAndFailsTheRunningProcedure) {
  auto c = connect(2);
  ASSERT_TRUE(c);
  // A 10 s wait that the link loss must cut short.
  auto write = std::async(std::launch::async, [&] {
    return host.run_procedure(*c, cmd::AttclientAttributeWrite{2, 0x0F, {1, 0}}, 10s);
  });
  dongle.expect<cmd::AttclientAttributeWrite>();
  dongle.send(rsp::AttclientAttributeWrite{2, 0});
  const auto start = std::chrono::steady_clock::now();
  dongle.send(evt::ConnectionDisconnected{2, 0x0208});
  EXPECT_THROW(write.get(), bgapi::Error);
  // The disconnected event ends the procedure long before its own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The host drops handle 2 from its table. The caller's shared_ptr still holds the record, now
  // with connected() false and the reason from the event.
  EXPECT_FALSE(host.connection(2));
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->disconnect_reason(), 0x0208);
}

TEST_F(HostOnScriptedDongle, DisconnectWaitsForNotConnectedOrTheEvent) {
  // Handle 5 was never connected. The response result 0x0186 alone ends the wait with true, and no
  // disconnected event is sent.
  auto not_connected = std::async(std::launch::async, [&] { return host.disconnect(5, 2s); });
  EXPECT_EQ(dongle.expect<cmd::ConnectionDisconnect>().connection, 5);
  dongle.send(rsp::ConnectionDisconnect{5, 0x0186});
  EXPECT_TRUE(not_connected.get());

  connect(3);
  // For a live handle the test sends the 0 response and then the disconnected event. disconnect
  // returns true and the record is gone.
  auto live = std::async(std::launch::async, [&] { return host.disconnect(3, 2s); });
  dongle.expect<cmd::ConnectionDisconnect>();
  dongle.send(rsp::ConnectionDisconnect{3, 0});
  dongle.send(evt::ConnectionDisconnected{3, 0x0216});
  EXPECT_TRUE(live.get());
  EXPECT_FALSE(host.connection(3));

  EXPECT_FALSE(host.disconnect(4, 0.1s));  // no answer is not an error
}

TEST_F(HostOnScriptedDongle, ConnectWaitsForTheCompletedStatusOfThatAddress) {
  auto connected = std::async(std::launch::async, [&] {
    return host.connect(cmd::GapConnectDirect{ADDR, 1, 6, 48, 100, 0}, 2s);
  });
  dongle.expect<cmd::GapConnectDirect>();
  // The response names handle 4 for the attempt.
  dongle.send(rsp::GapConnectDirect{0, 4});
  auto other = ADDR;
  other[0] = 0x99;
  // A completed status for another address, on handle 5, must not end this wait.
  dongle.send(evt::ConnectionStatus{5, 0x05, other, 1, 6, 100, 0, 0xFF});
  dongle.send(evt::ConnectionStatus{4, 0x05, ADDR, 1, 6, 100, 0, 0xFF});
  auto c = connected.get();
  EXPECT_EQ(c->handle(), 4);
  // The interval comes from the matching status event.
  EXPECT_EQ(c->conn_interval(), 6);

  auto never = std::async(std::launch::async, [&] {
    // The dongle sends nothing this time. After 0.2 s, connect throws bgapi::Error naming the
    // address bytes in wire order.
    return host.connect(cmd::GapConnectDirect{other, 1, 6, 48, 100, 0}, 0.2s);
  });
  try {
    never.get();
    FAIL() << "connect without connection_status returned";
  } catch (const bgapi::Error& e) {
    EXPECT_STREQ(e.what(), "Connection attempt unsuccessful! (99 22 33 44 55 C6)");
  }
}

TEST_F(HostOnScriptedDongle, ScanResponsesAreRecordedWithTheirAdElements) {
  dongle.send(evt::GapScanResponse{-50, 0, ADDR, 1, 0xFF, from_hex("02 01 06 05 09 4E 49 4D 42")});
  dongle.send(evt::GapScanResponse{-51, 4, ADDR, 1, 0xFF, from_hex("05 09 4E")});  // cut short
  await<evt::GapScanResponse>();
  await<evt::GapScanResponse>();
  // Both arrivals are kept, in order. The cut-short one is still recorded, with no elements and
  // ad_error set.
  auto got = host.scan_responses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rssi, -50);
  ASSERT_EQ(got[0].ad_elements.size(), 2u);
  EXPECT_EQ(got[0].ad_elements[1].type, 0x09);
  EXPECT_EQ(got[0].ad_elements[1].data, from_hex("4E 49 4D 42"));
  EXPECT_FALSE(got[0].ad_error);
  EXPECT_TRUE(got[1].ad_elements.empty());
  EXPECT_TRUE(got[1].ad_error);
  host.clear_scan_responses();
  EXPECT_TRUE(host.scan_responses().empty());
}

TEST_F(HostOnScriptedDongle, FailingHandlersAndLineNoiseDoNotStopTheReader) {
  // A handler that throws, plus two noise bytes ahead of the event. The reader must still dispatch
  // the protocol error exactly once and serve the later call.
  host.add_handler([](const bgapi::Packet&) { throw std::runtime_error("handler bug"); });
  std::atomic<int> seen{0};
  host.on<evt::SystemProtocolError>([&](const evt::SystemProtocolError&) { ++seen; });
  dongle.send_bytes(from_hex("FF 7E"));
  dongle.send(evt::SystemProtocolError{0x0184});
  auto answered = std::async(std::launch::async, [&] { return host.call(cmd::SystemHello{}); });
  dongle.expect<cmd::SystemHello>();
  dongle.send(rsp::SystemHello{});
  EXPECT_NO_THROW(answered.get());
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(HostOnScriptedDongle, PulledDongleWakesWaitersAndFiresTheHookOnce) {
  std::atomic<int> hook_calls{0};
  std::promise<void> hooked;
  // A promise may be fulfilled only once, so only the first hook call sets it. The counter shows
  // whether more calls came.
  host.set_on_disconnect([&](std::exception_ptr) {
    if (hook_calls++ == 0) hooked.set_value();
  });
  auto c = connect(0);
  ASSERT_TRUE(c);
  // start marks a procedure as running without sending a command, so wait has something to block
  // on.
  c->procedure().start("attclient_attribute_write");
  auto waiting_call = std::async(std::launch::async, [&] { return host.call(cmd::SystemHello{}, 30s); });
  auto waiting_procedure = std::async(std::launch::async, [&] { return c->procedure().wait(30s); });
  dongle.expect<cmd::SystemHello>();
  const auto start = std::chrono::steady_clock::now();
  // Closing the master must wake both 30 s waiters with PortError well within 10 s.
  dongle.pull();
  EXPECT_THROW(waiting_call.get(), bgapi::PortError);
  EXPECT_THROW(waiting_procedure.get(), bgapi::PortError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(hooked.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(host.is_open());
  EXPECT_THROW(host.send(cmd::SystemHello{}), bgapi::PortError);
  // Closing twice after the hook has fired must not fire it again.
  host.close();
  host.close();
  EXPECT_EQ(hook_calls.load(), 1);
}

TEST_F(HostOnScriptedDongle, CloseFromAHandlerOnTheReaderThreadReturns) {
  std::promise<void> closed;
  // close is called from a handler, which runs on the reader thread. If it blocked there, the
  // promise would never be set and the wait below would fail after 5 s.
  host.on<evt::SystemProtocolError>([&](const evt::SystemProtocolError&) {
    host.close();
    closed.set_value();
  });
  dongle.send(evt::SystemProtocolError{1});
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(host.is_open());
  EXPECT_THROW(host.call(cmd::SystemHello{}), bgapi::PortError);
}

// A Host opens its port exclusively. A second Host on the same path throws PortError until the
// first is closed and destroyed, and a path that does not exist throws PortError too.
TEST(Host, SecondOpenOfTheSamePortFailsAndClosingFreesIt) {
  ScriptedDongle dongle;
  auto first = std::make_unique<bgapi::Host>(dongle.path());
  EXPECT_THROW(bgapi::Host second(dongle.path()), bgapi::PortError);
  first->close();
  first.reset();
  EXPECT_NO_THROW(bgapi::Host again(dongle.path()));
  EXPECT_THROW(bgapi::Host missing("/dev/velmora-no-such-dongle"), bgapi::PortError);
}

}  // namespace
