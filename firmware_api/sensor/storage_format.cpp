/*
 * Defines the column-name table behind `COLUMN_NAMES()` and the UTC offset text of the files' time
 * labels. The table is a function-local static, so it is built on the first call and every caller
 * then shares the same map.
 */
#include "firmware_api/sensor/storage_format.hpp"

#include <fmt/format.h>

namespace quarnel_firmware_api {

const std::map<int, ColumnNames>& COLUMN_NAMES() {
  static const std::map<int, ColumnNames> names{
      {0,
       {{"timestamp [us]", "temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf_a0 [W/m2]"},
        {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]", "temp_a1 [mC]", "ax", "ay", "az",
         "battery_voltage [mV]", "cbt [mC]"},
        {}}},
      {1,
       {{"timestamp [us]", "temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf [W/m2]", "status"},
        {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hr", "acc_x_y", "acc_z_bat", "cbt [mC]", "status"},
        {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az", "battery_voltage [mV]",
         "cbt [mC]"}}},
  };
  // The reference stays valid for the rest of the program, because the map is never rebuilt or
  // changed.
  return names;
}

std::string utc_offset_text(std::int64_t offset_s) {
  // The sign comes from the offset itself, not from the hours, so -2700 s gives magnitude 2700, 0
  // hours and 45 minutes: "-0045".
  const std::int64_t magnitude = offset_s < 0 ? -offset_s : offset_s;
  return fmt::format("{}{:02}{:02}", offset_s < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

}  // namespace quarnel_firmware_api
