/*
 * Checks the device table. Messages for the same device address collapse into one row. That row's
 * cell shows the latest message, and its folded history keeps every message with a time stamp.
 * Clearing the table removes the rows, forgets the addresses and starts the history afresh. The
 * header keeps its spacer column at a fixed width, and the name column can be pinned to a fixed
 * width. The fixture builds the shared application before the parent window.
 */
#include "firmware_api/device_gui/ble_device_widgets.hpp"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTreeWidget>
#include <regex>

#include "tests/support/qt_app.hpp"

namespace gui = quarnel_firmware_api::device_gui;

namespace {

class DeviceTableTest : public ::testing::Test {
 protected:
  // Declared before window_ so the application exists before the parent widget is built, because
  // members are initialised in declaration order.
  QApplication& app_ = velmora::test::qt_app();
  QWidget window_;
};

bool is_time_stamp(const std::string& text) {
  // regex_match needs the whole text to fit: two digits, a dot, two digits, a dot, four digits, a
  // space, then hh:mm:ss.
  static const std::regex pattern(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2})");
  return std::regex_match(text, pattern);
}

}  // namespace

TEST_F(DeviceTableTest, MessagesForOneAddressShareARowWithTimeStampedHistory) {
  gui::DeviceTable table(&window_);
  EXPECT_EQ(table.treeview()->headerItem()->text(0), "Devices");
  EXPECT_EQ(table.column_name(0), "Status");
  EXPECT_EQ(table.column_name(1), "");

  // Two device objects with the same address are the same device.
  table.add_message({"Nimba A", "C6:55:44:33:22:11", {}}, "Connecting");
  table.add_message({"Nimba B", "D1:00:00:00:00:02P", {}}, "Connecting");
  // This joins row 0 by address. The row name keeps the first object's name, and only the cell and
  // the history take the new message.
  table.add_message({"Nimba A (renamed)", "C6:55:44:33:22:11", {}}, "Battery: 80%");

  ASSERT_EQ(table.n_rows(), 2);
  EXPECT_EQ(table.row_name(0), "Nimba A (C6:55:44:33:22:11)");
  EXPECT_EQ(table.cell(0, 0), "Battery: 80%");
  EXPECT_EQ(table.row_name(1), "Nimba B (D1:00:00:00:00:02P)");
  auto history = table.history(0);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].second, "Connecting");
  EXPECT_EQ(history[1].second, "Battery: 80%");
  EXPECT_TRUE(is_time_stamp(history[0].first)) << history[0].first;
  EXPECT_FALSE(table.row_item(0)->isExpanded());  // history starts folded

  table.clear_content();
  EXPECT_EQ(table.n_rows(), 0);
  // After the clear the address is unknown again, so the lookup gives -1.
  EXPECT_EQ(table.row_of("C6:55:44:33:22:11"), -1);
  table.add_message({"Nimba A", "C6:55:44:33:22:11", {}}, "Again");
  ASSERT_EQ(table.n_rows(), 1);
  EXPECT_EQ(table.history(0).size(), 1u);  // a fresh row, not the old history
}

TEST_F(DeviceTableTest, SpacerColumnKeepsItsWidthAndTheNameColumnCanBeFixed) {
  gui::DeviceTable table(&window_);
  window_.resize(700, 300);
  table.resize(700, 300);
  window_.show();
  // Lets the layout settle so that the header sections have their real sizes before they are read.
  QCoreApplication::processEvents();
  auto* header = table.treeview()->header();
  EXPECT_EQ(header->sectionSize(2), gui::DeviceTable::SPACER_COLUMN_WIDTH_PX);
  EXPECT_EQ(header->sectionResizeMode(2), QHeaderView::Fixed);
  table.fix_row_name_column_width(210);
  EXPECT_EQ(header->sectionSize(0), 210);
  EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
}
