// The sensor side of the byte stream meeting a full transmit buffer: it
// sends again as soon as the server reports room.
#include <gtest/gtest.h>

#include "firmware_api/ble/byte_stream.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
using Result = qfa::BlePeripheral::NotifyResult;

std::shared_ptr<qfa::BlePeripheral::Characteristic> out_of(qfa::BleByteStreamService& service) {
  for (const auto& c : service.characteristics())
    if (c->uuid() == qfa::BleByteStreamService::OUT_CHAR_UUID) return c;
  throw std::runtime_error("no out characteristic");
}

// A server whose buffer holds `room` notifications; its room wait frees
// `freed_by_wait` places (the radio sending on) before it answers.
struct Server {
  int room = 0;
  int freed_by_wait = 0;
  int waits = 0;
  std::vector<qfa::Bytes> sent;

  void serve(qfa::BlePeripheral::Characteristic& out, bool reports_room) {
    out.on_notify(true, [this](qfa::ByteView v) {
      if (room == 0) return Result::NO_BUFFER;
      --room;
      sent.emplace_back(v.begin(), v.end());
      return Result::OK;
    });
    if (reports_room)
      out.set_room_wait([this](double) {
        ++waits;
        room += freed_by_wait;
        return freed_by_wait > 0;
      });
  }
};

TEST(ByteStreamServiceRoom, AFullBufferIsWaitedOutAndTheChunkGoesWhenRoomIsReported) {
  struct Case {
    const char* name;
    bool reports_room;
    int freed_by_wait;
    std::size_t taken;
    int waits;
  };
  const Case cases[] = {
      {"room reported", true, 1, 20, 1},
      {"wait ends without room", true, 0, 0, 1},
      {"server reports nothing: a pause only", false, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qfa::BleByteStreamService service;
    Server server;
    server.freed_by_wait = c.freed_by_wait;
    server.serve(*out_of(service), c.reports_room);
    const qfa::Bytes data(30, 0x07);
    EXPECT_EQ(service.write(data), c.taken);
    EXPECT_EQ(server.waits, c.waits);
    EXPECT_EQ(server.sent.size(), c.taken > 0 ? 1u : 0u);
  }
}

}  // namespace
