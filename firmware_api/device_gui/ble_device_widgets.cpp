/*
 * Keeps a `Table` whose rows are devices, matched by BLE address. It also keeps a parallel
 * `devices_` list, so row indexes and device indexes stay equal. `add_message` either appends a
 * row or updates its "Status" cell, then hangs a time-stamped child row under it. `history` reads
 * those child rows back. `clear_content` empties both the tree and the device list so they stay in
 * step.
 */
#include "firmware_api/device_gui/ble_device_widgets.hpp"

#include <QDateTime>
#include <QHeaderView>
#include <QTreeWidget>
#include <algorithm>

namespace quarnel_firmware_api::device_gui {

DeviceTable::DeviceTable(QWidget* parent, const std::vector<std::string>& row_names,
                         const std::vector<DeviceRef>& devices)
    : Table(parent, {"Status", ""}, row_names, "Devices"), devices_(devices) {
  setObjectName("device_table");
  treeview()->setRootIsDecorated(true);  // rows unfold into their history
  auto* header = treeview()->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(SPACER_COLUMN_WIDTH_PX);
  // The name column can be resized by the user, Status takes the spare width, and the spacer keeps
  // a fixed 10 px.
  header->setSectionResizeMode(0, QHeaderView::Interactive);
  header->setSectionResizeMode(1, QHeaderView::Stretch);
  header->setSectionResizeMode(2, QHeaderView::Fixed);
  header->resizeSection(0, 240);
  header->resizeSection(2, SPACER_COLUMN_WIDTH_PX);
}

int DeviceTable::row_of(const std::string& address) const {
  // This is a linear search by address, and the first match wins, so duplicate addresses map to
  // the earlier row.
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceRef& d) { return d.address == address; });
  return it == devices_.end() ? -1 : static_cast<int>(it - devices_.begin());
}

void DeviceTable::add_message(const DeviceRef& device, const std::string& message) {
  int row = row_of(device.address);
  if (row < 0) {
    // The message becomes the new row's first data cell ("Status"). The device is appended right
    // after, so its index in `devices_` equals its row number.
    add_row(device.name + " (" + device.address + ")", {message});
    devices_.push_back(device);
    row = n_rows() - 1;
  } else {
    // Data column 0 is tree column 1, the "Status" cell.
    set_cell(row, 0, message);
  }
  auto* item = row_item(row);
  const QString text = QString::fromStdString(message);
  // The tooltip on the Status cell shows the full latest message even when the column cuts it.
  item->setToolTip(1, text);
  // Giving the row as parent makes the row own the entry, so deleting the row also deletes its
  // history.
  auto* entry = new QTreeWidgetItem(item);
  entry->setText(0, QDateTime::currentDateTime().toString("dd.MM.yyyy hh:mm:ss"));
  entry->setText(1, text);
  entry->setToolTip(1, text);
}

void DeviceTable::clear_content() {
  Table::clear_content();
  // The device list is cleared too; otherwise `row_of` would return rows that no longer exist.
  devices_.clear();
}

void DeviceTable::fix_row_name_column_width(int width_px) {
  auto* header = treeview()->header();
  // Switching the mode to Fixed stops the user from dragging the name column.
  header->setSectionResizeMode(0, QHeaderView::Fixed);
  header->resizeSection(0, width_px);
}

std::vector<std::pair<std::string, std::string>> DeviceTable::history(int row) const {
  std::vector<std::pair<std::string, std::string>> out;
  // A row out of range has no item, so the result is empty.
  if (const auto* item = row_item(row)) {
    for (int i = 0; i < item->childCount(); ++i) {
      out.emplace_back(item->child(i)->text(0).toStdString(), item->child(i)->text(1).toStdString());
    }
  }
  return out;
}

}  // namespace quarnel_firmware_api::device_gui
