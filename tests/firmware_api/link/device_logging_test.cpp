/*
 * A PacketLogFilter wraps the host end of a loopback link. Packets the device end pushes come out
 * of the filter's event sequence, except log packets, which are parsed and written to the host
 * logs under "device:log" and "quarnel.device.log" instead of being forwarded. The tests cover
 * pass-through order, error events, mapping device levels to host levels, the default threshold,
 * packets that fail to parse, and how the sequence ends.
 */
#include "firmware_api/link/device_logging.hpp"

#include <gtest/gtest.h>

#include "firmware_api/core/log.hpp"
#include "firmware_api/link/packet.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace qfa = quarnel_firmware_api;
using qfa::Bytes;
using velmora::test::LogRecorder;
using velmora::test::LoopbackTransmission;

namespace {

// The size field is 14 + message length, which equals the whole packet: 13 bytes of header fields
// plus the message and its terminating zero. A time of 5 with a fraction of 128 is printed as
// 5.500 s.
Bytes log_packet(std::uint8_t level, std::string_view message) {
  Bytes out;
  qfa::append_u16le(out, static_cast<std::uint16_t>(14 + message.size()));
  out.push_back(qfa::PacketLog::PACKET_TYPE);
  out.push_back(level);
  qfa::append_u32le(out, 0);
  qfa::append_u32le(out, 5);
  out.push_back(128);
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  return out;
}

struct FilterFixture : ::testing::Test {
  // The filter is started before its event source is taken, and it is closed in the destructor so
  // each test ends with the link shut.
  FilterFixture() {
    auto [a, b] = LoopbackTransmission::create();
    host = a;
    device = b;
    filter = std::make_unique<qfa::PacketLogFilter>(host);
    filter->start();
    sequence = filter->event_source();
  }
  ~FilterFixture() override { filter->close(); }

  // Sends from the device side: arrives as "incoming" at the filter.
  void send(Bytes packet) { device->push(std::move(packet)); }

  std::shared_ptr<LoopbackTransmission> host, device;
  std::unique_ptr<qfa::PacketLogFilter> filter;
  qfa::EventSequence sequence;
};

}  // namespace

TEST_F(FilterFixture, LogPacketsAreLoggedOthersPassInOrder) {
  LogRecorder capture;
  // A non-log packet that the filter must forward unchanged.
  const auto transfer = qfa::PacketJsonTransfer::get("/x").buffer();
  send(log_packet(qfa::PacketLog::LOG_FATAL, "boom"));
  send(transfer);
  // inject places events directly on the host side. Error events pass through with their meta
  // text, in order.
  host->inject(qfa::Event{Bytes{1, 2, 3}, std::string(qfa::Transmission::META_ERROR_NACK)});
  // An error event that carries log-packet bytes is not a log line.
  host->inject(qfa::Event{log_packet(qfa::PacketLog::LOG_ERROR, "mine"), std::string("error:close")});

  // The first event out is the transfer packet: the log packet sent before it was consumed, not
  // forwarded.
  auto first = sequence.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, transfer);
  EXPECT_EQ(first->meta, "incoming");
  EXPECT_EQ(sequence.next()->meta, "error:nack");
  EXPECT_EQ(sequence.next()->meta, "error:close");
  EXPECT_TRUE(capture.contains("device:LOG[fatal] 01/01/70 00:00:05.500: boom", spdlog::level::critical,
                               "device:log"));
  EXPECT_TRUE(capture.contains("device:LOG[fatal]", spdlog::level::critical, "quarnel.device.log"));
  // Even though the bytes form a valid log packet, an event with error meta is passed on and never
  // written as a log line.
  EXPECT_FALSE(capture.contains("mine"));
}

TEST_F(FilterFixture, LevelsMapToHostLevelsAndDefaultThresholdIsError) {
  // Both device loggers start at the error threshold, so device warnings are dropped by default.
  EXPECT_EQ(qfa::log::own_level("device:log"), spdlog::level::err);
  EXPECT_EQ(qfa::log::own_level("quarnel.device.log"), spdlog::level::err);
  LogRecorder capture;
  send(log_packet(qfa::PacketLog::LOG_WARNING, "hidden by default"));
  const auto marker = qfa::PacketJsonTransfer::get("/marker").buffer();
  send(marker);
  // Waiting for the marker ensures the warning was handled while the threshold was still err,
  // before the level is lowered below.
  ASSERT_EQ(sequence.next()->data, marker);

  qfa::log::set_level("device:log", spdlog::level::debug);
  struct Case {
    std::uint8_t code;
    spdlog::level::level_enum level;
  } cases[] = {
      {qfa::PacketLog::LOG_ERROR, spdlog::level::err},   {qfa::PacketLog::LOG_WARNING, spdlog::level::warn},
      {qfa::PacketLog::LOG_MESSAGE, spdlog::level::info}, {qfa::PacketLog::LOG_VERBOSE, spdlog::level::info},
      {qfa::PacketLog::LOG_DEBUG, spdlog::level::debug},  {qfa::PacketLog::LOG_TIME, spdlog::level::debug},
  };
  // Sent at debug threshold so that every level can be observed. The cases map verbose to info and
  // time to debug.
  for (const auto& c : cases) send(log_packet(c.code, "level " + std::to_string(c.code)));
  // A packet that passes the probe but not the parser is dropped; later
  // packets still pass.
  Bytes bad = log_packet(99, "x");
  // Level 99 passes the probe but the parser rejects it. The parse error is logged on
  // "quarnel.async" rather than on the device loggers.
  send(bad);
  send(marker);
  // The second marker guarantees that all earlier packets were handled before the level is reset.
  ASSERT_EQ(sequence.next()->data, marker);
  // Restores the default threshold so that later tests, which share the loggers, see err again.
  qfa::log::set_level("device:log", spdlog::level::err);

  EXPECT_FALSE(capture.contains("hidden by default"));
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    EXPECT_TRUE(capture.contains("level " + std::to_string(c.code), c.level, "device:log"));
  }
  EXPECT_FALSE(capture.contains("level 18", std::nullopt, "quarnel.device.log"));
  EXPECT_TRUE(capture.contains("level is not valid value! (99)", spdlog::level::err, "quarnel.async"));
}

TEST_F(FilterFixture, SequenceEndsWhenTheInnerTransmissionEnds) {
  // Closing the device end ends the filter's sequence, and next() then returns empty.
  device->close();
  EXPECT_FALSE(sequence.next());
  // Pushing goes to the inner transmission unchanged: after the end it comes
  // back as an error there, not through the ended filter.
  EXPECT_NO_THROW(filter->push(Bytes{1}));
}
