// A payload read asks for no more than its answer can carry: the answer is
// one packet holding the URI it answers, so a long URI (a bucket index of six
// digits and more) leaves room for fewer than 144 bytes. Asked for 144 there,
// a sensor cannot build its answer and the read only ever times out.
#include "firmware_api/sensor/storage.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/link/packet.hpp"

namespace {

namespace qfa = quarnel_firmware_api;

// The bytes of the sensor's answer to a read of `length` bytes.
std::size_t answer_size(std::int64_t idx, std::size_t offset, std::size_t length) {
  const auto uri = fmt::format("/mem/r/{}/{}/{}", idx, offset, length);
  const qfa::Json body{{"d", qfa::base64_encode(qfa::Bytes(length, 0xA5))}};
  return qfa::PacketJsonTransfer::response(uri, 200, body).buffer().size();
}

TEST(PayloadReadLimit, EveryAnswerFitsOnePacketAndNoLargerReadWould) {
  struct Case {
    std::int64_t idx;
    std::size_t offset;
    bool full;  // 144 bytes still fit
  };
  const Case cases[] = {
      {0, 0, true},          {99999, 0, true},       {99999, 144, true},      {100000, 0, true},
      {100000, 144, false},  {123456, 288, false},   {999999, 1008, false},   {4294967295, 0, false},
      {4294967295, 1152, false},
  };
  for (const auto& c : cases) {
    const auto limit = qfa::payload_read_limit("/mem", c.idx, c.offset);
    EXPECT_EQ(limit == qfa::MAX_PAYLOAD_READ, c.full) << c.idx << "/" << c.offset << ": " << limit;
    EXPECT_LE(answer_size(c.idx, c.offset, limit), qfa::MAX_ANSWER_PACKET) << c.idx << "/" << c.offset;
    if (limit < qfa::MAX_PAYLOAD_READ) {
      // Three bytes more (four base64 characters) would not fit: the limit
      // wastes nothing, and the fixed 144 would not have fitted.
      EXPECT_GT(answer_size(c.idx, c.offset, limit + 3), qfa::MAX_ANSWER_PACKET) << c.idx << "/" << c.offset;
      EXPECT_GT(answer_size(c.idx, c.offset, qfa::MAX_PAYLOAD_READ), qfa::MAX_ANSWER_PACKET);
    }
  }
}

}  // namespace
