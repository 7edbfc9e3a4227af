// A heat-stressed simulated wearer as the tool sees it: the simulator's
// advertisement, read by the tool's own decoder, carries the wearer's core
// temperature to the advert's resolution and its quality; the advertising
// interval a simulation asks for is the one its sensors advertise at.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "device_gui/ops/nimba.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sim_clock.hpp"
#include "simulator/simulation.hpp"

namespace {

namespace sim = velmora::sim;
namespace ops = device_gui::ops;

TEST(HeatStressWearer, AdvertisedCoreTemperatureClimbsAndFallsBackAsTheToolDecodesIt) {
  auto clock = std::make_shared<sim::ManualClock>();
  sim::SensorConfig config;
  config.wearer = sim::Wearer::HeatStress;
  config.heat_ramp_minutes = 2.0;
  sim::SensorModel model(config, clock);
  struct Case {
    double at_s;
    double core_c;
  };
  // 2.6 °C over 120 s, then back over the next 120 s, then again.
  for (const Case c : {Case{0, 37.2}, Case{30, 37.85}, Case{60, 38.5}, Case{120, 39.8}, Case{180, 38.5},
                       Case{240, 37.2}, Case{270, 37.85}}) {
    SCOPED_TRACE(c.at_s);
    clock->set(sim::ManualClock::DEFAULT_START_US + static_cast<std::int64_t>(c.at_s * 1e6));
    const auto adv = ops::NimbaAdvertisedData::from_raw_payload(model.advertising_data());
    ASSERT_TRUE(adv.core_temp && adv.quality);
    // Thousandths, the lowest digit moved so the value modulo 5 is the quality.
    EXPECT_NEAR(*adv.core_temp, c.core_c, 0.0091);
    EXPECT_GE(*adv.quality, 2);
    EXPECT_EQ(*adv.quality, model.physiology().at(clock->now_us()).quality);
  }
}

TEST(HeatStressWearer, WearerNamesAndTheAdvertisingInterval) {
  EXPECT_EQ(sim::wearer_from_name("heat-stress"), sim::Wearer::HeatStress);
  EXPECT_EQ(sim::wearer_from_name("Ordinary"), sim::Wearer::Ordinary);
  EXPECT_THROW(sim::wearer_from_name("feverish"), quarnel_firmware_api::ValueError);

  sim::SimulationOptions options;
  options.dongles = 1;
  sim::SensorSetup setup;
  setup.adv_interval_s = 0.25;
  options.sensors = {setup};
  sim::Simulation simulation(options);
  const auto peripherals = simulation.world().peripherals();
  ASSERT_EQ(peripherals.size(), 1u);
  EXPECT_EQ(peripherals[0]->config().adv_interval, std::chrono::duration<double>(0.25));
}

}  // namespace
