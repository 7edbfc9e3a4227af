// The sample tool's Update tab in its window (offscreen, real widgets) with
// the generic scan panel on one emulated dongle, simulated sensors and the
// mock device management server: no device, a server that answers 404 to
// the update request, and a sensor without bootloader followed by one that
// is updated.
#include "firmware_api/device_gui/update_module.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>

#include "firmware_api/device_gui/sample_tool.hpp"
#include "firmware_api/device_gui/scan_module.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

// Collects what the tab prints on standard output.
class StdoutCapture {
 public:
  // `buffer_` is declared before `old_`, so it already exists when its rdbuf is swapped into
  // std::cout. The destructor puts the previous buffer back, which means a capture must not
  // outlive a later one.
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Builds a simulated sensor with the given firmware profile that advertises the byte-stream
// service, so the scan panel lists it.
sim::SensorSetup sensor(sim::FirmwareProfile profile) {
  sim::SensorSetup s;
  s.profile = profile;
  s.advertises_byte_stream = true;
  return s;
}

class SampleUpdateTest : public ::testing::Test {
 protected:
  // Builds a simulation with one dongle and the given sensors, and uses short scan and connect
  // timeouts with a single retry so failures surface quickly. The token goes in through the tool
  // options but the token box stays empty, while the channel box shows the channel. With sensors
  // present, it scans until the count matches their number and then stops, so the Update tab works
  // on a filled device list.
  void start(std::vector<sim::SensorSetup> sensors, const std::string& channel = "solvane") {
    velmora::test::qt_app();
    sim::SimulationOptions options;
    options.dongles = 1;
    options.sensors = std::move(sensors);
    simulation = std::make_unique<sim::Simulation>(options);
    qfa::DeviceSettings device;
    device.scan_timeout = 0.3;
    device.connect_timeout = 1.0;
    device.connect_retries = 1;
    qfa_gui::SampleToolOptions tool{simulation->servers().token(), channel, simulation->servers().dms_api_url()};
    const auto ports = simulation->world().ports();
    window = qfa_gui::make_sample_tool_window(tool, device, [ports] { return ports; });
    // The first tab frame is the Update tab. A null cast result fails the ASSERT below.
    tab = dynamic_cast<qfa_gui::UpdateFrame*>(window->tab_frames().at(0));
    scan = dynamic_cast<qfa_gui::ScanFrame*>(window->scan_frame());
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->channel_box()->input(), channel);
    EXPECT_EQ(tab->token_box()->input(), "");
    // With no sensors, no scan is run, because no device would ever be counted.
    if (options.sensors.empty()) return;
    scan->scan_button()->click();
    const auto expected = QStringLiteral("Device count: %1").arg(options.sensors.size());
    ASSERT_TRUE(velmora::test::process_events_until([&] { return scan->count_label()->text() == expected; }, 20s));
    scan->stop_button()->click();
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !scan->scanning(); }));
  }
  // Destroys the window explicitly before the fixture's simulation is torn down.
  void TearDown() override { window.reset(); }

  // Presses "Update devices" and waits for the end of the run.
  bool update() {
    // The button is disabled during a run and re-enabled at its end. Its re-enabling marks
    // completion, with a 120 s limit, and a timeout returns false.
    tab->update_button()->click();
    EXPECT_FALSE(tab->update_button()->isEnabled());
    return velmora::test::process_events_until([&] { return tab->update_button()->isEnabled(); }, 120s);
  }
  // Returns the messages of the device-table row whose address matches the sensor's, or an empty
  // list if the sensor has no row.
  std::vector<std::string> history(const sim::SensorModel& model) const {
    std::vector<std::string> out;
    const int row = tab->device_table()->row_of(model.address_text());
    if (row < 0) return out;
    for (const auto& [when, message] : tab->device_table()->history(row)) out.push_back(message);
    return out;
  }

  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<qfa_gui::DeviceGui> window;
  qfa_gui::UpdateFrame* tab = nullptr;
  qfa_gui::ScanFrame* scan = nullptr;
};

// With no devices, the run finishes at once with "Update complete", no rows and a hidden progress
// bar.
TEST_F(SampleUpdateTest, NoDeviceCompletesAtOnce) {
  start({});
  ASSERT_TRUE(update());
  EXPECT_EQ(tab->status_label()->text(), "Update complete");
  EXPECT_EQ(tab->device_table()->n_rows(), 0);
  EXPECT_TRUE(tab->progress_bar()->isHidden());
}

// The mock server answers the update request with a 404. The run stops and the status names both
// the client error and the request path.
TEST_F(SampleUpdateTest, AServer404DuringTheImageRequestEndsTheRun) {
  start({sensor(sim::FirmwareProfile::Current)});
  sim::DmsFaults faults;
  faults.errors[sim::Endpoint::UPDATE_REQUEST] = {404, -1};
  simulation->servers().set_faults(faults);
  ASSERT_TRUE(update());
  const auto text = tab->status_label()->text().toStdString();
  EXPECT_EQ(text.rfind("Update failed: 404 Client Error: ", 0), 0u) << text;
  EXPECT_NE(text.find("firmware-update/request"), std::string::npos) << text;
  EXPECT_TRUE(tab->progress_title()->isHidden());
}

TEST_F(SampleUpdateTest, ASensorWithoutBootloaderIsReportedAndTheNextOneIsUpdated) {
  start({sensor(sim::FirmwareProfile::NoBootloader), sensor(sim::FirmwareProfile::Current)});
  // The capture is installed before the run so that the upload progress printed to std::cout is
  // collected.
  StdoutCapture out;
  ASSERT_TRUE(update());
  // The sensor without a bootloader counts as one device not updated out of two. It does not stop
  // the run, so the second sensor is still updated.
  EXPECT_EQ(tab->status_label()->text(), "Update finished: 1 of 2 devices not updated");
  const auto refused = history(*simulation->sensors()[0]);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back(), "There has been an unrecoverable error: The device firmware needs to be updated manually.");
  const auto updated = history(*simulation->sensors()[1]);
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back(), "Firmware uploaded") << ::testing::PrintToString(updated);
  EXPECT_NE(std::find(updated.begin(), updated.end(), "Uploading new firmware"), updated.end());
  EXPECT_NE(std::find(updated.begin(), updated.end(), "Checking for firmware upgrade"), updated.end());
  // The console shows the upload's progress.
  EXPECT_TRUE(std::regex_search(out.text(), std::regex(R"(Firmware Update Progress ( \d|\d\d|100)\.\d%\n)"))) << out.text();
}

// The arguments are the total, the number not updated and the number not started. Any not-started
// device turns "finished" into "stopped", each count is reported against the total, and a total of
// 1 uses the singular "device".
TEST(SampleUpdateResult, SaysWhatWasNotDone) {
  EXPECT_EQ(qfa_gui::sample_update_result(2, 0, 0), "Update complete");
  EXPECT_EQ(qfa_gui::sample_update_result(1, 1, 0), "Update finished: 1 of 1 device not updated");
  EXPECT_EQ(qfa_gui::sample_update_result(3, 1, 2),
            "Update stopped: 1 of 3 devices not updated, 2 of 3 devices not started");
  EXPECT_EQ(qfa_gui::sample_update_result(3, 0, 3), "Update stopped: 3 of 3 devices not started");
}

}  // namespace
