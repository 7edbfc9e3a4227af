#include "firmware_api/sensor/storage_format.hpp"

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
  return names;
}

}  // namespace quarnel_firmware_api
