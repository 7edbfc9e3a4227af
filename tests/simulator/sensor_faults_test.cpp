// The overload refusals on the sensor's byte stream, fed with the host's
// bytes in different chunkings: which frames are refused, what is answered,
// and that everything else reaches the transmission untouched.
#include "simulator/sensor_faults.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "firmware_api/link/crc.hpp"
#include "firmware_api/link/memory_stream.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using S = qfa::TransmissionSettings;

qfa::Bytes operator+(qfa::Bytes a, const qfa::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

qfa::Bytes ack(std::uint8_t kind, std::uint8_t seq) {
  const auto frame = qfa::encode_ack_frame(kind, seq);
  return qfa::Bytes(frame.begin(), frame.end());
}

TEST(OverloadStream, RefusesOnlyAcknowledgedDataFramesAndPassesEverythingElseUntouched) {
  // A payload that holds a well-formed frame header: it must never be taken for one.
  const auto nested = qfa::encode_data_frame(9, qfa::Bytes{1, 2, 3});
  const qfa::Bytes sync(6, S::TMS_SYNC_RQ_VALUE);
  const auto ack_for_head = ack(S::TMS_ACK, S::TMS_HEAD_DATA);  // its sequence number looks like a head
  const auto refusable = qfa::encode_data_frame(3, nested);
  const auto not_acknowledged = qfa::encode_data_frame(4, nested, S::TMS_HEAD_DATA_NOACK);
  qfa::Bytes stray{S::TMS_HEAD_DATA, 0x07, 0x01};
  stray.push_back(static_cast<std::uint8_t>(qfa::crc7_check(stray) ^ 0x01));
  ASSERT_NE(stray[3], S::TMS_HEAD_DATA);
  ASSERT_NE(stray[3], S::TMS_HEAD_ACK);
  const auto last = qfa::encode_data_frame(5, qfa::Bytes{7});
  // Trailing sync bytes: their arrival shows every earlier frame was decided.
  const auto input = sync + ack_for_head + refusable + not_acknowledged + stray + last + sync;

  struct Case {
    double probability;
    qfa::Bytes passed;
    qfa::Bytes answered;
  };
  const std::vector<Case> cases{
      {1.0, sync + ack_for_head + not_acknowledged + stray + sync, ack(S::TMS_NACK_OL, 3) + ack(S::TMS_NACK_OL, 5)},
      {0.0, input, {}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << "probability " << c.probability << ", pieces of " << piece);
      auto pair = qfa::MemoryStreamPair::create();
      sim::SensorFaults faults;
      faults.overload_probability = c.probability;
      sim::OverloadStream stream(pair.b, std::make_shared<sim::FaultSwitch>(faults));
      stream.start();
      qfa::BlockingQueue<qfa::Bytes> received;
      std::thread pump([&, events = stream.event_source()]() mutable {
        while (auto event = events.next()) received.push(event->data);
      });

      for (std::size_t ofs = 0; ofs < input.size(); ofs += piece)
        pair.a->write(qfa::ByteView(input).subspan(ofs, std::min(piece, input.size() - ofs)));
      qfa::Bytes passed;
      while (passed.size() < c.passed.size()) {
        auto chunk = received.pop_for(5s);
        if (!chunk) break;
        passed = passed + *chunk;
      }
      EXPECT_EQ(passed, c.passed);
      qfa::Bytes answered;
      while (auto chunk = pair.a->receive_for(0ms)) answered = answered + *chunk;
      EXPECT_EQ(answered, c.answered);
      EXPECT_EQ(stream.refused(), c.answered.size() / 4);

      stream.close();
      pump.join();
    }
  }
}

}  // namespace
