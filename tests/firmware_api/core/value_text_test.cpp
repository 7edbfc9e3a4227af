/*
 * Tests real_text and value_text. real_text gives the shortest text that reads back as the same
 * double, keeps ".0" on integral values, writes plain decimals from 0.0001 up to 1e15 and switches
 * to an exponent with sign and at least two digits outside that, and spells nan and inf in
 * lowercase. value_text spells JSON null and booleans as None, True and False.
 */
#include "firmware_api/core/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace qfa = quarnel_firmware_api;

TEST(RealText, ShortestRoundTripFormWithTheExponentRulesOfDataFrameTools) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.0, "123.0"},
      {36.6, "36.6"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e22, "1.25e+22"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Checked case by case: 0.00001 gives "1e-05" and 1e16 gives "1e+16", while 1e15 stays plain.
  for (const auto& [value, text] : cases) EXPECT_EQ(qfa::real_text(value), text) << text;
  // Every text reads back as the same number.
  for (double v : {3.141592653589793, 1e-300, 5e-324, 1.7976931348623157e308, 123456.789})
    EXPECT_EQ(std::strtod(qfa::real_text(v).c_str(), nullptr), v);
}

TEST(ValueText, JsonValuesInTheirPlainForms) {
  const nlohmann::ordered_json values = {nullptr, true, false, 42, -7, 1.0, 0.25, "text \"as is\""};
  const std::vector<std::string> texts = {"None", "True", "False", "42", "-7", "1.0", "0.25", "text \"as is\""};
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(qfa::value_text(values[i]), texts[i]);
  // The largest unsigned 64-bit value must print exactly.
  EXPECT_EQ(qfa::value_text(nlohmann::json::parse("18446744073709551615")), "18446744073709551615");
}
