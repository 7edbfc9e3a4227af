/*
 * Checks the simulator's GATT attribute database. It covers how adding a service lays out
 * consecutive handles and how the discovery queries see that layout. It also covers which ATT
 * reads and writes succeed or fail with which result, and how writes to a configuration descriptor
 * reach the subscription callback. The fixture's callbacks keep their state in the fixture, so
 * tests can observe reads, writes and subscriptions.
 */
#include "simulator/gatt_database.hpp"

#include <gtest/gtest.h>

namespace {

namespace sim = velmora::sim;
namespace res = bgapi::result;
using bgapi::Bytes;
using bgapi::uuid16_bytes;

// One service: a readable+writable value, a notify-only value with its
// configuration descriptor and a user description.
struct Database : ::testing::Test {
  sim::GattDatabase db;
  sim::ServiceHandles handles;
  Bytes stored{0x2A};
  // Each on_subscribe call is appended as the pair (notifications, indications).
  std::vector<std::pair<bool, bool>> subscriptions;

  Database() {
    sim::CharacteristicSpec rw;
    rw.uuid = uuid16_bytes(0xFFF1);
    rw.properties = sim::gatt_prop::READ | sim::gatt_prop::WRITE;
    rw.on_read = [this] { return stored; };
    rw.on_write = [this](const Bytes& v) { stored = v; };
    sim::CharacteristicSpec notify;
    notify.uuid = uuid16_bytes(0xFFF2);
    notify.properties = sim::gatt_prop::NOTIFY;
    notify.user_description = "out";
    notify.on_subscribe = [this](bool n, bool i) { subscriptions.emplace_back(n, i); };
    // Handles are given out in order from 1, so the layout checked below follows from this spec
    // alone.
    handles = db.add_service(sim::ServiceSpec{uuid16_bytes(0xFFF0), true, {rw, notify}});
  }
};

TEST_F(Database, LayoutCountsHandlesWithoutGaps) {
  // 1 service, 2 decl, 3 value, 4 decl, 5 value, 6 cccd, 7 description.
  EXPECT_EQ(handles.start, 1);
  EXPECT_EQ(handles.end, 7);
  EXPECT_EQ(handles.value_handles, (std::vector<std::uint16_t>{3, 5}));
  // A zero marks a characteristic without a configuration descriptor; only the notify value gets
  // one, at handle 6.
  EXPECT_EQ(handles.cccd_handles, (std::vector<std::uint16_t>{0, 6}));
  auto groups = db.read_by_group_type(1, 0xFFFF, uuid16_bytes(0x2800));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].end, 7);
  auto decls = db.read_by_type(1, 7, uuid16_bytes(0x2803));
  ASSERT_EQ(decls.size(), 2u);
  // A characteristic declaration's value is its properties byte, then the value handle 5 and the
  // UUID FFF2, both little-endian.
  EXPECT_EQ(decls[1].value, (Bytes{sim::gatt_prop::NOTIFY, 0x05, 0x00, 0xF2, 0xFF}));
  // Index 1 of the range 6 to 7 is handle 7, the user description, whose value reads back as the
  // text "out".
  EXPECT_EQ(db.find_information(6, 7).at(1).type, uuid16_bytes(0x2901));
  EXPECT_EQ(db.read(7).first, (Bytes{'o', 'u', 't'}));
}

struct AttCase {
  const char* name;
  std::uint16_t handle;
  Bytes value;
  bool with_response;
  std::uint16_t write_result;
};

class AttWrites : public Database, public ::testing::WithParamInterface<AttCase> {};

TEST_P(AttWrites, AnswerWithTheAttResult) {
  const auto& c = GetParam();
  EXPECT_EQ(db.write(c.handle, c.value, c.with_response), c.write_result);
}

// Handle 3 has only WRITE, so a write without response is refused. A configuration descriptor
// takes exactly two bytes, and handle 0 and handles past 7 are invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttWrites,
    ::testing::Values(AttCase{"Value", 3, {1}, true, res::SUCCESS},
                      AttCase{"CommandNeedsWriteWithoutResponse", 3, {1}, false, res::ATT_WRITE_NOT_PERMITTED},
                      AttCase{"NotifyOnlyValue", 5, {1}, true, res::ATT_WRITE_NOT_PERMITTED},
                      AttCase{"Declaration", 2, {1}, true, res::ATT_WRITE_NOT_PERMITTED},
                      AttCase{"ConfigurationOfWrongLength", 6, {1}, true, res::ATT_WRITE_NOT_PERMITTED},
                      AttCase{"NoSuchHandle", 8, {1}, true, res::ATT_INVALID_HANDLE},
                      AttCase{"HandleZero", 0, {1}, true, res::ATT_INVALID_HANDLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Database, ReadsAndSubscriptionsReachTheApplication) {
  EXPECT_EQ(db.read(3), (std::pair<Bytes, std::uint16_t>{{0x2A}, 0}));
  EXPECT_EQ(db.read(5).second, res::ATT_READ_NOT_PERMITTED);
  EXPECT_EQ(db.read(9).second, res::ATT_INVALID_HANDLE);
  EXPECT_EQ(db.write(3, {7, 8}, true), 0);
  EXPECT_EQ(stored, (Bytes{7, 8}));

  EXPECT_FALSE(db.notifications_enabled(5));
  // 0x0003 sets both the notification bit and the indication bit of the configuration value, so
  // both report enabled.
  EXPECT_EQ(db.write(6, {0x03, 0x00}, true), 0);
  EXPECT_TRUE(db.notifications_enabled(5));
  EXPECT_TRUE(db.indications_enabled(5));
  EXPECT_EQ(db.read(6).first, (Bytes{0x03, 0x00}));
  // Resetting clears both flags and tells the application once, with (false, false).
  db.reset_subscriptions();
  EXPECT_FALSE(db.notifications_enabled(5));
  EXPECT_EQ(subscriptions, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

}  // namespace
