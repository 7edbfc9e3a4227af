// The scan panel in the main window (offscreen, real widgets) scanning two
// emulated dongles: rows, the filter typed into its entry, passes that fail
// when a dongle is pulled, repeated sightings and restarting.
#include "device_gui/ui/scan_module.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <set>

#include "firmware_api/core/log.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;

namespace {

constexpr const char* BYTE_STREAM_SERVICE = "00004200-F366-40B2-AC37-70CCE0AA83B1";

// Manufacturer data of a sensor in `state` (1 ready, 2 logging).
bgapi::Bytes sensor_data(std::uint8_t state) { return {0xF6, 0x0B, 0x00, state, 0x8B, 0x90}; }

std::shared_ptr<sim::SimPeripheral> peripheral(sim::World& world, const bgapi::BdAddr& address, const std::string& name,
                                               const char* service) {
  sim::SimPeripheral::Config config;
  config.address = address;
  config.address_type = 0;
  config.name = name;
  config.adv_interval = std::chrono::milliseconds(20);
  auto p = std::make_shared<sim::SimPeripheral>(config);
  p->set_manufacturer_data(sensor_data(1));
  if (service) p->add_advertised_service(sim::uuid_text_to_bytes(service));
  world.add_peripheral(p);
  return p;
}

class ScanWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    world.add_dongle();
    world.add_dongle();
    first = peripheral(world, {0xCD, 0xAB, 0x33, 0x44, 0x55, 0xC6}, "NIMBA AB:CD", BYTE_STREAM_SERVICE);
    second =
        peripheral(world, {0x01, 0xDE, 0x33, 0x44, 0x55, 0xC6}, "NIMBA DE:01", "00002100-5B1E-4347-B07C-97B514DAE121");
    peripheral(world, {0x02, 0xEE, 0x33, 0x44, 0x55, 0xC6}, "Other", nullptr);
    add_peripherals();
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.4;
    gui = std::make_unique<ui::DeviceGui>(
        "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
        std::vector<ui::TabDefinition>{}, settings, [this] { return world.ports(); });
    frame = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
  }

  virtual void add_peripherals() {}

  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < frame->_list_devices()->count(); ++i)
      out.push_back(frame->_list_devices()->listbox()->item(i)->text().toStdString());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The addresses of the selected rows.
  std::set<std::string> selected() const {
    std::set<std::string> out;
    for (const auto& device : gui->_selected_devices_cb()) out.insert(device->address());
    return out;
  }

  bool found(int n) const {
    return velmora::test::process_events_until(
        [&] { return frame->found_label()->text() == QStringLiteral("Devices found: %1").arg(n); });
  }

  bool idle() const {
    return velmora::test::process_events_until([&] { return !frame->scanning(); });
  }

  sim::World world;
  std::shared_ptr<sim::SimPeripheral> first;
  std::shared_ptr<sim::SimPeripheral> second;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::ScanFrame* frame = nullptr;
};

TEST_F(ScanWindowTest, ListsSensorsOfEitherServiceOnceAndClosesAfterThePass) {
  ASSERT_NE(frame, nullptr);
  gui->root()->show();
  // Nothing in the panel widens the window; the panel lines up with the notebook.
  EXPECT_EQ(gui->root()->size(), QSize(600, 850));
  EXPECT_EQ(frame->_list_devices()->mapTo(gui->root(), QPoint(0, 0)).x(),
            gui->notebook()->mapTo(gui->root(), QPoint(0, 0)).x());
  EXPECT_EQ(gui->root()->windowTitle(), "Velmora");
  EXPECT_FALSE(gui->root()->windowIcon().isNull());
  EXPECT_EQ(frame->dongles_label()->text(), "BLE dongles: 2");
  EXPECT_TRUE(frame->scanning());
  // The device advertising neither service stays out.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return frame->found_label()->text() == "Devices found: 2"; }));
  EXPECT_EQ(rows(), (std::vector<std::string>{"NIMBA C6:55:44:33:AB:CDP (ANT 43981)    ready",
                                              "NIMBA C6:55:44:33:DE:01P (ANT 56833)    ready"}));

  gui->set_device_selection({1});
  EXPECT_EQ(frame->label_num_selected()->text(), "Devices selected: 1");
  EXPECT_EQ(gui->_selected_devices_cb().size(), 1u);
  gui->set_device_selection({});
  EXPECT_EQ(frame->label_num_selected()->text(), "Devices selected: 0");
  EXPECT_TRUE(gui->_selected_devices_cb().empty());

  gui->root()->close();
  EXPECT_NE(gui->root(), nullptr);  // waits for the pass
  EXPECT_TRUE(velmora::test::process_events_until([&] { return gui->root() == nullptr; }));
}

TEST_F(ScanWindowTest, StopShowsResultAndClosingWhileIdleIsImmediate) {
  gui->root()->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(gui->root()));
  QTest::mouseClick(frame->stop_button(), Qt::LeftButton);
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !frame->scanning(); }));
  EXPECT_EQ(frame->result_label()->text(), "Scan stopped");
  EXPECT_FALSE(frame->stop_button()->isVisibleTo(frame));
  EXPECT_TRUE(frame->scan_button()->isVisibleTo(frame));
  // The focus moves to the button that replaced the stop button, not on to the filter entry.
  EXPECT_TRUE(frame->scan_button()->hasFocus());
  gui->root()->close();
  EXPECT_TRUE(
      velmora::test::process_events_until([&] { return gui->root() == nullptr; }, std::chrono::milliseconds(500)));
}

// Typed into the entry, the filter selects matching rows and replaces any
// selection made with the mouse.
class ScanFilterTest : public ScanWindowTest {
 protected:
  void add_peripherals() override {
    peripheral(world, {0x00, 0xDE, 0x76, 0xAB, 0x55, 0xC6}, "NIMBA DE:00", BYTE_STREAM_SERVICE);
    peripheral(world, {0x34, 0x12, 0x33, 0x44, 0x55, 0xC6}, "NIMBA 12:34", BYTE_STREAM_SERVICE);
  }
};

TEST_F(ScanFilterTest, TypedTermsSelectMatchingRowsAndReplaceTheMouseSelection) {
  ASSERT_TRUE(found(4));
  auto* list = frame->_list_devices()->listbox();
  auto* entry = frame->filter_entry();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
  ASSERT_EQ(frame->label_num_selected()->text(), "Devices selected: 1");

  struct Case {
    const char* typed;
    std::set<std::string> addresses;
  };
  const std::string ab_cd = "C6:55:44:33:AB:CDP", de_01 = "C6:55:44:33:DE:01P", de_00 = "C6:55:AB:76:DE:00P",
                    one_two = "C6:55:44:33:12:34P";
  for (const auto& c : std::vector<Case>{
           // A row matching both terms counts once.
           {"ab:76, DE", {de_01, de_00}},
           {"bd12", {}},
           {"3312", {one_two}},
           {" , ,", {}},
           {"ab", {ab_cd, de_00}},
           {"c6", {ab_cd, de_01, de_00, one_two}},
       }) {
    SCOPED_TRACE(c.typed);
    // Everything selected in the entry goes with the first key typed.
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(entry, c.typed);
    EXPECT_EQ(entry->text(), c.typed);
    EXPECT_EQ(selected(), c.addresses);
    EXPECT_EQ(frame->label_num_selected()->text(), QStringLiteral("Devices selected: %1").arg(c.addresses.size()));
  }

  // Erasing widens the selection again; an empty entry selects nothing.
  entry->setText("33:12");
  QTest::keyClick(entry, Qt::Key_End);
  for (int i = 0; i < 3; ++i) QTest::keyClick(entry, Qt::Key_Backspace);
  EXPECT_EQ(selected(), (std::set<std::string>{ab_cd, de_01, one_two}));
  for (int i = 0; i < 2; ++i) QTest::keyClick(entry, Qt::Key_Backspace);
  EXPECT_TRUE(selected().empty());
  EXPECT_EQ(frame->label_num_selected()->text(), "Devices selected: 0");
  EXPECT_EQ(frame->found_label()->text(), "Devices found: 4");
}

// Keys that edit or copy a selection in the entry act on that selection only.
TEST_F(ScanFilterTest, EditingAndCopyingKeysActOnTheEntrySelectionOnce) {
  ASSERT_TRUE(found(4));
  auto* entry = frame->filter_entry();
  struct Case {
    const char* text;
    int selection_start, selection_length;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* after;
    std::size_t selected_rows;
  };
  for (const auto& c : std::vector<Case>{
           {"ab:76", 2, 3, Qt::Key_Backspace, {}, "ab", 2},
           {"ab:76", 0, 2, Qt::Key_Delete, {}, ":76", 1},
           {"de", 0, 2, Qt::Key_C, Qt::ControlModifier, "de", 2},
           {"3312", 2, 2, Qt::Key_Left, Qt::ShiftModifier, "3312", 1},
           {"3312", 2, 2, Qt::Key_9, {}, "339", 0},
       }) {
    SCOPED_TRACE(c.text + std::string(" ") + c.after);
    entry->setText(c.text);
    entry->setSelection(c.selection_start, c.selection_length);
    QTest::keyClick(entry, c.key, c.modifiers);
    EXPECT_EQ(entry->text(), c.after);
    EXPECT_EQ(selected().size(), c.selected_rows);
  }
}

// Pulling the dongle a pass runs on ends the loop with the failure shown;
// a new scan goes on with the dongle left, and with none left the borrow
// failure is shown.
TEST_F(ScanWindowTest, PassOnAPulledDongleFailsTheLoopAndANewScanUsesTheOtherDongle) {
  velmora::test::LogCapture log;
  std::vector<std::string> shown;
  for (std::size_t pulled = 0; pulled < 2; ++pulled) {
    SCOPED_TRACE(pulled);
    ASSERT_TRUE(found(2));
    // Passes borrow the first dongle that opens: the one pulled last time is gone.
    auto& dongle = world.dongle(pulled);
    ASSERT_TRUE(velmora::test::process_events_until([&] { return dongle.stats().scanning; }));
    dongle.unplug();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(frame->result_label()->isVisibleTo(frame));
    shown.push_back(frame->result_label()->text().toStdString());
    EXPECT_TRUE(frame->scan_button()->isVisibleTo(frame));
    EXPECT_EQ(frame->found_label()->text(), "Devices found: 2");  // the rows of the loop stay

    QTest::mouseClick(frame->scan_button(), Qt::LeftButton);
    EXPECT_TRUE(frame->scanning());
  }
  ASSERT_TRUE(idle());
  shown.push_back(frame->result_label()->text().toStdString());
  EXPECT_EQ(shown.back(), "Process failed: Cannot connect to previously available dongle.");
  EXPECT_EQ(frame->found_label()->text(), "Devices found: 0");

  // Each failure is logged with its kind and shown with its text.
  std::vector<std::string> failures;
  for (const auto& message : log.messages("ERROR")) {
    if (message.rfind("scan_module: ", 0) == 0) failures.push_back(message);
  }
  ASSERT_EQ(failures.size(), shown.size());
  EXPECT_EQ(failures.back(), "scan_module: BleDongleError Cannot connect to previously available dongle.");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto text = failures[i].substr(failures[i].find(' ', std::string("scan_module: ").size()) + 1);
    EXPECT_EQ(shown[i], "Process failed: " + text);
  }
}

// A sensor seen in every pass keeps the row of its first sighting until the
// scan is started again, which clears the list, the entry and the counts.
TEST_F(ScanWindowTest, RepeatedSightingsKeepOneRowAndRestartingClearsTheList) {
  velmora::test::LogCapture log;
  qfa::log::set_debug();
  const auto passes = [&] {
    const auto messages = log.messages("DEBUG");
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.rfind("Discovered devices", 0) == 0; });
  };
  ASSERT_TRUE(found(2));
  second->set_manufacturer_data(sensor_data(2));
  // Two more passes: the later one ran wholly after the change.
  const auto seen = passes();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return passes() >= seen + 2; }));
  qfa::log::set_level(qfa::log::ROOT, spdlog::level::info);
  EXPECT_EQ(rows(), (std::vector<std::string>{"NIMBA C6:55:44:33:AB:CDP (ANT 43981)    ready",
                                              "NIMBA C6:55:44:33:DE:01P (ANT 56833)    ready"}));
  EXPECT_EQ(frame->found_label()->text(), "Devices found: 2");

  frame->scan_stop_cb();
  ASSERT_TRUE(idle());
  world.remove_peripheral(first->address());
  frame->filter_entry()->setText("DE");
  gui->set_device_selection({0, 1});
  QTest::mouseClick(frame->scan_button(), Qt::LeftButton);
  EXPECT_TRUE(frame->scanning());
  EXPECT_EQ(frame->_list_devices()->count(), 0);
  EXPECT_TRUE(frame->filter_entry()->text().isEmpty());
  EXPECT_EQ(frame->found_label()->text(), "Devices found: 0");
  EXPECT_EQ(frame->label_num_selected()->text(), "Devices selected: 0");
  EXPECT_FALSE(frame->result_label()->isVisibleTo(frame));
  EXPECT_TRUE(frame->stop_button()->isVisibleTo(frame));

  ASSERT_TRUE(found(1));
  EXPECT_EQ(rows(), (std::vector<std::string>{"NIMBA C6:55:44:33:DE:01P (ANT 56833)    logging"}));
}

}  // namespace
