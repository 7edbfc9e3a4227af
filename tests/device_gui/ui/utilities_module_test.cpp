// The Utilities tab in the real main window (offscreen), driving simulated
// sensors of several firmware profiles over emulated dongles and the mock
// device management server: the run every utility action shares, the
// device info read-out, set state with its questions, and DMS sync.
//
// Message boxes are answered by `BoxAnswerer`, which looks for the active
// modal box from a timer (timers keep firing inside the box's own loop) and
// keeps its text.
#include "device_gui/ui/utilities_module.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/set_status.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "firmware_api/core/log.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_boxes.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/tab_fixture.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

using BoxAnswerer = velmora::test::ModalBoxAnswerer;

// True when some record (at `level`, or any) contains `text`.
bool logged(const velmora::test::LogCapture& log, const std::string& text, std::string_view level = {}) {
  // Fetches the captured records once, filtered by level (an empty level takes every record), then
  // matches by substring, so a tag such as "device_info" also matches any longer line that
  // contains it.
  const auto messages = log.messages(level);
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Only profile, status and recorded hours differ from the defaults; the tests give 0.2 hours to
// sensors that must hold logged data and leave 0 otherwise.
sim::SensorSetup sensor(sim::FirmwareProfile profile, sim::DeviceStatus status, double hours = 0.0) {
  sim::SensorSetup s;
  s.profile = profile;
  s.status = status;
  s.recorded_hours = hours;
  return s;
}

// Reverses the model's address, held most significant byte first, into the order the world's reach
// table takes: C6:00:00:00:00:01 becomes the bytes 01 00 00 00 00 C6.
sim::BdAddr bd_addr(const sim::SensorModel& model) {
  sim::BdAddr out{};
  const auto& msb_first = model.address();
  std::reverse_copy(msb_first.begin(), msb_first.end(), out.begin());
  return out;
}

// Each test builds the world with `start`, selects rows by sensor index and reads the result from
// the tab's status line and per-device rows.
class UtilitiesTabTest : public velmora::test::TabFixture {
 protected:
  void start(std::vector<sim::SensorSetup> sensors) {
    // Two emulated dongles; the pool-failure test unplugs both.
    start_simulation(std::move(sensors), 2);
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
    // Listed live, as the machine's ports are: a test pulls dongles.
    open_window({velmora::test::utilities_tab(simulation->servers().token())},
                velmora::test::quick_device_settings(0), Ports::Live);
    // The window has one tab, so frame 0 is the Utilities tab; only it is asserted, and `scan` is
    // read only in the no-selection test.
    tab = dynamic_cast<ui::UtilitiesFrame*>(gui->tab_frames().at(0));
    scan = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
    ASSERT_NE(tab, nullptr);
  }

  std::string status_line() const { return tab->_label_update_title()->text().toStdString(); }

  // Polls with events processed until the status line equals `result` exactly, for up to 60 s; on
  // timeout it returns false, and the callers print the line actually shown.
  bool finished(const std::string& result) {
    return velmora::test::process_events_until([&] { return status_line() == result; }, 60s);
  }

  // The messages of a device's row, oldest first.
  std::vector<std::string> row_messages(std::size_t sensor) { return row_history(*tab->_device_table(), sensor); }

  // The idle look between runs: both buttons enabled, the state list readonly (a run makes it
  // disabled) and the progress bar and its title hidden.
  bool window_enabled() const {
    return tab->button("Get device info")->isEnabled() && tab->button("Set state")->isEnabled() &&
           tab->_combobox_dev_status()->state() == qfa_gui::FieldState::readonly &&
           !tab->_progressbar_update()->isVisibleTo(tab) && !tab->_label_progressbar_title()->isVisibleTo(tab);
  }

  ui::UtilitiesFrame* tab = nullptr;
  ui::ScanFrame* scan = nullptr;
};

TEST_F(UtilitiesTabTest, LayoutShowsEveryButton) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  // Every button listed in the layout table must be found by its text.
  for (const auto& place : ui::UTILITY_BUTTONS) EXPECT_NE(tab->button(place.text), nullptr) << place.text;
  const auto* combo = tab->_combobox_dev_status();
  EXPECT_EQ(combo->values(), (std::vector<std::string>{"Logging", "Download ready", "Measuring", "Shipping", "Ready",
                                                       "Factory reset"}));
  // The first state is preselected, so "Set state" has a target without any choice.
  EXPECT_EQ(combo->input(), "Logging");
  EXPECT_EQ(combo->state(), qfa_gui::FieldState::readonly);
  EXPECT_EQ(tab->_device_table()->treeview()->header()->sectionSize(0), ui::ROW_NAME_COLUMN_WIDTH_PX);
  EXPECT_TRUE(window_enabled());
  EXPECT_TRUE(status_line().empty());
  EXPECT_EQ(gui->notebook()->tabText(0), "Utilities");
}

// With nothing selected the click only writes the status line: the row added beforehand stays,
// scanning goes on, and no run is logged.
TEST_F(UtilitiesTabTest, NoSelectionOnlyChangesTheStatusLine) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  tab->_device_table()->add_message({"earlier", "C6:00:00:00:00:01", {}}, "kept");
  velmora::test::LogCapture log;
  tab->button("Get device info")->click();
  EXPECT_EQ(status_line(), "No device(s) selected");
  EXPECT_EQ(tab->_device_table()->n_rows(), 1);
  EXPECT_TRUE(scan->scanning());
  EXPECT_TRUE(window_enabled());
  EXPECT_FALSE(logged(log, "device_info"));
}

TEST_F(UtilitiesTabTest, DeviceInfoOfThreeDevicesWithTheSecondFailing) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY),
         sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY),
         sensor(sim::FirmwareProfile::AntOnlyHr, sim::DeviceStatus::SHIPPING)});
  // The firmware channel names come from the server before any sensor is
  // connected: no link waits open for the server's answer.
  auto connected_before_names = std::make_shared<std::atomic<int>>(0);
  // Wraps each peripheral's connection handler, keeping the previous one as `next`, and counts
  // connections made while no request path to the server yet contains "channel".
  for (const auto& peripheral : simulation->world().peripherals()) {
    peripheral->on_connection = [servers = &simulation->servers(), connected_before_names,
                                 next = peripheral->on_connection](bool connected) {
      if (connected) {
        const auto requests = servers->requests();
        if (std::none_of(requests.begin(), requests.end(),
                         [](const auto& r) { return r.path.find("channel") != std::string::npos; })) {
          ++*connected_before_names;
        }
      }
      // Chains to the handler that was there before, so the simulation keeps its own connection
      // handling.
      if (next) next(connected);
    };
  }
  select({0, 1, 2});
  // Makes the second sensor unreachable from both dongles, which is why it alone fails below.
  for (std::size_t d = 0; d < 2; ++d) simulation->world().set_reach(d, bd_addr(*model(1)), {false, -60});
  // The selection in list order: the order of the run.
  std::vector<std::string> addresses;
  std::string last_name;
  // The selection comes back in list order, which is the order the run visits; the last name is
  // expected in the progress title after the run.
  for (const auto& device : gui->_selected_devices_cb()) {
    addresses.push_back(device->address());
    last_name = device->name().value_or("");
  }
  ASSERT_EQ(addresses.size(), 3u);
  velmora::test::LogCapture log;
  tab->button("Get device info")->click();
  // The run has started: the whole window is disabled until it ends.
  EXPECT_EQ(status_line(), "Get device info...");
  EXPECT_FALSE(tab->button("Get device info")->isEnabled());
  EXPECT_EQ(tab->_combobox_dev_status()->state(), qfa_gui::FieldState::disabled);
  EXPECT_TRUE(tab->_progressbar_update()->isVisibleTo(tab));

  // One device failed: the status line says so and its row stands out.
  ASSERT_TRUE(finished("Device info fetched: 1 of 3 devices failed")) << status_line();
  // Zero means every connection came after a channel request reached the server.
  EXPECT_EQ(connected_before_names->load(), 0);
  // Only the failed row (index 1) has the failure colour, and only it has an icon in column 0.
  for (std::size_t d = 0; d < 3; ++d) {
    const auto* item = tab->_device_table()->row_item(tab->_device_table()->row_of(model(d)->address_text()));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->foreground(1).color() == ui::FAILED_ROW_COLOR, d == 1) << d;
    EXPECT_EQ(item->icon(0).isNull(), d != 1) << d;
  }
  EXPECT_TRUE(window_enabled());
  // The bar is reset to 0 at the end, but its hidden title keeps the last device's text, "Device 3
  // / 3".
  EXPECT_EQ(tab->_progressbar_update()->value(), 0);
  EXPECT_EQ(tab->_label_progressbar_title()->text().toStdString(), "Processing " + last_name + " (Device 3 / 3)");

  const auto first = row_messages(0);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(first.front(), "Connecting to device '" + model(0)->name() + "'");
  EXPECT_EQ(first[1], "ANT ID: " + std::to_string(model(0)->ant_number()));
  EXPECT_EQ(first.back().rfind("Sensor data: Tskin=", 0), 0u);
  const auto second = row_messages(1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.back().rfind("Error: ", 0), 0u) << second.back();
  const auto third = row_messages(2);
  ASSERT_EQ(third.size(), 14u);  // ANT-only firmware: one pairing line
  EXPECT_EQ(third.back(), "Sensor data: no read-out in current device state");
  // The row shows the latest message.
  const int row = tab->_device_table()->row_of(model(2)->address_text());
  EXPECT_EQ(tab->_device_table()->cell(row, 0), third.back());

  // The run logs its tag with the selected addresses, its result line, each device's lines at INFO
  // under its address, and the failing device at ERROR.
  EXPECT_TRUE(logged(log, "device_info: for " + ui::address_list_text(addresses), "INFO"));
  EXPECT_TRUE(logged(log, "device_info: Device info fetched: 1 of 3 devices failed", "INFO"));
  EXPECT_TRUE(logged(log, "[" + model(0)->address_text() + "] ANT ID: ", "INFO"));
  EXPECT_TRUE(logged(log, "[" + model(1)->address_text() + "] ", "ERROR"));
}

// A dialog that returns no input counts as cancelled: the run ends before building a sequence or
// touching any row.
TEST_F(UtilitiesTabTest, ACancelledDialogContactsNoDevice) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  select({0});
  std::atomic<bool> sequence_made{false};
  ui::UtilityAction action;
  action.tag = "user_settings";
  action.start_text = "Set subject info...";
  action.result_text = "Subject info set";
  // An empty `ActionInput` is what the run treats as a cancelled dialog.
  action.input = [] { return ui::ActionInput{}; };
  // Records whether the run ever asked for the device sequence.
  action.sequence = [&](const qfa::Json&) {
    sequence_made = true;
    return ops::DeviceSequence{};
  };
  velmora::test::LogCapture log;
  // Runs the action directly instead of through a button, so the test supplies its own input and
  // sequence.
  ui::run_utility_action(*tab, action);
  ASSERT_TRUE(finished("Cancelled by user"));
  EXPECT_FALSE(sequence_made);
  EXPECT_EQ(tab->_device_table()->n_rows(), 0);
  EXPECT_TRUE(window_enabled());
  // The cancelled input is logged as 'None' together with the address list.
  EXPECT_TRUE(logged(log, "user_settings: 'None' for ['" + model(0)->address_text() + "']"));
  EXPECT_TRUE(logged(log, "user_settings: Cancelled by user"));
}

// Unplugging both dongles after the window has listed them makes the pool fail; the run ends with
// "Process failed: " and the error text, and the error kind goes to the log.
TEST_F(UtilitiesTabTest, APoolFailureEndsTheRunWithProcessFailed) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  select({0});
  simulation->world().dongle(0).unplug();
  simulation->world().dongle(1).unplug();
  velmora::test::LogCapture log;
  tab->button("Sync from DMS")->click();
  ASSERT_TRUE(finished("Process failed: Cannot connect to previously available dongle.")) << status_line();
  EXPECT_TRUE(window_enabled());
  EXPECT_TRUE(logged(log, "sync_dms: BleDongleError Cannot connect to previously available dongle.", "ERROR"));
}

TEST_F(UtilitiesTabTest, FactoryResetAnsweredNoContactsNoDevice) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::READY)});
  select({0});
  // Picks the target state by its shown text, as a user's choice would.
  tab->_combobox_dev_status()->combobox()->setCurrentText("Factory reset");
  BoxAnswerer answer(QMessageBox::No);
  tab->button("Set state")->click();
  ASSERT_TRUE(finished("User aborted change of device state."));
  ASSERT_EQ(answer.texts.size(), 1u);
  // The question gets a "Warning: " prefix, a warning icon and "No" as its default button.
  EXPECT_EQ(answer.texts[0], "Warning: " + ops::factory_reset_question().text);
  EXPECT_EQ(answer.defaults[0], "No");
  EXPECT_EQ(answer.icons[0], QMessageBox::Warning);
  EXPECT_EQ(tab->_device_table()->n_rows(), 0);
  EXPECT_TRUE(window_enabled());
  // Answering No leaves the sensor in its old state and adds no row.
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);
}

TEST_F(UtilitiesTabTest, SetStateAsksFromTheWorkerBeforeErasingDataReadyForDownload) {
  start({sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::DOWNLOAD_READY, 0.2),
         sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING, 0.2)});
  select({0, 1});
  // Both sensors hold 0.2 hours of data; only the DOWNLOAD_READY one is asked about, so one box is
  // expected.
  tab->_combobox_dev_status()->combobox()->setCurrentText("Ready");
  BoxAnswerer answer(QMessageBox::Yes);
  tab->button("Set state")->click();
  // The refusal of the second sensor is no success.
  ASSERT_TRUE(finished("Status setting finished: 1 of 2 devices failed")) << status_line();
  ASSERT_EQ(answer.texts.size(), 1u);
  // The box names the sensor it is about and looks like the erase it is.
  const qfa::DeviceRef first{model(0)->name(), model(0)->address_text(), {}};
  // The per-device box names the sensor as "name (address)" after "Warning - ".
  EXPECT_EQ(answer.texts[0], "Warning - " + model(0)->name() + " (" + model(0)->address_text() +
                                 "): " + ops::download_ready_question(first).text);
  EXPECT_EQ(answer.icons[0], QMessageBox::Warning);
  EXPECT_EQ(answer.defaults[0], "No");
  EXPECT_EQ(row_messages(0).back(), "Device successfully set to 'READY'");
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);
  // Logged data leaves only through "download ready": the sensor refuses.
  EXPECT_EQ(row_messages(1).back(), "Target device state not allowed or not supported.");
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::LOGGING);
}

TEST_F(UtilitiesTabTest, SyncFromDmsWritesTheServersValuesAndRefusesLoggedData) {
  start({sensor(sim::FirmwareProfile::NoDeviceSettings, sim::DeviceStatus::READY),
         sensor(sim::FirmwareProfile::Current, sim::DeviceStatus::LOGGING, 0.2)});
  select({0, 1});
  tab->button("Sync from DMS")->click();
  ASSERT_TRUE(finished("DMS sync finished: 1 of 2 devices failed")) << status_line();
  // The server's stored config for the first sensor is the source the sync must have written.
  const auto config = simulation->servers().device(model(0)->device_id())->config;
  const auto cbta = model(0)->handle(sim::Method::GET, "/cbta/settings").body;
  EXPECT_EQ(cbta["S0"], config["algorithm"]["S0"]);
  // The server's "T1offset" appears on the sensor as "T1off".
  EXPECT_EQ(cbta["T1off"], config["algorithm"]["T1offset"]);
  // The permission shown is the single character derived from the config's key.
  const std::string level(1, *sim::permission_of_key(config["rkey"].get<std::string>()));
  EXPECT_EQ(row_messages(0).back(), "Device settings updated. Permission: " + level);
  EXPECT_EQ(row_messages(1).back(), "Error: Cannot sync while device contains logging data.");
}

}  // namespace
