// The simulated sensor on its own pseudo-terminal, reached through the
// program's serial channel (serial port stream, transmission, REST client).
#include "simulator/serial_sensor.hpp"

#include <gtest/gtest.h>

#include "firmware_api/channels.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

qfa::TransmissionSettings quick_transmission() {
  qfa::TransmissionSettings s;
  s.ack_timeout = 0.5;
  return s;
}

std::shared_ptr<sim::SensorModel> make_model() {
  sim::SensorConfig config;
  config.seed = 81;
  return std::make_shared<sim::SensorModel>(config, std::make_shared<sim::ManualClock>());
}

std::unique_ptr<qfa::JsonRestClient> serial_client(const std::string& port, double request_timeout_s = 10.0) {
  qfa::RestClientSettings options;
  options.request_timeout_s = request_timeout_s;
  return qfa::serial_device(port, 115200, false, quick_transmission(), options);
}

qfa::JsonRestClient& json(qfa::JsonRestClient& client) { return client; }

std::size_t count(const velmora::test::LogRecorder& log, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : log.records()) n += r.message == message;
  return n;
}

TEST(SerialSensor, EveryClientThatOpensTheLineGetsAFreshSession) {
  auto model = make_model();
  sim::SerialSensor sensor(model, quick_transmission());
  EXPECT_TRUE(sensor.port().starts_with("/dev/"));
  velmora::test::LogRecorder log;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto client = serial_client(sensor.port());
      auto scope = client->scoped();
      EXPECT_EQ(json(*client).read("/version")->response()["device_id"], model->device_id());
      // State lives in the model across sessions: ready -> shipping -> ready.
      json(*client).update("/info/settings", {{"s", round % 2 ? 1 : 5}})->response();
      EXPECT_EQ(model->status(), round % 2 ? sim::DeviceStatus::READY : sim::DeviceStatus::SHIPPING);
    }
    // The hang-up ends the sensor's session.
    ASSERT_TRUE(velmora::test::eventually([&] { return count(log, "RestServer stopped") == round + 1u; }));
  }
  EXPECT_EQ(count(log, "RestServer started"), 3u);

  // A client back before the sensor saw the line close may meet the old
  // session; the transmission's start resynchronises it either way.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto client = serial_client(sensor.port());
    auto scope = client->scoped();
    EXPECT_EQ(json(*client).read("/version")->response()["device_id"], model->device_id());
  }
}

TEST(SerialSensor, FaultsApplyOnTheLine) {
  auto model = make_model();
  sim::SerialSensor sensor(model, quick_transmission());
  sim::SensorFaults faults;
  faults.silent_uris = {"/battery"};
  faults.overload_probability = 0.3;
  faults.link_loss_after_bytes = 10;  // no radio here: ignored
  sensor.set_faults(faults);
  EXPECT_FALSE(sensor.faults().link_loss_after_bytes);

  velmora::test::LogRecorder log;
  {
    auto client = serial_client(sensor.port(), 1.0);
    auto scope = client->scoped();
    auto silent = json(*client).read("/battery");
    std::vector<std::shared_ptr<qfa::JsonRequest>> requests;
    for (int i = 0; i < 10; ++i) requests.push_back(json(*client).read("/version"));
    for (auto& r : requests) EXPECT_EQ(r->wait(false).status_code(), 200);
    EXPECT_EQ(silent->wait(false).status_code(), 504);
  }
  EXPECT_TRUE(log.contains("overloaded the device", spdlog::level::info));
}

TEST(SerialSensor, DestroyingTheSensorHangsUpOnTheClient) {
  auto sensor = std::make_unique<sim::SerialSensor>(make_model(), quick_transmission());
  auto client = serial_client(sensor->port());
  auto scope = client->scoped();
  ASSERT_EQ(json(*client).read("/version")->wait(false).status_code(), 200);
  sensor.reset();
  // Long request time-out: only the line going away can end the request early.
  EXPECT_EQ(json(*client).read("/version")->wait(false).status_code(), 502);
}

}  // namespace
