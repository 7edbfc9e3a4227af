// The wearer's data as typed, checked before any sensor is written: numbers
// within sensible limits, an id that one request to the sensor can carry and
// that cannot break the header lines of a research file. Each wrong entry is
// named by its field.
#include "device_gui/ops/user_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_gui/ops/utility_action.hpp"
#include "tests/support/sensor_link.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

ops::UserSettingsEntries wearer(std::string id, std::string age, std::string weight, std::string height) {
  return {std::move(id), std::move(age), std::move(weight), std::move(height), 1, 0};
}

TEST(UserSettingsCheck, EachWrongEntryIsNamedAndNothingIsWritten) {
  const std::string age = "Age: must be a whole number from 0 to 120";
  const std::string weight = "Weight (kg): must be a whole number from 1 to 650";
  const std::string height = "Height (cm): must be a whole number from 20 to 300";
  const std::string long_id = "Id: too long for the sensor (at most 32 bytes; a character outside ASCII takes 2 to 4)";
  const std::string control = "Id: must not hold line breaks, tabs or other control characters";
  struct Case {
    ops::UserSettingsEntries entries;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases{
      {wearer("P-1", " 42 ", "70", "180"), {}},
      {wearer("", "0", "1", "20"), {}},
      {wearer("P-1", "120", "650", "300"), {}},
      {wearer("P-1", "-5", "70", "180"), {age}},
      {wearer("P-1", "999999", "70", "180"), {age}},
      {wearer("P-1", "70000", "70", "180"), {age}},
      {wearer("P-1", "121", "70", "180"), {age}},
      {wearer("P-1", "4.2", "70", "180"), {age}},
      {wearer("P-1", "42", "0", "0"), {weight, height}},
      {wearer("P-1", "42", "651", "19"), {weight, height}},
      {wearer("P-1", "forty", "seventy", "180"), {age, weight}},
      {wearer(std::string(200, 'x'), "42", "70", "180"), {long_id}},
      {wearer("P-1\nsettings_str=forged", "42", "70", "180"), {control}},
      {wearer("P-1\t2", "42", "70", "180"), {control}},
      {wearer("P-1\r", "-1", "70", "180"), {control, age}},
      {wearer("P-\xff", "42", "70", "180"), {"Id: not valid UTF-8 text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.id.substr(0, 20) + " " + c.entries.age + " " + c.entries.weight + " " + c.entries.height);
    const auto check = ops::check_user_settings(c.entries);
    EXPECT_EQ(check.problems, c.problems);
    EXPECT_EQ(check.values.has_value(), c.problems.empty());
  }
  const auto fine = ops::check_user_settings(wearer("P-1", " 42 ", "+70", "180"));
  ASSERT_TRUE(fine.values);
  EXPECT_EQ(qfa::dump_json(*fine.values),
            "{\"id\": \"P-1\", \"age\": 42, \"weight\": 70, \"height\": 180, \"sex\": 1, \"pos\": 0}");
  EXPECT_EQ(ops::invalid_entries_text({age, weight}), "Some entries are invalid.\n" + age + "\n" + weight);
}

// The id's limit is what the sensor keeps: an id that fills it, with every
// number at its widest, is written; one byte more is refused by the check,
// as the sensor would refuse it. A character outside ASCII counts with the
// bytes it takes.
TEST(UserSettingsCheck, AnIdAtTheLimitReachesTheSensorAndOneByteMoreIsRefused) {
  const std::string full(ops::ID_MAX_BYTES, 'x');
  const auto fits = ops::check_user_settings(wearer(full, "120", "650", "300"));
  ASSERT_TRUE(fits.values) << ::testing::PrintToString(fits.problems);
  EXPECT_FALSE(ops::check_user_settings(wearer(full + "x", "120", "650", "300")).values);
  const std::string umlaut = "\xc3\xbc";  // one character, two bytes
  EXPECT_TRUE(ops::check_user_settings(wearer(std::string(ops::ID_MAX_BYTES - 2, 'x') + umlaut, "1", "1", "20")).values);
  EXPECT_FALSE(ops::check_user_settings(wearer(std::string(ops::ID_MAX_BYTES - 1, 'x') + umlaut, "1", "1", "20")).values);

  sim::SensorConfig config;
  config.seed = 5;
  velmora::test::SensorLink link(config);
  velmora::test::PostedLines out;
  const qfa::DeviceRef device{link.model().name(), link.model().address_text(), {}};
  auto write = [&](const qfa::Json& values) {
    return ops::run_utility_on_client([&] { return link.open(); }, device, out.notify(),
                                      ops::user_settings_sequence(values));
  };
  EXPECT_TRUE(write(*fits.values)) << ::testing::PrintToString(out.lines);
  const auto stored = link.model().handle(sim::Method::GET, "/user/settings").body;
  EXPECT_EQ(stored["id"], full);
  EXPECT_EQ(stored["weight"], 650);
  // Unchecked, one byte more: the sensor says no.
  EXPECT_FALSE(write(ops::make_user_settings(full + "x", 42, 70, 180, 0, 2)));
  EXPECT_EQ(link.model().handle(sim::Method::GET, "/user/settings").body["id"], full);
}

}  // namespace
