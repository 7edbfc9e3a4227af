// The device side of the firmware update against a simulated sensor on a
// framed in-memory link (its firmware area erases, takes chunks and flashes
// what the mock server builds), with spies on the firmware resources, and a
// slow device of the test's own for the pipelining bound.
#include "firmware_api/sensor/firmware_update.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_api/rest/rest_server.hpp"
#include "simulator/firmware_image.hpp"
#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/channels.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/rest_fixtures.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using namespace std::chrono_literals;

namespace {

// With 144-byte chunks an image is written as offset/length pairs, for example 0/144, 144/144,
// 288/72 for 360 bytes.
constexpr std::size_t kChunk = 144;  // the simulated sensor's "max_chunk_size"

// Records every request to the firmware resources ("PUT /fw/0/144", "PUT
// /fw/control flash", ...) and passes it on to the sensor, unless `answer`
// answers it first.
struct FirmwareSpy {
  // Every field is held through a shared_ptr so that the copies captured by each `handler()` share
  // one log, lock, model slot and answer hook. The model slot is filled by `start` only after the
  // SensorLink exists.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::shared_ptr<sim::SensorModel>> model = std::make_shared<std::shared_ptr<sim::SensorModel>>();
  std::shared_ptr<std::function<std::optional<int>(const std::string& uri)>> answer =
      std::make_shared<std::function<std::optional<int>(const std::string&)>>();

  qfa::Handler handler() {
    // Each entry is "METHOD uri", and a PUT to /fw/control also gets the requested state. If the
    // answer hook returns a status, that status is sent and the sensor never sees the call.
    return [*this](qfa::RestCall& call) -> qfa::RouteResult {
      std::string line = std::string(qfa::to_string(call.method())) + " " + call.uri();
      if (call.method() == qfa::RequestMethod::PUT && call.uri() == "/fw/control")
        line += " " + call.json().value("state", std::string("?"));
      {
        std::lock_guard lock(*mutex);
        seen->push_back(line);
      }
      if (*answer) {
        if (auto status = (*answer)(call.uri())) return qfa::RouteResult(*status);
      }
      return SensorLink::pass_on(**model, call);
    };
  }
  // Keeps only the lines that begin with "PUT" (`rfind` at position 0 is a prefix test), which
  // leaves out the GET polls made while the erase runs.
  std::vector<std::string> writes() const {
    std::lock_guard lock(*mutex);
    std::vector<std::string> out;
    for (const auto& line : *seen)
      if (line.rfind("PUT", 0) == 0) out.push_back(line);
    return out;
  }
};

class FirmwareUpdateTest : public ::testing::Test {
 protected:
  // Builds the sensor at firmware version 0.4.2 and routes both firmware resources through the
  // spy. It must run before `image()`, which reads the device id from the link.
  void start(sim::FirmwareProfile profile = sim::FirmwareProfile::Current, std::int64_t erase_us = 200'000) {
    sim::SensorConfig config;
    config.seed = 5;
    config.profile = profile;
    config.firmware_version = "0.4.2";
    config.fw_erase_duration_us = erase_us;
    link = std::make_unique<SensorLink>(config, SensorLink::Overrides{{"/fw/control", spy.handler()},
                                                                      {"/fw/#ofs/#len", spy.handler()}});
    *spy.model = link->model_ptr();
  }
  // An image the sensor accepts, `payload` bytes behind the header.
  qfa::Bytes image(std::size_t payload, const std::string& version = "0.4.9") {
    // The header names the product "nimba", the target version and this sensor's device id, so the
    // sensor accepts the image.
    return sim::make_image({"nimba", version, link->model().device_id(), payload});
  }
  // Polls the erase state every 20 ms and gives up after 10 s.
  static qfa::FirmwareUploadOptions quick() { return {.erase_poll_interval_s = 0.02, .erase_timeout_s = 10.0}; }

  FirmwareSpy spy;
  std::unique_ptr<SensorLink> link;
};

TEST_F(FirmwareUpdateTest, TwoAndAHalfChunksAreThreeWritesThenFlash) {
  start();
  // 2.5 chunks make 360 bytes, which are sent as writes of 144, 144 and 72 bytes. After a complete
  // run, `position()` is 288, the offset of that last 72-byte chunk.
  const auto bytes = image(2 * kChunk + kChunk / 2 - sim::HEADER_SIZE);
  ASSERT_EQ(bytes.size(), 2 * kChunk + kChunk / 2);
  std::vector<double> progress;
  qfa::FirmwareUpload upload(bytes, [&](double p) { progress.push_back(p); }, "/fw", quick());
  upload.run(link->client());
  EXPECT_EQ(spy.writes(), (std::vector<std::string>{"PUT /fw/control erasing", "PUT /fw/0/144", "PUT /fw/144/144",
                                                    "PUT /fw/288/72", "PUT /fw/control flash"}));
  EXPECT_EQ(link->model().firmware_version(), "0.4.9");
  // The erase is reported; the upload is far shorter than the reporting interval.
  EXPECT_EQ(progress, std::vector<double>{-1.0});
  EXPECT_EQ(upload.position(), 288);
}

// A size of -1 means the stream length is unknown, so no fraction can be reported.
TEST_F(FirmwareUpdateTest, WithoutASizeTheProgressFunctionIsNeverCalled) {
  start();
  int calls = 0;
  const auto bytes = image(1000);
  auto stream = std::make_shared<std::istringstream>(std::string(bytes.begin(), bytes.end()));
  qfa::FirmwareUpload upload(stream, -1, [&](double) { ++calls; }, "/fw", quick());
  upload.run(link->client());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(link->model().firmware_version(), "0.4.9");
}

TEST_F(FirmwareUpdateTest, AFailedWriteEndsWithoutFlashAndAContinuedRunSkipsTheErase) {
  start();
  std::atomic<int> refusals{1};
  *spy.answer = [&](const std::string& uri) -> std::optional<int> {
    // The write at offset 432 (the fourth chunk) is refused with 500, but only the first time,
    // because the counter starts at 1 and is decremented on each match.
    if (uri == "/fw/432/144" && refusals-- > 0) return 500;
    return std::nullopt;
  };
  // 1440 bytes give exactly ten chunks, so the eleven writes are the erase plus ten chunk writes.
  const auto bytes = image(10 * kChunk - sim::HEADER_SIZE);
  qfa::FirmwareUpload upload(bytes, {}, "/fw", quick());
  try {
    upload.run(link->client());
    FAIL() << "no error";
  } catch (const qfa::ServerError& e) {
    EXPECT_EQ(e.status_code(), 500);
  }
  auto writes = spy.writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "PUT /fw/control flash"), 0);
  EXPECT_EQ(link->model().firmware_version(), "0.4.2");
  // Every write was sent before the first answer came: all ten went out and
  // were awaited before the failure was raised.
  EXPECT_EQ(writes.size(), 11u);
  EXPECT_EQ(upload.position(), 288);

  // The second run on the same upload sends no new erase, restarts at offset 288 as the assertions
  // below show, and ends with flash.
  upload.run(link->client());
  writes = spy.writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "PUT /fw/control erasing"), 1);
  EXPECT_EQ(writes.at(11), "PUT /fw/288/144");
  EXPECT_EQ(writes.back(), "PUT /fw/control flash");
  EXPECT_EQ(link->model().firmware_version(), "0.4.9");
}

// An empty image throws before any PUT, so the firmware area is not even erased.
TEST_F(FirmwareUpdateTest, AnEmptyImageIsRefusedBeforeTheAreaIsTouched) {
  start();
  qfa::FirmwareUpload upload(qfa::Bytes{}, {}, "/fw", quick());
  EXPECT_THROW(upload.run(link->client()), qfa::ValueError);
  EXPECT_TRUE(spy.writes().empty());
}

TEST_F(FirmwareUpdateTest, AnEraseThatNeverEndsFailsAtItsLimit) {
  // The erase is made to last an hour against a 0.2 s limit. The run ends with TimeoutError, and
  // the erase request is the only write.
  start(sim::FirmwareProfile::Current, 3'600'000'000);
  qfa::FirmwareUpload upload(image(100), {}, "/fw", {.erase_poll_interval_s = 0.02, .erase_timeout_s = 0.2});
  try {
    upload.run(link->client());
    FAIL() << "no error";
  } catch (const qfa::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Firmware erase did not complete");
  }
  EXPECT_EQ(spy.writes(), std::vector<std::string>{"PUT /fw/control erasing"});
}

// ---- with the server ---------------------------------------------------------------

class FirmwareUpdateDmsTest : public FirmwareUpdateTest {
 protected:
  void SetUp() override {
    sim::MockServersOptions options;
    // The mock server builds images with a 2000-byte payload.
    options.image_payload_size = 2000;
    servers = std::make_unique<sim::MockServers>(options);
    servers->start();
  }
  // Registers the sensor under its own id and version, then clears the server's request log so
  // that later checks see only the requests this test makes.
  void register_sensor() {
    sim::DmsDevice device;
    device.device_id = link->model().device_id();
    device.firmware_version = link->model().firmware_version();
    servers->put_device(device);
    servers->clear_requests();
  }
  qfa::DeviceManagementServerApi dms() {
    qfa::DmsApiOptions options;
    options.api_root = servers->dms_api_url();
    return qfa::DeviceManagementServerApi(servers->token(), options);
  }
  std::unique_ptr<sim::MockServers> servers;
};

// The procedure parameters pair the sensor's /fw "key" with its device id. The first check
// installs 0.4.3, and the second check reports no update.
TEST_F(FirmwareUpdateDmsTest, TheSensorFlashesTheImageTheServerBuiltForIt) {
  start();
  register_sensor();
  auto api = dms();
  qfa::FirmwareUpdate update(link->client(), api, "/fw", quick());
  const auto info = update.query_device_info();
  EXPECT_EQ(info.procedure_parameters, (qfa::Json{{"key_id", link->client().read("/fw")->response()["key"]},
                                                  {"device_id", link->model().device_id()}}));
  EXPECT_TRUE(update.check_update_firmware("nimba"));
  EXPECT_EQ(link->model().firmware_version(), "0.4.3");
  EXPECT_FALSE(update.check_update_firmware("nimba"));
}

TEST_F(FirmwareUpdateDmsTest, DevicesWithoutBootloaderOrWithFactoryFirmwareAreRefusedBeforeAnyServerRequest) {
  struct Case {
    sim::FirmwareProfile profile;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {sim::FirmwareProfile::NoBootloader, "The device firmware needs to be updated manually."},
           {sim::FirmwareProfile::Factory, "This function cannot upgrade factory programmed firmware."}}) {
    SCOPED_TRACE(c.text);
    start(c.profile);
    register_sensor();
    auto api = dms();
    qfa::FirmwareUpdate update(link->client(), api);
    try {
      update.check_update_firmware("nimba");
      FAIL() << "no error";
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Both refusals happen before the server is contacted.
    EXPECT_TRUE(servers->requests().empty());
  }
}

// ---- pipelining ----------------------------------------------------------------------

TEST(FirmwareUploadPipeline, NoMoreThanSixteenWritesAreEverOutstanding) {
  auto pair = velmora::test::make_serial_pair();
  // The JSON server runs on the device end of an in-memory serial pair, and the client runs on the
  // host end.
  qfa::JsonRestServer server(pair.device, std::make_shared<const qfa::PacketJsonTransferRequestSerializer>());
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> writes{0};
  std::atomic<bool> flashed{false};
  auto module = std::make_shared<qfa::RestModule>();
  // GET reports a ready area with chunk size 10, so the 400-byte image becomes 40 writes. Only a
  // PUT with state "flash" sets `flashed`.
  module->route("/fw/control", "RU", [&](qfa::RestCall& call) -> qfa::RouteResult {
    if (call.method() == qfa::RequestMethod::PUT && call.json()["state"] == "flash") flashed = true;
    if (call.method() == qfa::RequestMethod::PUT) return qfa::Json::object();
    return qfa::Json{{"state", "ready"}, {"max_chunk_size", 10}};
  });
  // Each write stays open for 40 ms so that writes overlap. The number open at once is tracked in
  // `in_flight`, and its maximum is kept in `peak`.
  module->route_async("/fw/#ofs/#len", "U", [&](qfa::RestCall&) -> asio::awaitable<qfa::RouteResult> {
    const int now = ++in_flight;
    // `compare_exchange_weak` reloads `p` when it fails. The loop ends once `peak` is at least
    // `now`, so concurrent handlers never lower it.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    ++writes;
    asio::steady_timer slow(co_await asio::this_coro::executor, 40ms);
    co_await slow.async_wait(asio::use_awaitable);
    --in_flight;
    co_return qfa::Json::object();
  });
  auto registration = server.register_module(module);
  server.start();
  qfa::RestClientSettings settings;
  settings.request_timeout_s = 10.0;
  auto client = qfa::create_client_from_transmission(pair.host, settings);
  {
    auto scope = client->scoped();
    qfa::FirmwareUpload upload(qfa::Bytes(400, 0x5A), {}, "/fw", {.erase_poll_interval_s = 0.01});
    upload.run(*client);
  }
  server.stop();
  // 40 writes with a peak of exactly 16 show that the client keeps at most 16 writes outstanding.
  EXPECT_EQ(writes.load(), 40);
  EXPECT_EQ(peak.load(), 16);
  EXPECT_TRUE(flashed.load());
}

// The same bound seen from the simulated sensor over an emulated dongle: its
// answers are slow, so every write the host has sent stays in flight there
// until its answer leaves.
TEST(FirmwareUploadPipeline, TheSimulatedSensorNeverHoldsMoreThanSixteenWrites) {
  sim::World world;
  world.add_dongle();
  sim::SensorConfig config;
  config.seed = 8;
  config.fw_erase_duration_us = 0;
  sim::SimulatedSensor sensor(world, config, std::make_shared<sim::SystemClock>());
  sim::SensorFaults slow;
  // Each answer is delayed by one second, and the erase finishes at once, so pending writes pile
  // up on the sensor.
  slow.answer_delay = sim::Seconds(1.0);
  sensor.set_faults(slow);
  // 40 chunks of 144 bytes give 40 writes.
  const auto image = sim::make_image({sim::SENSOR_MODEL, "2.0.0", sensor.model()->device_id(), 40 * kChunk - sim::HEADER_SIZE});
  auto central = std::make_shared<qfa::BleBlueGigaClient>(world.ports().at(0));
  {
    qfa::RestClientSettings settings;
    settings.request_timeout_s = 10.0;
    auto client = qfa::ble_device(central, false, sensor.model()->address_text(), 3.0, 3, std::nullopt, settings);
    auto scope = client->scoped();
    qfa::FirmwareUpload(image, {}, "/fw", {.erase_poll_interval_s = 0.02}).run(*client);
  }
  central->close();
  // A final in-flight count of 0 means every write received an answer before flash, and the new
  // version confirms that flash ran.
  const auto counts = sensor.model()->firmware_writes();
  EXPECT_EQ(counts.received, 40u);
  EXPECT_EQ(counts.peak_in_flight, 16u);
  EXPECT_EQ(counts.in_flight, 0u);
  EXPECT_EQ(sensor.model()->firmware_version(), "2.0.0");
}

}  // namespace
