// The library's generic window and scan panel (offscreen, real widgets) on
// emulated dongles: the dongle count rules, a scan that lists sensors of the
// byte-stream service as "name (address)", the selection that means every
// listed device when nothing is selected, and a dongle that cannot be opened.
#include "firmware_api/device_gui/scan_module.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include "firmware_api/device_gui/sample_tool.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

// UUID of the byte-stream service that the panel filters on: peripherals that do not advertise it
// are skipped, so the "Other" sensor below never counts toward "Device count: 2".
constexpr const char* BYTE_STREAM_SERVICE = "00004200-F366-40B2-AC37-70CCE0AA83B1";

// Each peripheral advertises every 20 ms with the same manufacturer data. `last` is the first
// address byte but is shown last in the listed text, so 0x01 becomes "C6:55:44:33:AB:01P". Only
// peripherals with `byte_stream` set get the service UUID.
void add_peripheral(sim::World& world, std::uint8_t last, const std::string& name, bool byte_stream) {
  sim::SimPeripheral::Config c;
  c.address = {last, 0xAB, 0x33, 0x44, 0x55, 0xC6};
  c.address_type = 0;
  c.name = name;
  c.adv_interval = std::chrono::milliseconds(20);
  auto p = std::make_shared<sim::SimPeripheral>(c);
  p->set_manufacturer_data({0xF6, 0x0B, 0x00, 0x01, 0x8B, 0x90});
  if (byte_stream) p->add_advertised_service(sim::uuid_text_to_bytes(BYTE_STREAM_SERVICE));
  world.add_peripheral(p);
}

// Creates the Qt application before any widget is built and uses a 0.3 s scan timeout. The port
// lister captures `ports` by value, so it still returns the same list after this function has
// returned.
std::unique_ptr<qfa_gui::DeviceGui> window_on(std::vector<std::string> ports) {
  velmora::test::qt_app();
  qfa::DeviceSettings settings;
  settings.scan_timeout = 0.3;
  return qfa_gui::make_sample_tool_window({}, settings, [ports] { return ports; });
}

// dynamic_cast yields null when the scan frame is some other type, so every test asserts non-null
// before using the panel.
qfa_gui::ScanFrame* panel_of(qfa_gui::DeviceGui& window) {
  return dynamic_cast<qfa_gui::ScanFrame*>(window.scan_frame());
}

// The panel checks the adapter count as soon as it is built. Zero ports and two ports each show
// their text at once, and pressing Scan neither starts a scan nor changes that text.
TEST(GenericScanPanel, NeedsExactlyOneDongle) {
  sim::World world;
  world.add_dongle();
  world.add_dongle();
  struct Case {
    std::vector<std::string> ports;
    const char* text;
  };
  // Two add_dongle calls make world.ports() return two entries, which gives the multiple-adapter
  // case.
  for (const auto& c : {Case{{}, qfa_gui::NO_ADAPTER_TEXT}, Case{world.ports(), qfa_gui::MULTIPLE_ADAPTERS_TEXT}}) {
    SCOPED_TRACE(c.text);
    auto window = window_on(c.ports);
    auto* panel = panel_of(*window);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->result_label()->text().toStdString(), c.text);
    EXPECT_FALSE(panel->result_label()->isHidden());
    // The click is handled synchronously, so `scanning()` can be checked straight away without
    // pumping events.
    panel->scan_button()->click();
    EXPECT_FALSE(panel->scanning());
    EXPECT_EQ(panel->result_label()->text().toStdString(), c.text);
  }
}

TEST(GenericScanPanel, ListsByteStreamDevicesAndSelectsAllWhenNoneIsSelected) {
  sim::World world;
  world.add_dongle();
  add_peripheral(world, 0x01, "NIMBA AB:01", true);
  add_peripheral(world, 0x02, "NIMBA AB:02", true);
  add_peripheral(world, 0x03, "Other", false);
  auto window = window_on(world.ports());
  auto* panel = panel_of(*window);
  ASSERT_NE(panel, nullptr);
  // The generic window's fixed look: its title, a 500×800 size, no icon, and "Record" as the last
  // notebook tab.
  EXPECT_EQ(window->root()->windowTitle(), "Update and Recording Tool");
  EXPECT_EQ(window->root()->size(), QSize(500, 800));
  EXPECT_TRUE(window->root()->windowIcon().isNull());
  EXPECT_EQ(window->notebook()->tabText(window->notebook()->count() - 1), "Record");
  // Nothing scans until asked; stopping then does nothing.
  EXPECT_FALSE(panel->scanning());
  int stopped = 0;
  // The hook counts stop notifications. Calling scan_stop_cb before any scan has started must not
  // fire it.
  panel->_scan_stopped_ext_cb = [&] { ++stopped; };
  panel->scan_stop_cb();
  EXPECT_EQ(stopped, 0);

  panel->scan_button()->click();
  EXPECT_TRUE(panel->scanning());
  // Waits up to 20 s for both byte-stream peripherals to show up in the count.
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return panel->count_label()->text() == QStringLiteral("Device count: 2"); }, 20s));
  panel->stop_button()->click();
  // Stopping finishes asynchronously, so the test pumps events until scanning ends before checking
  // that the hook fired exactly once.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !panel->scanning(); }));
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(panel->result_label()->text(), "Scan stopped");
  std::vector<std::string> rows;
  for (int i = 0; i < panel->_list_devices()->count(); ++i) {
    rows.push_back(panel->_list_devices()->listbox()->item(i)->text().toStdString());
  }
  // Rows are sorted because the order in which the sensors are discovered is not fixed.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"NIMBA AB:01 (C6:55:44:33:AB:01P)", "NIMBA AB:02 (C6:55:44:33:AB:02P)"}));

  // With no row selected, the selection callback returns every listed device, here 2.
  EXPECT_EQ(window->_selected_devices_cb().size(), 2u);
  // After row 1 is selected, only that device is returned. Its name and address rebuild the row's
  // text exactly, which ties the list rows to the device objects.
  panel->_list_devices()->set_selection({1});
  const auto selected = window->_selected_devices_cb();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(panel->_list_devices()->listbox()->item(1)->text().toStdString(),
            selected[0]->name().value_or("") + " (" + selected[0]->address() + ")");
}

// The port path does not exist, so opening it fails. After the scan ends, the label shows the
// serial-port error prefix, and the Scan button is visible again so the user can retry.
TEST(GenericScanPanel, ADongleThatCannotBeOpenedIsASerialPortError) {
  auto window = window_on({"/dev/velmora-no-such-dongle"});
  auto* panel = panel_of(*window);
  ASSERT_NE(panel, nullptr);
  panel->scan_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !panel->scanning(); }));
  const auto text = panel->result_label()->text().toStdString();
  // rfind(prefix, 0) == 0 is a starts-with test, because the rest of the error text comes from the
  // operating system.
  EXPECT_EQ(text.rfind("There has been a serial port error:\nOpening serial port '/dev/velmora-no-such-dongle'", 0), 0u)
      << text;
  EXPECT_TRUE(panel->scan_button()->isVisibleTo(panel));
}

// Closing the shown window during a scan ends in root() returning null once events have been
// processed. The test then checks that destroying the window does not hang.
TEST(GenericWindow, ClosingTheWindowWhileScanningEndsTheLoop) {
  sim::World world;
  world.add_dongle();
  add_peripheral(world, 0x01, "NIMBA AB:01", true);
  auto window = window_on(world.ports());
  panel_of(*window)->scan_button()->click();
  window->root()->show();
  window->root()->close();
  EXPECT_TRUE(velmora::test::process_events_until([&] { return window->root() == nullptr; }));
  // The destructor waits for the job thread: the loop ends after its pass.
  window.reset();
}

}  // namespace
