// The sensor's "info" (bootloader present) and "factory" flags of "/fw" as
// firmware generations send them: booleans or the numbers 0 and 1 (and a
// text, which is refused). A
// simulated sensor on a framed in-memory link answers "/fw" with the flags
// of each case; no server request is made for a device that is refused.
#include "firmware_api/sensor/firmware_update.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "firmware_api/rest/rest_server.hpp"
#include "simulator/simulated_sensor.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::SensorLink;

namespace {

TEST(FirmwareFlags, OneAndTrueReadAlikeAsDoZeroAndFalse) {
  struct Case {
    qfa::Json info;
    qfa::Json factory;  // null: the sensor sends no "factory"
    std::string refusal;  // empty: the device is accepted
  };
  const std::string manual = "The device firmware needs to be updated manually.";
  const std::string factory = "This function cannot upgrade factory programmed firmware.";
  const std::vector<Case> cases{
      {true, false, ""},      {1, 0, ""},          {1, nullptr, ""},   {false, false, manual},
      {0, 0, manual},         {true, true, factory}, {1, 1, factory}, {true, 1, factory},
      // A text is no flag: a "0" must not read as a bootloader that is there.
      {"0", false, "Expected a boolean or a number as a flag, got \"0\""},
      {true, "false", "Expected a boolean or a number as a flag, got \"false\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("info " + c.info.dump() + ", factory " + c.factory.dump());
    auto flags = std::make_shared<Case>(c);
    auto model = std::make_shared<std::shared_ptr<sim::SensorModel>>();
    sim::SensorConfig config;
    config.seed = 5;
    SensorLink link(config, SensorLink::Overrides{{"/fw", [flags, model](qfa::RestCall& call) -> qfa::RouteResult {
                                                     auto answer = SensorLink::pass_on(**model, call);
                                                     auto body = std::get<qfa::Json>(answer.value);
                                                     body["info"] = flags->info;
                                                     if (flags->factory.is_null()) {
                                                       body.erase("factory");
                                                     } else {
                                                       body["factory"] = flags->factory;
                                                     }
                                                     return qfa::RouteResult(std::move(body));
                                                   }}});
    *model = link.model_ptr();
    qfa::DeviceManagementServerApi dms(std::string("token"));  // no address: any request would fail
    qfa::FirmwareUpdate update(link.client(), dms);
    try {
      const auto info = update.query_device_info();
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(info.device_id, link.model().device_id());
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

}  // namespace
