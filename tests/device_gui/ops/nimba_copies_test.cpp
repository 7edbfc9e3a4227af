// The simulated sensor keeps its own copy of the device states and the Nimba
// constants, apart from the client's table on purpose: a mistake in one must
// not hide behind the same mistake in the other. These tables check that the
// two copies agree, through what the simulated sensor actually sends.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "device_gui/ops/nimba.hpp"
#include "firmware_api/ble/ble.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sim_clock.hpp"

namespace {

namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

constexpr int LAST_STATE = 10;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::shared_ptr<sim::SensorModel> sensor(int state, sim::FirmwareProfile profile = sim::FirmwareProfile::Current) {
  sim::SensorConfig config;
  config.initial_status = static_cast<sim::DeviceStatus>(state);
  config.profile = profile;
  return std::make_shared<sim::SensorModel>(config, std::make_shared<sim::ManualClock>());
}

TEST(NimbaCopies, EveryStateHasTheSameNumberAndNameOnBothSides) {
  for (int n = 0; n <= LAST_STATE; ++n) {
    const auto client = ops::device_status_from_int(n);
    ASSERT_TRUE(client) << n;
    EXPECT_EQ(ops::status_name(*client), lower(sim::status_name(static_cast<sim::DeviceStatus>(n)))) << n;
  }
  // Neither side knows a state after the last.
  EXPECT_FALSE(ops::device_status_from_int(LAST_STATE + 1));
  EXPECT_EQ(sim::status_name(static_cast<sim::DeviceStatus>(LAST_STATE + 1)), "?");
}

TEST(NimbaCopies, TheClientDecodesTheStateAndMakerEverySimulatedSensorAdvertises) {
  for (int n = 0; n <= LAST_STATE; ++n) {
    SCOPED_TRACE(n);
    auto model = sensor(n);
    const auto advertised = ops::NimbaAdvertisedData::from_raw_payload(model->advertising_data());
    EXPECT_EQ(advertised.manufacturer_id, ops::DOVRANA_BLE_COMPANY_ID);
    ASSERT_TRUE(advertised.status);
    EXPECT_EQ(static_cast<int>(*advertised.status), static_cast<int>(model->status()));
  }
}

TEST(NimbaCopies, StatusLettersOfOlderFirmwareMeanTheSameStateOnBothSides) {
  for (int n = 0; n <= LAST_STATE; ++n) {
    SCOPED_TRACE(n);
    auto model = sensor(n, sim::FirmwareProfile::Legacy);
    const auto name = model->name();
    const auto state = static_cast<ops::DeviceStatus>(static_cast<int>(model->status()));
    bool has_letter = false;
    for (const auto& [letter, meaning] : ops::STATUS_LETTERS) has_letter = has_letter || meaning == state;
    if (has_letter) {
      EXPECT_EQ(ops::status_from_name(name), state) << name;
    } else {
      EXPECT_EQ(name.find('['), std::string::npos) << name;
    }
  }
}

TEST(NimbaCopies, TheScanResponseCarriesTheClientsServiceUuid) {
  const auto elements = ops::parse_ad_structures(sensor(1)->scan_response_data());
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].type, 0x07);  // complete list of 128-bit service UUIDs
  EXPECT_EQ(qfa::ble_bytes_uuid_to_string(elements[0].data), ops::NIMBA_SERVICE_UUID);
}

}  // namespace
