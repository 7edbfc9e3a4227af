// The library's sample tool in its window (offscreen, real widgets) with the
// generic scan panel on one emulated dongle, simulated sensors and the mock
// device management server: where it takes the server's address from, its
// token field, an image the server fails to generate for one sensor, and
// closing the window while a Record read retries on time-outs or an erase
// never finishes: the sensors not started are left alone and the window's
// teardown (what holds the process) returns.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firmware_api/device_gui/record_module.hpp"
#include "firmware_api/device_gui/sample_tool.hpp"
#include "firmware_api/device_gui/scan_module.hpp"
#include "firmware_api/device_gui/update_module.hpp"
#include "simulator/signal_storage.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/log_capture.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

TEST(SampleToolDmsAddress, TheEnvironmentOverTheBuiltInAddressAsTheApplicationReadsIt) {
  struct Case {
    const char* environment;  // null: not set
    std::string expected;
  };
  const std::string builtin = "https://dms.example/api/v1/";
  for (const auto& c : std::vector<Case>{{nullptr, builtin},
                                         {"http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.environment ? c.environment : "(not set)");
    velmora::test::ScopedEnv env;
    if (c.environment) {
      env.set("VELMORA_DMS_API_URL", c.environment);
    } else {
      env.unset("VELMORA_DMS_API_URL");
    }
    EXPECT_EQ(qfa_gui::sample_dms_api_root(builtin), c.expected);
  }
}

// Answers every visible message box with `button` (also inside the nested
// event loop of a modal box).
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton button) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [button] {
      for (auto* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) box->button(button)->click();
      }
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

class SampleToolTest : public ::testing::Test {
 protected:
  void start(std::size_t sensors, const std::string& channel = "solvane") {
    velmora::test::qt_app();
    sim::SimulationOptions options;
    options.dongles = 1;
    for (std::size_t i = 0; i < sensors; ++i) {
      sim::SensorSetup s;
      s.status = sim::DeviceStatus::LOGGING;
      s.recorded_hours = 0.05;
      s.advertises_byte_stream = true;  // the generic panel looks for it
      options.sensors.push_back(s);
    }
    simulation = std::make_unique<sim::Simulation>(options);
    connections.resize(sensors);
    for (std::size_t i = 0; i < sensors; ++i) count_connections(i);
    qfa::DeviceSettings device;
    device.scan_timeout = 0.3;
    device.connect_timeout = 1.0;
    device.connect_retries = 1;
    qfa_gui::RecordSettings record;
    record.request_retry_wait_s = 0.2;
    record.value_retry_wait_s = 0.2;
    record.progress_interval_s = 0.0;
    record.erase_poll_interval_s = 0.05;
    record.client_options.request_timeout_s = 0.6;
    qfa_gui::SampleToolOptions tool{simulation->servers().token(), channel, simulation->servers().dms_api_url()};
    const auto ports = simulation->world().ports();
    window = qfa_gui::make_sample_tool_window(tool, device, [ports] { return ports; }, record);
    for (auto* t : window->tab_frames()) {
      if (auto* u = dynamic_cast<qfa_gui::UpdateFrame*>(t)) update = u;
      if (auto* r = dynamic_cast<qfa_gui::RecordFrame*>(t)) record_tab = r;
    }
    scan = dynamic_cast<qfa_gui::ScanFrame*>(window->scan_frame());
    ASSERT_TRUE(update && record_tab && scan);
    scan->scan_button()->click();
    const auto expected = QStringLiteral("Device count: %1").arg(sensors);
    ASSERT_TRUE(velmora::test::process_events_until([&] { return scan->count_label()->text() == expected; }, 20s));
    scan->stop_button()->click();
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !scan->scanning(); }));
  }
  void TearDown() override {
    window.reset();
    simulation.reset();
  }

  // Counts the connections a central makes to sensor `i`.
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

  std::vector<std::string> history(qfa_gui::DeviceTable* table, std::size_t sensor) const {
    std::vector<std::string> out;
    const int row = table->row_of(simulation->sensors().at(sensor)->address_text());
    if (row < 0) return out;
    for (const auto& [when, message] : table->history(row)) out.push_back(message);
    return out;
  }
  // The sensor (0 or 1) whose row holds `line`, or -1.
  int sensor_with(qfa_gui::DeviceTable* table, const std::string& line) const {
    for (std::size_t i = 0; i < simulation->sensors().size(); ++i) {
      const auto h = history(table, i);
      if (std::find(h.begin(), h.end(), line) != h.end()) return static_cast<int>(i);
    }
    return -1;
  }
  bool list_sensors() {
    record_tab->sensor_list_button()->click();
    return velmora::test::process_events_until([&] { return record_tab->read_button()->isEnabled(); }, 30s);
  }
  // Closes the window as the window manager does, waits until it is gone and
  // tears it down as the program does after its event loop.
  void close_window() {
    QPointer<QWidget> root = window->root();
    root->close();
    ASSERT_TRUE(velmora::test::process_events_until([&] { return root.isNull(); }, 10s));
    window.reset();
  }

  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<qfa_gui::DeviceGui> window;
  qfa_gui::UpdateFrame* update = nullptr;
  qfa_gui::RecordFrame* record_tab = nullptr;
  qfa_gui::ScanFrame* scan = nullptr;
  std::vector<std::shared_ptr<std::atomic<int>>> connections;
};

// The token field hides the token; an image the server cannot generate is
// that sensor's row, and the next sensor is tried all the same.
TEST_F(SampleToolTest, AFailedGenerationIsARowAndTheNextSensorFollows) {
  start(2);
  EXPECT_EQ(update->token_box()->entry()->echoMode(), QLineEdit::Password);
  sim::DmsFaults faults;
  faults.fail_jobs = true;
  simulation->servers().set_faults(faults);
  update->update_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return update->update_button()->isEnabled(); }, 120s));
  EXPECT_EQ(update->status_label()->text().toStdString(), "Update finished: 2 of 2 devices not updated");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto h = history(update->device_table(), i);
    ASSERT_FALSE(h.empty()) << i;
    EXPECT_EQ(h.back(), "There has been an unrecoverable error: Update processing failed on the server.") << i;
  }
}

// A read whose sensor never answers retries without limit until cancelled;
// closing the window cancels it, and the sensor after it is never connected.
TEST_F(SampleToolTest, ClosingDuringARetryingReadEndsItAndLeavesTheOtherSensorAlone) {
  start(2);
  ASSERT_TRUE(list_sensors());
  httplib::Client http("127.0.0.1", simulation->servers().port());
  for (const auto& model : simulation->sensors()) {
    auto put = http.Put(("/control/sensors/" + model->address_text() + "/faults").c_str(),
                        R"({"silent_uris": ["/mem"]})", "application/json");
    ASSERT_TRUE(put && put->status == 200);
  }
  record_tab->read_button()->click();
  int first = -1;
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return (first = sensor_with(record_tab->device_table(), "Retrying in 0.2s")) >= 0; }, 60s));
  const auto other = static_cast<std::size_t>(1 - first);
  const int before = connected(other);
  close_window();
  EXPECT_EQ(connected(other), before);
}

// An erase that never finishes (the sensor is put back into erasing as soon
// as it is done): closing the window ends the wait, and the sensor after it
// is never connected.
TEST_F(SampleToolTest, ClosingDuringAnEraseThatNeverFinishesLeavesTheOtherSensorAlone) {
  start(2);
  ASSERT_TRUE(list_sensors());
  // The sensors' storage keeps erasing once an erase has begun.
  std::atomic<bool> done{false};
  std::thread eraser([&] {
    while (!done.load()) {
      for (const auto& model : simulation->sensors()) {
        model->with_storage([](sim::SignalStorageModel& storage) {
          if (storage.state() == "ready" && storage.empty()) storage.erase();
        });
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, eraser};
  {
    BoxAnswerer yes(QMessageBox::Yes);
    record_tab->clear_button()->click();
  }
  int first = -1;
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return (first = sensor_with(record_tab->device_table(), "Erasing storage")) >= 0; }, 60s));
  const auto other = static_cast<std::size_t>(1 - first);
  const int before = connected(other);
  velmora::test::LogCapture log;
  close_window();
  EXPECT_EQ(connected(other), before);
  // What became of the sensor whose erase was cut short is in the log.
  const auto address = simulation->sensors().at(static_cast<std::size_t>(first))->address_text();
  const auto messages = log.messages("WARNING");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) {
                            return m.rfind("[" + address + "] Erase stopped as the window closed: ", 0) == 0;
                          }),
            1)
      << ::testing::PrintToString(log.lines());
}

}  // namespace
