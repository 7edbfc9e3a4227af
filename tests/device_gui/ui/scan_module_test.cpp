// The scan panel in the main window (offscreen, real widgets) scanning two
// emulated dongles, and the filter's row matching.
#include "device_gui/ui/scan_module.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;

namespace {

TEST(FilterRows, TermsMatchColonFreeAddressesOnce) {
  const std::vector<std::string> addresses{"C6:55:44:33:AB:76", "C6:55:44:33:DE:01", "C6:55:44:33:12:34",
                                           "C6:55:AB:76:DE:00"};
  struct Case {
    std::string text;
    std::vector<int> rows;
  };
  for (const auto& c : std::vector<Case>{
           {"ab:76, DE", {0, 1, 3}}, {"bd12", {}}, {"3312", {2}}, {" , ,, ", {}}, {"", {}}, {"c6", {0, 1, 2, 3}}}) {
    EXPECT_EQ(ui::filter_rows(c.text, addresses), c.rows) << c.text;
  }
}

std::shared_ptr<sim::SimPeripheral> peripheral(sim::World& world, const bgapi::BdAddr& address, const std::string& name,
                                               const char* service) {
  sim::SimPeripheral::Config config;
  config.address = address;
  config.address_type = 0;
  config.name = name;
  config.adv_interval = std::chrono::milliseconds(20);
  auto p = std::make_shared<sim::SimPeripheral>(config);
  p->set_manufacturer_data({0xF6, 0x0B, 0x00, 0x01, 0x8B, 0x90});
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
    peripheral(world, {0xCD, 0xAB, 0x33, 0x44, 0x55, 0xC6}, "NIMBA AB:CD", "00004200-F366-40B2-AC37-70CCE0AA83B1");
    peripheral(world, {0x01, 0xDE, 0x33, 0x44, 0x55, 0xC6}, "NIMBA DE:01", "00002100-5B1E-4347-B07C-97B514DAE121");
    peripheral(world, {0x02, 0xEE, 0x33, 0x44, 0x55, 0xC6}, "Other", nullptr);
    qfa::device_gui::DeviceSettings settings;
    settings.scan_timeout = 0.4;
    gui = std::make_unique<ui::DeviceGui>(
        "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
        std::vector<ui::TabDefinition>{}, settings, [this] { return world.ports(); });
    frame = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < frame->_list_devices()->count(); ++i)
      out.push_back(frame->_list_devices()->listbox()->item(i)->text().toStdString());
    std::sort(out.begin(), out.end());
    return out;
  }

  sim::World world;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::ScanFrame* frame = nullptr;
};

TEST_F(ScanWindowTest, ListsSensorsOfEitherServiceOnceAndClosesAfterThePass) {
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(gui->root()->size(), QSize(600, 850));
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
  frame->scan_stop_cb();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !frame->scanning(); }));
  EXPECT_EQ(frame->result_label()->text(), "Scan stopped");
  EXPECT_FALSE(frame->stop_button()->isVisibleTo(frame));
  EXPECT_TRUE(frame->scan_button()->isVisibleTo(frame));
  gui->root()->close();
  EXPECT_TRUE(
      velmora::test::process_events_until([&] { return gui->root() == nullptr; }, std::chrono::milliseconds(500)));
}

}  // namespace
