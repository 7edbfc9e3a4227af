// The DMS helpers against the mock device management server on loopback, and
// the settings sync into a simulated sensor over the program's own stack
// (framed in-memory link, REST client).
#include "device_gui/ops/dms_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sensor_rest.hpp"
#include "tests/support/rest_fixtures.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

template <typename Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class DmsSettingsTest : public ::testing::Test {
 protected:
  // Each test gets running mock servers and a DMS environment that points at them.
  void SetUp() override {
    servers.start();
    env.set("VELMORA_DMS_API_URL", servers.dms_api_url());
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
  }
  void TearDown() override {
    // client is set only by start_sensor, so tests without a sensor skip this; the client stops
    // before the sensor server it talks to is reset.
    if (client) client->stop();
    sensor_server.reset();
    env.restore();
  }
  velmora::test::ScopedEnv env;

  // A simulated sensor on a framed in-memory link, registered with the DMS.
  void start_sensor(bool with_nist_offset) {
    sim::SensorConfig config;
    config.seed = 5;
    model = std::make_shared<sim::SensorModel>(config, std::make_shared<sim::ManualClock>());
    sim::DmsDevice device;
    device.device_id = model->device_id();
    device.model = sim::SENSOR_MODEL;
    // The sensor's record carries permission 'C', and carries the NIST offset only when asked; the
    // two sync tests depend on that switch.
    device.config = sim::make_config(device.device_id, with_nist_offset, 'C');
    servers.put_device(device);
    pair = velmora::test::make_serial_pair();
    sensor_server = std::make_unique<sim::SensorRestServer>(model, pair.device);
    sensor_server->start();
    qfa::RestClientSettings settings;
    settings.request_timeout_s = 5.0;
    client_holder = qfa::make_json_rest_client(pair.host, settings);
    // client_holder owns the client; the raw pointer serves the tests and the null check in
    // TearDown.
    client = client_holder.get();
    client->start();
  }
  // Reads go through the REST client, over the same link the sync wrote through.
  qfa::Json read(const std::string& uri) { return client->read(uri)->response(); }

  sim::MockServers servers;
  std::shared_ptr<sim::SensorModel> model;
  velmora::test::SerialPair pair;
  std::unique_ptr<sim::SensorRestServer> sensor_server;
  std::unique_ptr<qfa::JsonRestClient> client_holder;
  qfa::JsonRestClient* client = nullptr;
};

TEST_F(DmsSettingsTest, ChannelListMapsIdsToNamesWithTheToken) {
  const auto channels = ops::dms_channel_list(servers.token());
  ASSERT_EQ(channels.size(), servers.channels().size());
  // Every channel id of the server maps to its tid.
  for (const auto& channel : servers.channels()) EXPECT_EQ(channels.at(channel.id), channel.tid);
  const auto requests = servers.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/v1/channel/");
  // A refused token fails the call, saying so, instead of listing no channels.
  EXPECT_EQ(error_of([] { ops::dms_channel_list("wrong-token"); }),
            "The device management server refused the token (403 Forbidden)");
}

TEST_F(DmsSettingsTest, SyncWritesKeyCalibrationAndNistOffsetIntoTheSensor) {
  start_sensor(true);
  const auto expected = servers.device(model->device_id())->config;
  // The sync takes only the client and the token and writes the server's configuration into the
  // sensor.
  ops::sync_dms_settings(*client, servers.token());
  EXPECT_EQ(read("/perm")["permission"], "C");
  const auto cbta = read("/cbta/settings");
  const auto& algorithm = expected["algorithm"];
  EXPECT_EQ(cbta["S0"], algorithm["S0"]);
  EXPECT_EQ(cbta["S1"], algorithm["S1"]);
  // The server's T0offset, T1offset and T_NIST_offset land on the sensor as T0off, T1off and
  // Tni_off.
  EXPECT_EQ(cbta["T0off"], algorithm["T0offset"]);
  EXPECT_EQ(cbta["T1off"], algorithm["T1offset"]);
  EXPECT_EQ(read("/cbtap1/settings")["Tni_off"], algorithm["T_NIST_offset"]);
}

TEST_F(DmsSettingsTest, SyncWithoutNistOffsetLeavesTheSecondStageAlone) {
  start_sensor(false);
  // Read before the sync, so any write to /cbtap1/settings would show up as a difference.
  const auto before = read("/cbtap1/settings");
  ops::sync_dms_settings(*client, servers.token());
  EXPECT_EQ(read("/cbtap1/settings"), before);
  EXPECT_EQ(read("/perm")["permission"], "C");
}

TEST_F(DmsSettingsTest, UnknownDeviceAndUnreachableServerFail) {
  start_sensor(true);
  servers.remove_device(model->device_id());
  // Without the device record the lookup gets a 404, and the message names the full URL: the root
  // followed by "device/find".
  EXPECT_EQ(error_of([&] { ops::sync_dms_settings(*client, servers.token()); }),
            "404 Client Error: Not Found for url: " + servers.dms_api_url() + "device/find");
  // With the server stopped the next call throws IOError, and its text must not contain the token.
  servers.stop();
  try {
    ops::dms_channel_list(servers.token());
    ADD_FAILURE() << "a stopped server answered";
  } catch (const qfa::IOError& e) {
    EXPECT_EQ(std::string(e.what()).find(servers.token()), std::string::npos);
  }
}

TEST(BatteryPercentFromVolt, LinearBetweenTheLimits) {
  // At 3.55 V and below the fraction is 0.01, and from 4.10 V up it is 1.0; in between it is
  // linear, e.g. (3.825 - 3.55) / 0.55 = 0.5 and (3.912 - 3.55) / 0.55 ≈ 0.658.
  const std::vector<std::pair<double, double>> cases = {{3.0, 0.01}, {3.55, 0.01}, {3.825, 0.5},
                                                        {3.912, 0.6581818}, {4.10, 1.0}, {4.2, 1.0}};
  for (const auto& [volt, fraction] : cases) EXPECT_NEAR(ops::battery_percent_from_volt(volt), fraction, 1e-6) << volt;
}

TEST(FormatKeyValuesDict, MapOrderQuotedTextsPlainNumbers) {
  nlohmann::ordered_json map;
  map["b"] = 1;
  map["a"] = "two";
  map["q"] = "say \"hi\"";
  map["r"] = 0.5;
  map["w"] = 3.0;
  map["f"] = false;
  map["n"] = nullptr;
  // Insertion order is kept, texts are quoted with inner quotes left as they are, 3.0 keeps its
  // decimal, and false and null are written False and None.
  EXPECT_EQ(ops::format_key_values_dict(map), "b=1, a=\"two\", q=\"say \"hi\"\", r=0.5, w=3.0, f=False, n=None");
  EXPECT_EQ(ops::format_key_values_dict(nlohmann::ordered_json::object()), "");
}

}  // namespace

// The permission key and the calibration belong together: a configuration
// that lacks any value the sync writes must leave the sensor as it was, not
// with a new key and the old calibration.
class DmsIncompleteConfigTest : public DmsSettingsTest {};

TEST_F(DmsIncompleteConfigTest, AMissingValueWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> spoil;
    std::string error;
  };
  // A null value counts as missing, just like an absent key.
  const std::vector<Case> cases{
      {"no algorithm", [](auto& c) { c.erase("algorithm"); }, "DMS reply without \"algorithm\""},
      {"no S1", [](auto& c) { c["algorithm"].erase("S1"); }, "DMS reply without \"S1\""},
      {"no T1offset", [](auto& c) { c["algorithm"].erase("T1offset"); }, "DMS reply without \"T1offset\""},
      {"a null T0offset", [](auto& c) { c["algorithm"]["T0offset"] = nullptr; }, "DMS reply without \"T0offset\""},
      {"no rkey", [](auto& c) { c.erase("rkey"); }, "DMS reply without \"rkey\""},
  };
  start_sensor(true);
  const auto pristine = servers.device(model->device_id())->config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the untouched configuration, so exactly one value is missing at
    // a time.
    servers.update_device(model->device_id(), [&](sim::DmsDevice& device) {
      device.config = pristine;
      c.spoil(device.config);
    });
    // All three resources are read before the sync so they can be compared after it.
    const auto permission = read("/perm");
    const auto cbta = read("/cbta/settings");
    const auto cbtap1 = read("/cbtap1/settings");
    // The sync must fail naming the missing value before it writes anything, leaving key and
    // calibration as they were.
    EXPECT_EQ(error_of([&] { ops::sync_dms_settings(*client, servers.token()); }), c.error);
    EXPECT_EQ(read("/perm"), permission);
    EXPECT_EQ(read("/cbta/settings"), cbta);
    EXPECT_EQ(read("/cbtap1/settings"), cbtap1);
  }
}
