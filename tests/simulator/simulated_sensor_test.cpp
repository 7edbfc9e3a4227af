// The simulated sensor on the air, reached through the program's own stack:
// BLED112 central on an emulated dongle, BLE byte stream, transmission, REST
// client. The model's behaviour has tests of its own; these pin the wiring:
// identity and advertising, one session per central, the transport faults.
#include "simulator/simulated_sensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/firmware_image.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/rest_fixtures.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using sim::DeviceStatus;
using sim::Json;
using velmora::test::eventually;

// Service UUID that both current and legacy firmware advertise.
const std::string NIMBA_SERVICE = "00002100-5B1E-4347-B07C-97B514DAE121";

// One link model shared by every sensor in the room, with time_scale set to 0.25.
sim::LinkModel quick_link() {
  sim::LinkModel link;
  link.time_scale = 0.25;
  return link;
}

// Storage init takes no time, so a sensor that starts logging records from the first clock step.
// Each test passes its own seed.
sim::SensorConfig sensor_config(std::uint64_t seed, DeviceStatus status = DeviceStatus::READY,
                                sim::FirmwareProfile profile = sim::FirmwareProfile::Current) {
  sim::SensorConfig config;
  config.seed = seed;
  config.profile = profile;
  config.initial_status = status;
  sim::StorageConfig storage;
  storage.init_duration_us = 0;
  config.storage = storage;
  return config;
}

// What one scan saw of a device.
struct Sighting {
  // Advertised name, if the scan saw one.
  std::optional<std::string> name;
  std::set<std::string> services;
  // Payload of the 0xFF (manufacturer specific) element; bytes 0 and 1 hold the company id, low
  // byte first.
  qfa::Bytes manufacturer;  // company id first

  // The low nibble of byte 3 holds the device status. With fewer than 4 bytes, as with legacy
  // firmware, there is no state.
  std::optional<int> state() const {
    if (manufacturer.size() < 4) return std::nullopt;
    return manufacturer[3] & 0x0F;
  }
  // Bit 0x20 of byte 3 shows a central is connected. It reads as false when there is no
  // manufacturer data.
  bool occupied() const { return manufacturer.size() >= 4 && (manufacturer[3] & 0x20) != 0; }
};

// A room with two dongles: the program connects through dongle 0, while
// dongle 1 scans (a connected sensor still advertises to others).
struct SensorRoom : ::testing::Test {
  // A manual clock shared by all sensors; it moves only when a test advances it.
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world{quick_link()};
  std::vector<std::unique_ptr<sim::SimulatedSensor>> sensors;
  std::shared_ptr<qfa::BleBlueGigaClient> central;
  std::shared_ptr<qfa::BleBlueGigaClient> scanner;

  // Port 0 belongs to the central and port 1 to the scanner. Only the scanner is started here.
  void SetUp() override {
    world.add_dongle();
    world.add_dongle();
    central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
    scanner = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(1));
    scanner->start();
  }
  // Both clients are closed before the sensors are destroyed.
  void TearDown() override {
    central->close();
    scanner->close();
    sensors.clear();
  }

  // Sensors are held by unique_ptr, so the returned reference stays valid as more are added, until
  // TearDown clears the vector.
  sim::SimulatedSensor& add(const sim::SensorConfig& config) {
    sensors.push_back(
        std::make_unique<sim::SimulatedSensor>(world, config, clock, velmora::test::quick_transmission()));
    return *sensors.back();
  }

  // A 10 s request time-out is used unless the test sets one. The client connects through the
  // central dongle by the sensor's address.
  std::unique_ptr<qfa::JsonRestClient> channel(const sim::SimulatedSensor& sensor, qfa::RestClientSettings options = {}) {
    if (!options.request_timeout_s) options.request_timeout_s = 10.0;
    return qfa::ble_device(central, false, sensor.model()->address_text(), 2.0, 1, velmora::test::quick_transmission(),
                           options);
  }

  std::optional<Sighting> scan(const sim::SimulatedSensor& sensor) {
    // Filters the scan to this sensor's address and scans for 0.3 s.
    const auto found = scanner->scan_devices(std::nullopt, sensor.model()->address_text(), 0.3);
    if (found.devices.empty()) return std::nullopt;
    auto device = std::dynamic_pointer_cast<qfa::BleBlueGigaDevice>(*found.devices.begin());
    if (!device || !device->ad_data().payload) return std::nullopt;
    Sighting seen{device->name(), device->ad_services(), {}};
    // If several 0xFF elements appear, the last one wins.
    for (const auto& element : bgapi::parse_ad_elements(device->ad_data().payload->data))
      if (element.type == 0xFF) seen.manufacturer = element.data;
    return seen;
  }

  // Scans until `holds` is true of a sighting.
  bool seen_until(const sim::SimulatedSensor& sensor, const std::function<bool(const Sighting&)>& holds) {
    // Retries the scan for up to 10 s, because an advertising change shows up only in a later
    // advertisement.
    return eventually(
        [&] {
          auto seen = scan(sensor);
          return seen && holds(*seen);
        },
        10s);
  }
};

qfa::JsonRestClient& json(qfa::JsonRestClient& client) { return client; }

TEST_F(SensorRoom, ScanShowsIdentityAndAdvertisingFollowsStateAndConnection) {
  auto& sensor = add(sensor_config(11));
  const auto first = scan(sensor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, sensor.model()->name());
  EXPECT_TRUE(first->name->starts_with("NIMBA "));
  EXPECT_TRUE(first->services.contains(NIMBA_SERVICE));
  ASSERT_EQ(first->manufacturer.size(), 6u);
  // Company id read little-endian from bytes 0 and 1.
  EXPECT_EQ(first->manufacturer[0] | first->manufacturer[1] << 8, 3062);
  EXPECT_EQ(first->state(), static_cast<int>(DeviceStatus::READY));
  EXPECT_FALSE(first->occupied());

  auto client = channel(sensor);
  {
    auto scope = client->scoped();
    // While connected, the sensor keeps advertising, now flagged as occupied.
    EXPECT_TRUE(seen_until(sensor, [](const Sighting& s) { return s.occupied(); }));
    json(*client).update("/info/settings", {{"s", static_cast<int>(DeviceStatus::LOGGING)}})->response();
    EXPECT_TRUE(seen_until(sensor, [](const Sighting& s) {
      return s.state() == static_cast<int>(DeviceStatus::LOGGING) && s.occupied();
    }));
  }
  // Leaving the scope disconnects the client, and the occupied flag clears.
  EXPECT_TRUE(seen_until(sensor, [](const Sighting& s) { return !s.occupied(); }));

  // Legacy firmware has no manufacturer data; its name carries the state.
  auto& legacy = add(sensor_config(12, DeviceStatus::READY, sim::FirmwareProfile::Legacy));
  EXPECT_TRUE(seen_until(legacy, [](const Sighting& s) { return s.name && s.name->ends_with(" [r]"); }));
  // Changes state through the model directly, without a BLE session; the name suffix changes with
  // it.
  ASSERT_EQ(legacy.model()->handle(sim::Method::PUT, "/info/settings", {{"s", 2}}).status, 200);
  EXPECT_TRUE(seen_until(legacy, [](const Sighting& s) {
    return s.name && s.name->ends_with(" [m]") && s.manufacturer.empty() && s.services.contains(NIMBA_SERVICE);
  }));
}

TEST_F(SensorRoom, RequestsOverBleAnswerWithTheSensorsStatusCodes) {
  auto& sensor = add(sensor_config(21, DeviceStatus::LOGGING));
  auto& without_hr = add(sensor_config(22, DeviceStatus::READY, sim::FirmwareProfile::NoHr));
  {
    auto client = channel(sensor);
    auto scope = client->scoped();
    auto& c = json(*client);
    EXPECT_EQ(c.read("/version")->response()["device_id"], sensor.model()->device_id());
    EXPECT_EQ(c.read("/info/settings")->response()["s"], static_cast<int>(DeviceStatus::LOGGING));
    EXPECT_EQ(c.update("/info/settings", {{"s", 1}})->wait(false).status_code(), 400)
        << "logging leaves only through download ready";
    EXPECT_EQ(sensor.model()->status(), DeviceStatus::LOGGING);
    // HR scanning is there on this profile; the NoHr profile answers 404 for the same URI while
    // other URIs still answer.
    EXPECT_EQ(c.read("/hr/ant/scan")->wait(false).status_code(), 200);
  }
  auto client = channel(without_hr);
  auto scope = client->scoped();
  EXPECT_EQ(json(*client).read("/hr/ant/scan")->wait(false).status_code(), 404);
  EXPECT_EQ(json(*client).read("/version")->wait(false).status_code(), 200);
}

TEST_F(SensorRoom, StorageChainWalkVisitsEveryBucketNewestFirstAndPayloadsMatchTheWearer) {
  auto& sensor = add(sensor_config(31, DeviceStatus::LOGGING));
  // 30 s of logging leaves several native buckets to walk.
  clock->advance(30s);

  auto client = channel(sensor);
  auto scope = client->scoped();
  auto& c = json(*client);
  c.update("/info/settings", {{"s", static_cast<int>(DeviceStatus::DOWNLOAD_READY)}})->response();
  std::vector<std::uint32_t> expected;
  sensor.model()->with_storage(
      [&](sim::SignalStorageModel& s) { expected = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE); });
  ASSERT_GE(expected.size(), 3u);

  // The walk as the storage client does it: a list from the newest bucket,
  // the infos of the listed indices, the next list from the oldest seen.
  std::vector<std::uint32_t> visited;
  std::vector<int> indices;
  std::uint32_t seq = c.read("/mem/endpoint/0")->response()["last_seq"];
  while (seq != 0) {
    // Limit 4 gives up to 5 slots per pass. All their infos are requested before any answer is
    // awaited, so the requests share the link.
    const auto list = c.create("/mem/list", {{"seq", seq}, {"limit", 4}})->response();
    std::vector<int> batch{list["idx"].get<int>()};
    for (const auto& i : list["prev"]) batch.push_back(i.get<int>());
    std::vector<std::shared_ptr<qfa::JsonRequest>> infos;
    for (int idx : batch) infos.push_back(c.read("/mem/r/" + std::to_string(idx) + "/c"));
    std::uint32_t prev = 0;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto info = infos[k]->response();
      visited.push_back(info["seq"]);
      indices.push_back(batch[k]);
      prev = info["prev"];
    }
    // The next pass starts from the prev of the last bucket in the batch, and a prev of 0 ends the
    // walk.
    seq = prev;
    // Stops the test if the walk goes on past the number of buckets the model holds.
    ASSERT_LE(visited.size(), expected.size()) << "the walk does not end";
  }
  EXPECT_EQ(visited, expected);

  // The newest bucket and the oldest one, read back in pieces of at most 144 bytes.
  for (std::size_t k : {std::size_t{0}, indices.size() - 1}) {
    SCOPED_TRACE(k);
    const auto idx = std::to_string(indices[k]);
    const std::size_t psz = c.read("/mem/r/" + idx + "/c")->response()["psz"];
    std::vector<std::shared_ptr<qfa::JsonRequest>> pieces;
    // All pieces are requested first and gathered afterwards in offset order, so the payload is
    // rebuilt in the right order.
    for (std::size_t ofs = 0; ofs < psz; ofs += 144)
      pieces.push_back(c.read("/mem/r/" + idx + "/" + std::to_string(ofs) + "/" +
                              std::to_string(std::min<std::size_t>(144, psz - ofs))));
    qfa::Bytes payload;
    for (auto& p : pieces) {
      auto bytes = qfa::base64_decode(p->response()["d"].get<std::string>());
      payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(payload.size(), psz);
    auto parsed = velmora::testing::read_timeseries(payload);
    ASSERT_TRUE(parsed);
    ASSERT_GT(parsed->rows, 0);
    for (int i = 0; i < parsed->rows; ++i) {
      std::vector<std::int64_t> row(parsed->values.begin() + i * parsed->channels,
                                    parsed->values.begin() + (i + 1) * parsed->channels);
      // Rows are checked against the wearer's physiology at each row's timestamp, encoded with
      // format 1.
      ASSERT_EQ(row, sim::native_row(sensor.model()->physiology().at(parsed->index[i]), 1)) << "row " << i;
    }
  }
}

TEST_F(SensorRoom, FirmwareWrittenInChunksAndFlashedChangesTheVersion) {
  auto& sensor = add(sensor_config(41));
  auto client = channel(sensor);
  auto scope = client->scoped();
  auto& c = json(*client);
  const auto image = sim::make_image({c.read("/fw")->response()["model"], "3.1.4", "", 3000});
  // The erase completes only once the shared clock passes 2 s.
  c.update("/fw/control", {{"state", "erasing"}})->response();
  clock->advance(2s);
  EXPECT_EQ(c.read("/fw/control")->response()["state"], "ready");
  const std::size_t chunk = c.read("/fw/control")->response()["max_chunk_size"];
  ASSERT_LE(chunk, 144u);
  std::deque<std::shared_ptr<qfa::JsonRequest>> outstanding;
  for (std::size_t ofs = 0; ofs < image.size(); ofs += chunk) {
    // At most six writes are in flight. The oldest is awaited before a seventh is sent.
    if (outstanding.size() == 6) {
      outstanding.front()->response();
      outstanding.pop_front();
    }
    const auto len = std::min(chunk, image.size() - ofs);
    outstanding.push_back(c.update("/fw/" + std::to_string(ofs) + "/" + std::to_string(len),
                                   {{"d", qfa::base64_encode(qfa::ByteView(image).subspan(ofs, len))}}));
  }
  for (auto& w : outstanding) w->response();
  // Flashing makes the written image current, so the version reported over REST and by the model
  // becomes "3.1.4".
  c.update("/fw/control", {{"state", "flash"}})->response();
  EXPECT_EQ(c.read("/version")->response()["version"], "3.1.4");
  EXPECT_EQ(sensor.model()->firmware_version(), "3.1.4");
}

TEST_F(SensorRoom, HeartRateScanFindsTheMonitorsAfterSomePolls) {
  auto config = sensor_config(51);
  // The scan reports status 3 until the third poll, which finds the monitors.
  config.hr_scan_polls = 3;
  auto& sensor = add(config);
  auto client = channel(sensor);
  auto scope = client->scoped();
  auto& c = json(*client);
  c.create("/hr/ant/scan", Json::object())->response();
  int polls = 0;
  Json poll;
  do {
    poll = c.read("/hr/ant/scan")->response();
    ++polls;
  } while (poll["status"] == 3 && polls < 20);
  EXPECT_EQ(polls, 3);
  ASSERT_EQ(poll["num"], 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(c.read("/hr/ant/scan/" + std::to_string(i))->response().contains("dev_number"));
}

TEST_F(SensorRoom, CentralReconnectingManyTimesGetsAFreshSessionEachTime) {
  auto& sensor = add(sensor_config(61));
  // Each round connects, checks identity and disconnects when the scope ends.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto client = channel(sensor);
    auto scope = client->scoped();
    ASSERT_EQ(json(*client).read("/version")->response()["device_id"], sensor.model()->device_id());
  }
  // After the last disconnect the sensor frees its byte stream.
  EXPECT_TRUE(eventually([&] { return !sensor.model()->bytestream_occupied(); }));
}

// ---- faults -----------------------------------------------------------------

TEST_F(SensorRoom, SilentUriTimesOutWhileOtherUrisStillAnswer) {
  auto& sensor = add(sensor_config(71));
  sim::SensorFaults faults;
  faults.silent_uris = {"/battery"};
  sensor.set_faults(faults);
  qfa::RestClientSettings options;
  // The short time-out turns the silent request into a 504 quickly.
  options.request_timeout_s = 0.5;
  auto client = channel(sensor, options);
  auto scope = client->scoped();
  auto silent = json(*client).read("/battery");
  auto other = json(*client).read("/version");
  EXPECT_EQ(other->wait(false).status_code(), 200);
  EXPECT_EQ(silent->wait(false).status_code(), 504);

  // Clearing the faults takes effect on the running session without reconnecting.
  sensor.set_faults({});
  EXPECT_EQ(json(*client).read("/battery")->wait(false).status_code(), 200) << "faults apply while running";
}

TEST_F(SensorRoom, SlowAnswersArriveAfterTheDelayInTheirOrder) {
  auto& sensor = add(sensor_config(72));
  auto client = channel(sensor);
  auto scope = client->scoped();
  auto& c = json(*client);
  c.read("/version")->response();  // the link is up before the clock starts

  sim::SensorFaults faults;
  faults.answer_delay = 300ms;
  sensor.set_faults(faults);
  const auto sent = std::chrono::steady_clock::now();
  auto first = c.read("/version");
  auto second = c.read("/info/settings");
  // Only the second request is awaited; answers keep their order, so the first must be done
  // already.
  second->wait();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_TRUE(first->done()) << "the later answer overtook the earlier one";
  EXPECT_EQ(first->response()["device_id"], sensor.model()->device_id());
}

TEST_F(SensorRoom, OverloadedFramesAreRetransmittedAndEveryRequestAnswers) {
  auto& sensor = add(sensor_config(73));
  sim::SensorFaults faults;
  faults.overload_probability = 0.3;
  // A fixed seed fixes which frames get overloaded.
  faults.seed = 5;
  sensor.set_faults(faults);
  velmora::test::LogRecorder log;
  {
    auto client = channel(sensor);
    auto scope = client->scoped();
    std::vector<std::shared_ptr<qfa::JsonRequest>> requests;
    // Every request must still succeed because overloaded frames are sent again.
    for (int i = 0; i < 12; ++i) requests.push_back(json(*client).read(i % 2 ? "/version" : "/info/settings"));
    for (auto& r : requests) EXPECT_EQ(r->wait(false).status_code(), 200) << r->str();
  }
  EXPECT_TRUE(log.contains("overloaded the device", spdlog::level::info));
}

TEST_F(SensorRoom, LinkLossEndsTheSessionAndAReconnectWorks) {
  struct Case {
    const char* what;
    std::optional<sim::Seconds> after;
    std::optional<std::size_t> after_bytes;
    bool keep_for_reconnect;  // each connection counts its bytes anew
  };
  // The link is cut either after 700 bytes or after 2 s.
  const std::vector<Case> cases{{"after bytes", std::nullopt, 700, true}, {"after time", 2s, std::nullopt, false}};
  auto& sensor = add(sensor_config(74));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SensorFaults faults;
    faults.link_loss_after = c.after;
    faults.link_loss_after_bytes = c.after_bytes;
    sensor.set_faults(faults);
    {
      auto client = channel(sensor);
      auto scope = client->scoped();
      int status = 200;
      // Sends requests until one fails, at most 500; the failure must be a 502.
      for (int i = 0; i < 500 && status == 200; ++i)
        status = json(*client).read("/info/settings")->wait(false).status_code();
      EXPECT_EQ(status, 502) << "the link never went";
    }
    // Waits until the device is disconnected and the byte stream is free before reconnecting.
    EXPECT_TRUE(eventually([&] { return !sensor.device()->connected() && !sensor.model()->bytestream_occupied(); }));

    // The time fault is cleared before the reconnect; the byte fault stays, and a single request
    // must still get through.
    if (!c.keep_for_reconnect) sensor.set_faults({});
    auto client = channel(sensor);
    auto scope = client->scoped();
    EXPECT_EQ(json(*client).read("/version")->wait(false).status_code(), 200);
  }
}

TEST(SensorFaults, JsonRoundTripAndBadFields) {
  sim::SensorFaults faults;
  faults.answer_delay = 250ms;
  faults.silent_uris = {"/battery", "/version"};
  faults.overload_probability = 0.25;
  faults.link_loss_after = 1.5s;
  faults.link_loss_after_bytes = 4096;
  faults.seed = 9;
  // Set fields and defaults both survive the round trip unchanged.
  EXPECT_EQ(sim::sensor_faults_from_json(sim::to_json(faults)), faults);
  EXPECT_EQ(sim::sensor_faults_from_json(sim::to_json(sim::SensorFaults{})), sim::SensorFaults{});
  EXPECT_EQ(sim::sensor_faults_from_json(Json::object()), sim::SensorFaults{}) << "missing fields keep defaults";
  // A partial object changes only the fields it names.
  EXPECT_EQ(sim::sensor_faults_from_json({{"seed", 3}}).seed, 3u);

  // Refused inputs: negative or huge durations, wrong types, a probability above 1, a negative
  // byte count, a seed too large for 32 bits, an unknown key, and a top level that is not an
  // object.
  for (const char* bad :
       {R"({"answer_delay_s": -1})", R"({"link_loss_after_s": 1e300})", R"({"answer_delay_s": "slow"})",
        R"({"silent_uris": "/x"})", R"({"silent_uris": [1]})", R"({"overload_probability": 1.5})",
        R"({"link_loss_after_bytes": -3})", R"({"seed": 4294967296})", R"({"sede": 1})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::sensor_faults_from_json(Json::parse(bad)), qfa::ValueError);
  }
}

}  // namespace
