// The simulated sensor answers through one router: a request handled in
// process (`SensorModel::handle`) and the same request over the wire get the
// same status and the same value.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "firmware_api/rest/rest.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "simulator/sensor_rest.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using sim::Json;
using sim::Method;

namespace {

// Same setup as the REST fixture, but with seed 5 and the model's default initial state.
class SensorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SensorConfig config;
    config.seed = 5;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    config.storage = storage;
    // No member holds the clock here, so these tests cannot advance simulated time.
    model = std::make_shared<sim::SensorModel>(config, std::make_shared<sim::ManualClock>());
    pair = velmora::test::make_serial_pair();
    server = std::make_unique<sim::SensorRestServer>(model, pair.device);
    server->start();
    qfa::RestClientSettings settings;
    settings.request_timeout_s = 5.0;
    client_holder = qfa::make_json_rest_client(pair.host, settings);
    client = client_holder.get();
    client->start();
  }
  // The client is stopped while the server still exists. The null check covers a failed SetUp.
  void TearDown() override {
    if (client) client->stop();
    server.reset();
  }

  // The wire's status and, for 200, its value.
  std::pair<int, Json> over_the_wire(Method method, const std::string& uri, const std::optional<Json>& body) {
    // A response that arrives counts as 200. A RequestError reports its status, or -1 when it
    // carries none.
    try {
      switch (method) {
        case Method::GET: return {200, client->read(uri)->response()};
        case Method::PUT: return {200, client->update(uri, body.value_or(Json::object()))->response()};
        case Method::POST: return {200, client->create(uri, body.value_or(Json::object()))->response()};
        case Method::DELETE: return {200, client->delete_(uri)->response()};
      }
    } catch (const qfa::RequestError& e) {
      return {e.status_code().value_or(-1), Json()};
    }
    // Reached only for a method value outside the four handled enumerators.
    return {-1, Json()};
  }

  std::shared_ptr<sim::SensorModel> model;
  velmora::test::SerialPair pair;
  std::unique_ptr<sim::SensorRestServer> server;
  std::unique_ptr<qfa::JsonRestClient> client_holder;
  // A non-owning alias of client_holder.
  qfa::JsonRestClient* client = nullptr;
};

TEST_F(SensorRoutesTest, InProcessAndWireAnswersAgree) {
  struct Case {
    Method method;
    std::string uri;
    std::optional<Json> body;
    int status;
  };
  // The 400 cases are separate from the 404s: 400 covers a malformed or negative index and an
  // out-of-range value. The last 404 comes from the handler itself, after the route has matched.
  const Case cases[] = {
      {Method::GET, "/version", std::nullopt, 200},
      {Method::GET, "/mem/endpoint/0", std::nullopt, 200},
      {Method::GET, "/nothing/here", std::nullopt, 404},
      {Method::GET, "/info//settings", std::nullopt, 404},
      {Method::PUT, "/version", Json::object(), 404},             // read-only: no route takes PUT
      {Method::GET, "/hr/ble/pair/x", std::nullopt, 400},         // an index part that is no number
      {Method::GET, "/hr/ble/pair/-1", std::nullopt, 400},        // nor negative
      {Method::GET, "/hr/ble/pair/3", std::nullopt, 404},         // the handler's own refusal
      {Method::PUT, "/info/settings", Json{{"s", 99}}, 400},      // a state the sensor does not know
      {Method::PUT, "/time", Json{{"t", -5}}, 400},
  };
  for (const auto& c : cases) {
    // Both calls go to the same model, first in process and then across the wire.
    const auto local = model->handle(c.method, c.uri, c.body.value_or(Json::object()));
    const auto [status, value] = over_the_wire(c.method, c.uri, c.body);
    EXPECT_EQ(local.status, c.status) << c.uri;
    EXPECT_EQ(status, c.status) << c.uri;
    // Only a 200 carries a value to compare, because over_the_wire returns an empty Json on error.
    if (c.status == 200) {
      EXPECT_EQ(value, local.body) << c.uri;
    }
  }
}

}  // namespace
