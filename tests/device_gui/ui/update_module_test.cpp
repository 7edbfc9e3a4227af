// The Update tab in the real main window (offscreen), updating simulated
// sensors over emulated dongles from the mock device management server: the
// layout and enable rules, one run over sensors that are refused, fail or get
// updated, questions of two sensors open at once and answered each on its
// own, and a link lost in the middle of the chunk writes.
#include "device_gui/ui/update_module.hpp"
#include "device_gui/ui/utility_action.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTreeWidgetItem>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_boxes.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/tab_fixture.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

using BoxWatcher = velmora::test::BoxWatcher;

// Builds a SensorSetup with only the profile and status set; every other field keeps its default.
sim::SensorSetup sensor(sim::FirmwareProfile profile, sim::DeviceStatus status) {
  sim::SensorSetup s;
  s.profile = profile;
  s.status = status;
  return s;
}

class UpdateTabTest : public velmora::test::TabFixture {
 protected:
  void start(std::vector<sim::SensorSetup> sensors) {
    start_simulation(std::move(sensors), 2);
    // The device management server calls time out after 5 seconds in this tab.
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
    // A machine under load slows the emulated link: the writes get time.
    env.set("VELMORA_FW_REQUEST_TIMEOUT_S", "20");
    // The window has only the Update tab, using the mock servers' token.
    open_window({velmora::test::update_tab(simulation->servers().token())}, velmora::test::quick_device_settings(1));
    tab = dynamic_cast<ui::UpdateFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
    // A charged battery unless a test says otherwise: no battery question.
    for (const auto& m : simulation->sensors()) m->set_battery_override(4.0);
  }

  std::string status_line() const { return tab->label_update_title()->text().toStdString(); }
  // The run is over when the update button is visible again and the status no longer says
  // "Uploading"; during a run that button is hidden. The default limit is 120 seconds.
  bool finished(std::chrono::milliseconds limit = 120s) {
    return velmora::test::process_events_until(
        [&] { return tab->button_update()->isVisibleTo(tab) && status_line().find("Uploading") == std::string::npos; },
        limit);
  }
  std::vector<std::string> row_messages(std::size_t sensor) { return row_history(*tab->device_table(), sensor); }
  bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // A control request of the simulation (faults).
  int control(const std::string& method, const std::string& path, const std::string& body = {}) {
    // Sends a fault-control request to the simulation: PUT with a JSON body, otherwise DELETE.
    // Returns the HTTP status, or -1 when there is no response.
    httplib::Client client(simulation->servers().base_url());
    auto result = method == "PUT" ? client.Put(("/control/" + path).c_str(), body, "application/json")
                                  : client.Delete(("/control/" + path).c_str());
    return result ? result->status : -1;
  }

  ui::UpdateFrame* tab = nullptr;
};

TEST_F(UpdateTabTest, LayoutEnableRulesAndNoSelection) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  // The defaults: channel "current", version "latest", and "nimba" as the second channel offered.
  EXPECT_EQ(tab->entry_channel()->input(), "current");
  EXPECT_EQ(tab->entry_version()->input(), "latest");
  EXPECT_EQ(tab->channels().at(1), "nimba");
  EXPECT_EQ(tab->button_update()->text().toStdString(), "Update devices");
  EXPECT_TRUE(tab->button_update()->isVisibleTo(tab));
  EXPECT_FALSE(tab->button_cancel()->isVisibleTo(tab));
  EXPECT_FALSE(tab->progressbar_update()->isVisibleTo(tab));

  // Disabling swaps the update button for cancel, shows the progress bar and its title, and
  // disables both fields; enabling again restores the normal state.
  tab->_enable_gui(false);
  EXPECT_FALSE(tab->button_update()->isVisibleTo(tab));
  EXPECT_TRUE(tab->button_cancel()->isVisibleTo(tab));
  EXPECT_TRUE(tab->progressbar_update()->isVisibleTo(tab));
  EXPECT_TRUE(tab->label_progressbar_title()->isVisibleTo(tab));
  EXPECT_EQ(tab->entry_channel()->state(), qfa_gui::FieldState::disabled);
  EXPECT_EQ(tab->entry_version()->state(), qfa_gui::FieldState::disabled);
  tab->_enable_gui(true);
  EXPECT_EQ(tab->entry_version()->state(), qfa_gui::FieldState::normal);

  // With no sensor selected, the click starts nothing: only the status changes and the update
  // button stays.
  tab->button_update()->click();
  EXPECT_EQ(status_line(), "No device(s) selected");
  EXPECT_TRUE(tab->button_update()->isVisibleTo(tab));
}

TEST_F(UpdateTabTest, OneRunRefusesFailsAndUpdatesEachSensorInItsRow) {
  // The three sensors cover refusal (logging), failure (no bootloader) and success (ready, current
  // firmware).
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING),
         sensor(sim::FirmwareProfile::NoBootloader, sim::DeviceStatus::READY),
         sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  BoxWatcher boxes;
  select({0, 1, 2});
  // The log capture starts after selection, so it holds only the run's own messages.
  velmora::test::LogCapture log;
  tab->entry_channel()->set_input("solvane");
  tab->button_update()->click();
  // The status changes as soon as the click is handled, before any sensor answers.
  EXPECT_EQ(status_line(), "Uploading new Firmware to the Devices ...");
  EXPECT_TRUE(tab->button_cancel()->isVisibleTo(tab));
  ASSERT_TRUE(finished()) << status_line();
  EXPECT_EQ(status_line(), "Update finished: 2 of 3 devices not updated");
  // No message box opened: every battery reads 4.0, so no battery question is asked.
  EXPECT_TRUE(boxes.texts.empty());

  EXPECT_EQ(row_messages(0).back(), "Device is currently logging or contains saved data.");
  EXPECT_EQ(row_messages(1).back(), "Error: Debug device - please update manually.");
  // The two sensors not updated stand out.
  for (std::size_t d = 0; d < 3; ++d) {
    // Rows are looked up by address. Exactly the two sensors not updated, indexes 0 and 1, get
    // FAILED_ROW_COLOR in column 1.
    const auto* item = tab->device_table()->row_item(tab->device_table()->row_of(model(d)->address_text()));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->foreground(1).color() == ui::FAILED_ROW_COLOR, d < 2) << d;
  }
  const auto third = row_messages(2);
  EXPECT_EQ(third.back(), "Firmware uploaded") << third.back();
  EXPECT_TRUE(has(third, "Uploading new firmware"));
  // The image the server built is what the sensor flashed: its version, and
  // the server's record follows it.
  EXPECT_EQ(model(2)->firmware_version(), "0.5.2");
  EXPECT_TRUE(velmora::test::process_events_until(
      [&] { return simulation->servers().device(model(2)->device_id())->firmware_version == "0.5.2"; }, 5s));
  EXPECT_EQ(model(0)->firmware_version(), "1.4.2");
  const auto infos = log.messages("INFO");
  // The channel and its sensors are logged exactly once for the whole run, not once per sensor.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) { return m.rfind("update_module: channel 'solvane' for ['", 0) == 0; }),
            1);
  EXPECT_TRUE(tab->button_update()->isVisibleTo(tab));
  EXPECT_FALSE(tab->progressbar_update()->isVisibleTo(tab));
  // After the run, the progress bar is hidden and reset to 0.
  EXPECT_EQ(tab->progressbar_update()->value(), 0);
}

TEST_F(UpdateTabTest, TwoSensorsAskAtOnceAndEachIsAnsweredOnItsOwn) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY),
         sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  // A battery override of 3.6, unlike the 4.0 set in start, makes each sensor ask the battery
  // question.
  model(0)->set_battery_override(3.6);
  model(1)->set_battery_override(3.6);
  BoxWatcher boxes;
  select({0, 1});
  tab->entry_channel()->set_input("nimba");
  tab->button_update()->click();
  // Both boxes must be open at the same time, proving that one sensor's question does not hold
  // back the other's.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return boxes.open().size() == 2; }, 60s));
  const std::string question =
      "Current battery level is at 9%.\nWe recommend at least 30% before upgrading.\nReally continue?";
  // Each box names its own sensor, so an answer goes where it is meant to.
  auto box_of = [&](std::size_t sensor) -> QMessageBox* {
    // The title carries the sensor's name and address, which is how each box is matched to its
    // sensor.
    const auto title = "Warning - " + model(sensor)->name() + " (" + model(sensor)->address_text() + ")";
    for (auto* box : boxes.open())
      if (box->windowTitle().toStdString() == title) return box;
    return nullptr;
  };
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_NE(box_of(i), nullptr) << i;
    EXPECT_EQ(box_of(i)->text().toStdString(), question);
    // No is the default button, so pressing Enter declines.
    EXPECT_EQ(box_of(i)->defaultButton(), box_of(i)->button(QMessageBox::No));
  }

  // The second sensor's box first: its sensor goes on while the other box stays open.
  box_of(1)->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return has(row_messages(1), "Battery level check manually skipped."); }, 30s));
  ASSERT_EQ(boxes.open().size(), 1u);
  // The first sensor is still waiting for its answer while the second goes on.
  EXPECT_FALSE(has(row_messages(0), "Battery level check manually skipped."));
  box_of(0)->button(QMessageBox::No)->click();
  ASSERT_TRUE(finished()) << status_line();
  // On channel "nimba", sensor 1 already has the newest firmware, so it reports being up to date.
  EXPECT_EQ(row_messages(1).back(), "Firmware is up to date (1.4.2)");
  // Answering No refuses the update for that sensor.
  EXPECT_EQ(row_messages(0).back(), "Device needs at least 30% battery for firmware upgrade.");
}

TEST_F(UpdateTabTest, ALinkLostDuringTheWritesFailsThatSensorAndANewRunUpdatesIt) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  const auto address = model(0)->address_text();
  // The fault breaks the link once the writes pass 12000 bytes, partway through the chunk writes.
  ASSERT_EQ(control("PUT", "sensors/" + address + "/faults", R"({"link_loss_after_bytes": 12000})"), 200);
  BoxWatcher boxes;
  select({0});
  tab->entry_channel()->set_input("solvane");
  tab->button_update()->click();
  ASSERT_TRUE(finished()) << status_line();
  EXPECT_EQ(status_line(), "Update finished: 1 of 1 device not updated");
  const auto first = row_messages(0);
  EXPECT_TRUE(has(first, "Uploading new firmware"));
  EXPECT_EQ(first.back().rfind("Error: ", 0), 0u) << first.back();
  // The failed sensor keeps its old firmware.
  EXPECT_EQ(model(0)->firmware_version(), "1.4.2");

  // With the fault removed, a second run on the same sensor completes and it reports the new
  // version.
  ASSERT_EQ(control("DELETE", "sensors/" + address + "/faults"), 200);
  select({0});
  tab->button_update()->click();
  ASSERT_TRUE(finished()) << status_line();
  EXPECT_EQ(row_messages(0).back(), "Firmware uploaded");
  EXPECT_EQ(status_line(), "Update complete");
  EXPECT_EQ(model(0)->firmware_version(), "0.5.2");
}

}  // namespace
