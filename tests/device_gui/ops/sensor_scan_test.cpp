// The scan panel's row filter over address texts.
#include "device_gui/ops/sensor_scan.hpp"

#include <gtest/gtest.h>

namespace ops = device_gui::ops;

namespace {

// Each case pairs a filter text with the row indexes it must select from the four addresses, in
// address order.
TEST(FilterRows, TermsMatchColonFreeAddressesOnce) {
  const std::vector<std::string> addresses{"C6:55:44:33:AB:76", "C6:55:44:33:DE:01", "C6:55:44:33:12:34",
                                           "C6:55:AB:76:DE:00"};
  struct Case {
    std::string text;
    std::vector<int> rows;
  };
  // Terms split at commas and match without colons or case: "ab:76, DE" hits rows 0 and 3 by AB76
  // and rows 1 and 3 by DE, yet row 3 comes once; blank terms match nothing.
  for (const auto& c : std::vector<Case>{
           {"ab:76, DE", {0, 1, 3}}, {"bd12", {}}, {"3312", {2}}, {" , ,, ", {}}, {"", {}}, {"c6", {0, 1, 2, 3}}}) {
    EXPECT_EQ(ops::filter_rows(c.text, addresses), c.rows) << c.text;
  }
}

}  // namespace
