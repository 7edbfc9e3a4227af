// The sensor's storage formats as the host sees them: the columns each
// format stores and the columns of the CSV files made of them.
//
// Threads: constants; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quarnel_firmware_api {

// The column names of one storage format.
struct ColumnNames {
  std::vector<std::string> history;
  std::vector<std::string> fw_native;
  std::vector<std::string> csv;  // empty: the native names are used
};
// Storage formats 0 and 1.
const std::map<int, ColumnNames>& COLUMN_NAMES();

}  // namespace quarnel_firmware_api
