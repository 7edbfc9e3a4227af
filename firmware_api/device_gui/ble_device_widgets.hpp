// The device table the tabs show their per-device results in: one row per
// device (told apart by BLE address) whose "Status" holds the latest message,
// unfolding into the time-stamped history of all its messages.
//
// Threads: GUI thread only. Ownership: Qt parent ownership.
#pragma once

#include <string>
#include <vector>

#include "firmware_api/device_gui/custom_widgets.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"

namespace quarnel_firmware_api::device_gui {

class DeviceTable : public Table {
  Q_OBJECT
 public:
  // Width of the unnamed second column, which does not stretch.
  static constexpr int SPACER_COLUMN_WIDTH_PX = 10;

  explicit DeviceTable(QWidget* parent = nullptr, const std::vector<std::string>& row_names = {},
                       const std::vector<DeviceRef>& devices = {});

  // Sets the device's row "Status" to `message` (appending the row, named
  // "name (address)", for a new device) and adds a collapsed child row named
  // with the local time "dd.MM.yyyy hh:mm:ss" holding the message.
  void add_message(const DeviceRef& device, const std::string& message);
  // Removes all rows with their histories and forgets all devices.
  void clear_content();
  // Fixes the row-name column at `width_px` without stretching.
  void fix_row_name_column_width(int width_px);

  // The row of the device with that address, or -1.
  int row_of(const std::string& address) const;
  // The history of a row: (time stamp, message) per child row, in arrival order.
  std::vector<std::pair<std::string, std::string>> history(int row) const;

 private:
  std::vector<DeviceRef> devices_;  // in row order
};

}  // namespace quarnel_firmware_api::device_gui
