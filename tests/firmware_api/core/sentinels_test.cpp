/*
 * Tests the NotSet and Automatic sentinels and Maybe. Both sentinels test false, equal only
 * themselves, differ from nullptr, nullopt and false, and print their names; Maybe tells an
 * argument never given apart from an explicit nullopt.
 */
#include "firmware_api/core/sentinels.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qfa = quarnel_firmware_api;

TEST(Sentinels, TestFalseAndDifferFromNullFalseAndEachOther) {
  EXPECT_FALSE(static_cast<bool>(qfa::NotSet));
  EXPECT_FALSE(static_cast<bool>(qfa::Automatic));
  EXPECT_TRUE(qfa::NotSet == qfa::NotSet);
  EXPECT_TRUE(qfa::Automatic == qfa::Automatic);
  EXPECT_FALSE(qfa::NotSet == nullptr);
  EXPECT_FALSE(qfa::NotSet == std::nullopt);
  EXPECT_FALSE(qfa::NotSet == false);
  EXPECT_FALSE(qfa::Automatic == nullptr);
  EXPECT_FALSE(qfa::Automatic == false);
  EXPECT_FALSE(qfa::Automatic == qfa::NotSet);
  EXPECT_TRUE(qfa::Automatic != qfa::NotSet);

  std::ostringstream out;
  out << qfa::NotSet << " " << qfa::Automatic;
  EXPECT_EQ(out.str(), "NotSet Automatic");
}

TEST(Maybe, TellsNotGivenFromExplicitNone) {
  auto pick = [](qfa::Maybe<std::string> address = qfa::NotSet) {
    return address.value_or_default(std::string("own")).value_or("<none>");
  };
  EXPECT_EQ(pick(), "own");
  EXPECT_EQ(pick(std::nullopt), "<none>");
  EXPECT_EQ(pick("C6:55:44:33:22:11"), "C6:55:44:33:22:11");
  EXPECT_EQ(pick(std::optional<std::string>("x")), "x");

  qfa::Maybe<int> not_given;
  EXPECT_TRUE(not_given == qfa::NotSet);
  EXPECT_FALSE(not_given.is_set());
  // Reading a Maybe that was never set throws ValueError.
  EXPECT_THROW(not_given.value(), qfa::ValueError);
  qfa::Maybe<int> none = std::nullopt;
  // An explicit nullopt counts as set, though it holds no value.
  EXPECT_TRUE(none.is_set());
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(qfa::Maybe<int>(3).value(), 3);
}
