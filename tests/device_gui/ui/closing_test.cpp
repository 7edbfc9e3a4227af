// Closing the real main window (offscreen) while a job runs on simulated
// sensors over one emulated dongle: work left on the BLE workers reaches a
// GUI that is gone only through the GUI manager's handle (and is dropped
// there), an update or a download asks before the window goes, and once it
// has gone no sensor that had not started is touched and the window's
// teardown (what holds the process) returns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ui/download_module.hpp"
#include "device_gui/ui/hr_scanning.hpp"
#include "device_gui/ui/update_module.hpp"
#include "device_gui/ui/utilities_module.hpp"
#include "device_gui/ui/utility_action.hpp"
#include "simulator/simulation.hpp"
#include "simulator/world.hpp"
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

using BoxAnswerer = velmora::test::BoxWatcher;

sim::SensorSetup sensor(sim::DeviceStatus status, double hours = 0.0) {
  sim::SensorSetup s;
  s.status = status;
  s.recorded_hours = hours;
  return s;
}

class ClosingTest : public velmora::test::TabFixture {
 protected:
  // Two sensors, one dongle: the second sensor waits for the first.
  void start(std::vector<sim::SensorSetup> sensors) {
    dir = fresh_dir("closing_test");
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
    env.set("VELMORA_FW_REQUEST_TIMEOUT_S", "20");
    start_simulation(std::move(sensors), 1);
    connections.resize(simulation->sensors().size());
    for (std::size_t i = 0; i < simulation->sensors().size(); ++i) count_connections(i);
    for (const auto& m : simulation->sensors()) m->set_battery_override(4.0);

    const auto token = simulation->servers().token();
    open_window({velmora::test::download_tab(), velmora::test::update_tab(token), velmora::test::utilities_tab(token)},
                velmora::test::quick_device_settings(1));
    download = dynamic_cast<ui::DownloadFrame*>(gui->tab_frames().at(0));
    update = dynamic_cast<ui::UpdateFrame*>(gui->tab_frames().at(1));
    utilities = dynamic_cast<ui::UtilitiesFrame*>(gui->tab_frames().at(2));
    ASSERT_TRUE(download && update && utilities);
    download->set_save_folder(dir / "files");
  }

  // Counts the connections a central makes to sensor `i` (set before any
  // central can connect).
  void count_connections(std::size_t i) {
    const auto model = simulation->sensors().at(i);
    auto address = model->address();
    auto reversed = address;
    std::reverse(reversed.begin(), reversed.end());
    for (const auto& peripheral : simulation->world().peripherals()) {
      if (peripheral->address() != address && peripheral->address() != reversed) continue;
      auto counter = std::make_shared<std::atomic<int>>(0);
      connections[i] = counter;
      peripheral->on_connection = [counter, next = peripheral->on_connection](bool connected) {
        if (connected) ++*counter;
        if (next) next(connected);
      };
    }
    ASSERT_TRUE(connections[i]) << "no peripheral for sensor " << i;
  }
  int connected(std::size_t i) const { return connections.at(i)->load(); }

  bool row_has(qfa_gui::DeviceTable* table, const std::string& line) {
    for (std::size_t i = 0; i < simulation->sensors().size(); ++i) {
      const int row = table->row_of(model(i)->address_text());
      if (row < 0) continue;
      for (const auto& [time, message] : table->history(row))
        if (message == line) return true;
    }
    return false;
  }

  // The window's close request, as the window manager sends it.
  void request_close() { gui->root()->close(); }
  bool window_gone(std::chrono::milliseconds limit = 30s) {
    return velmora::test::process_events_until([&] { return gui->root() == nullptr; }, limit);
  }
  // What ends the process after `mainloop`: the teardown waits for every
  // job; it must return.
  void teardown_window() { gui.reset(); }

  std::filesystem::path dir;
  ui::DownloadFrame* download = nullptr;
  ui::UpdateFrame* update = nullptr;
  ui::UtilitiesFrame* utilities = nullptr;
  std::vector<std::shared_ptr<std::atomic<int>>> connections;
};

// Progress steps and questions of work that outlives the window go to the
// GUI manager's handle, not to the destroyed manager: steps are dropped and
// a question fails at once.
TEST_F(ClosingTest, WorkThatOutlivesTheWindowFindsItsGuiClosed) {
  start({sensor(sim::DeviceStatus::READY)});
  const auto progress = ui::HrScanning(*utilities).gui_progress();
  const auto utility_question = ui::host_ask(*utilities);
  const auto update_question = ui::gui_ask(gui->assets().gui_manager.handle(), update->window());
  request_close();
  ASSERT_TRUE(window_gone());

  progress.advance(0.1);
  progress.set(0.5);
  const ops::Question question{"Warning", "Really?", false};
  EXPECT_THROW(utility_question(question), qfa_gui::GuiManagerError);
  EXPECT_THROW(update_question(question), qfa_gui::GuiManagerError);
  teardown_window();
}

// Discovery on two sensors: the window closes (no question) while the first
// scans; its later progress steps find the GUI gone and the second sensor
// is never connected.
TEST_F(ClosingTest, ClosingDuringDiscoveryLeavesTheSensorNotStartedAlone) {
  start({sensor(sim::DeviceStatus::READY), sensor(sim::DeviceStatus::READY)});
  BoxAnswerer boxes;
  select_all();
  QPushButton* discover = nullptr;
  for (auto* button : utilities->findChildren<QPushButton*>())
    if (button->text() == "Discover HRM") discover = button;
  ASSERT_NE(discover, nullptr);
  discover->click();
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return ui::progress_fraction(utilities->_progressbar_update()) > 0.0; }, 60s));
  request_close();
  ASSERT_TRUE(window_gone());
  teardown_window();
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(connected(0) + connected(1), 1) << connected(0) << " " << connected(1);
  EXPECT_TRUE(connected(0) == 0 || connected(1) == 0);
}

// An update during its firmware upload: closing asks; "No" keeps the window
// and the run; "Yes" lets the upload finish with the flash (the sensor runs
// the new firmware) and leaves the sensor not started untouched.
TEST_F(ClosingTest, ClosingDuringAnUploadAsksThenFinishesTheFlashAndStartsNoOtherSensor) {
  start({sensor(sim::DeviceStatus::READY), sensor(sim::DeviceStatus::READY)});
  BoxAnswerer boxes;
  boxes.text = ui::UPDATE_CLOSE_QUESTION;
  select_all();
  update->entry_channel()->set_input("solvane");
  update->button_update()->click();
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return row_has(update->device_table(), "Uploading new firmware"); }, 60s));

  boxes.button = QMessageBox::No;
  request_close();
  ASSERT_EQ(boxes.texts, std::vector<std::string>{ui::UPDATE_CLOSE_QUESTION});
  EXPECT_NE(gui->root(), nullptr);
  EXPECT_FALSE(update->button_update()->isVisibleTo(update));  // still running

  boxes.button = QMessageBox::Yes;
  request_close();
  ASSERT_TRUE(window_gone());
  teardown_window();
  const int first = connected(0) > 0 ? 0 : 1;
  EXPECT_GE(connected(first), 1);
  EXPECT_EQ(model(static_cast<std::size_t>(first))->firmware_version(), "0.5.2");
  EXPECT_EQ(connected(1 - first), 0);
  EXPECT_EQ(model(static_cast<std::size_t>(1 - first))->firmware_version(), "1.4.2");
}

// The channel question is open when the window closes: the box goes with
// the window (a "No", which keeps "nimba"), but the sensor must not go on
// to an upload nobody sees; the other sensor is not started.
TEST_F(ClosingTest, ClosingWhileAQuestionIsOpenStopsThatSensorBeforeItsUpload) {
  start({sensor(sim::DeviceStatus::READY), sensor(sim::DeviceStatus::READY)});
  BoxAnswerer boxes;
  boxes.text = ui::UPDATE_CLOSE_QUESTION;
  boxes.button = QMessageBox::Yes;
  select_all();
  update->button_update()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return boxes.texts.size() == 1; }, 60s));
  ASSERT_EQ(boxes.texts[0].rfind("You are on the channel 'nimba'", 0), 0u) << boxes.texts[0];
  request_close();
  ASSERT_TRUE(window_gone());
  teardown_window();
  EXPECT_EQ(boxes.texts.back(), ui::UPDATE_CLOSE_QUESTION);
  EXPECT_EQ(connected(0) + connected(1), 1);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(model(i)->firmware_version(), "1.4.2");
    EXPECT_EQ(model(i)->firmware_writes().received, 0u);
  }
}

// A download: closing asks with its own text; "Yes" stops it and the
// sensor not started is not touched.
TEST_F(ClosingTest, ClosingDuringADownloadAsksAndStartsNoOtherSensor) {
  start({sensor(sim::DeviceStatus::DOWNLOAD_READY, 2.0), sensor(sim::DeviceStatus::DOWNLOAD_READY, 2.0)});
  BoxAnswerer boxes;
  boxes.text = ui::DOWNLOAD_CLOSE_QUESTION;
  boxes.button = QMessageBox::Yes;
  select_all();
  download->download_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return connected(0) + connected(1) > 0; }, 60s));
  request_close();
  ASSERT_TRUE(window_gone());
  teardown_window();
  EXPECT_EQ(boxes.texts, std::vector<std::string>{ui::DOWNLOAD_CLOSE_QUESTION});
  EXPECT_EQ(connected(0) == 0, connected(1) > 0) << connected(0) << " " << connected(1);
}

}  // namespace
