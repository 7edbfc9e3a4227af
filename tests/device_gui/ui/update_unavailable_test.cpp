// The Update tab when the device management server cannot be used (nothing
// listens at its address, the token is refused, no address is configured):
// the window is built all the same, the scan panel lists the sensors, and
// the tab shows the reason with "Retry" in place of its controls; "Retry"
// brings the controls once the server answers. Real window, offscreen,
// over the simulated world.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "device_gui/ui/scan_module.hpp"
#include "device_gui/ui/update_module.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

class UpdateUnavailableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    sim::SimulationOptions options;
    options.dongles = 1;
    options.sensors = {sim::SensorSetup{}};
    simulation = std::make_unique<sim::Simulation>(options);
    for (const auto& [name, value] : simulation->environment()) env.set(name, value);
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
  }
  void TearDown() override {
    gui.reset();
    simulation.reset();
    env.restore();
  }
  velmora::test::ScopedEnv env;

  void build(const std::string& token) {
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    settings.connect_timeout = 1.0;
    settings.connect_retries = 1;
    const auto ports = simulation->world().ports();
    gui = std::make_unique<ui::DeviceGui>(
        "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
        std::vector<ui::TabDefinition>{{ui::UPDATE_TAB_LABEL,
                                        [token](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
                                          return new ui::UpdateFrame(notebook, assets, token);
                                        }}},
        settings, [ports] { return ports; });
    tab = dynamic_cast<ui::UpdateFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
  }

  bool controls_shown() const {
    return tab->button_update()->isVisibleTo(tab) && tab->entry_channel()->isVisibleTo(tab) &&
           tab->device_table()->isVisibleTo(tab) && !tab->button_retry()->isVisibleTo(tab);
  }

  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::UpdateFrame* tab = nullptr;
};

TEST_F(UpdateUnavailableTest, TheWindowIsBuiltAndTheTabShowsWhyAndRetries) {
  std::string down_url;
  {
    sim::MockServers down;  // an address where nothing listens
    down.start();
    down_url = down.dms_api_url();
  }
  const auto prefix = std::string("IOError: Cannot read the firmware channels from the device management server: ");
  struct Case {
    std::string name;
    std::string api_url;
    std::string token;
    std::string shown;  // the start of the tab's text after `prefix`
  };
  const std::vector<Case> cases{
      {"nothing listens", down_url, simulation->servers().token(), "IOError: HTTP GET " + down_url + "channel/ failed: "},
      {"token refused", simulation->servers().dms_api_url(), "mistyped-token",
       "ApiPermissionDenied: The device management server refused the token (403 Forbidden)"},
      {"no address", "", simulation->servers().token(),
       "IOError: server address not configured: set VELMORA_DMS_API_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("VELMORA_DMS_API_URL", c.api_url);
    velmora::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(build(c.token));
    gui->root()->show();

    EXPECT_FALSE(tab->channels_read());
    EXPECT_FALSE(controls_shown());
    EXPECT_TRUE(tab->button_retry()->isVisibleTo(tab));
    EXPECT_EQ(tab->button_retry()->text().toStdString(), "Retry");
    const auto shown = tab->label_unavailable()->text().toStdString();
    EXPECT_EQ(shown.rfind(prefix + c.shown, 0), 0u) << shown;
    // Logged as the start-up failure was: kind and text, on the root logger.
    const auto errors = log.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    const auto logged =
        "update_module: IOError Cannot read the firmware channels from the device management server: " + c.shown;
    EXPECT_EQ(errors[0].rfind(logged, 0), 0u) << errors[0];
    // The token is not part of what is shown.
    EXPECT_EQ(shown.find(c.token), std::string::npos);

    // Everything else works: the scan panel lists the sensor.
    const auto address = simulation->sensors().at(0)->address_text();
    EXPECT_TRUE(velmora::test::process_events_until(
        [&] {
          for (const auto& d : gui->scanned_devices())
            if (d->address() == address) return true;
          return false;
        },
        20s));

    // While another job runs, "Retry" waits too.
    tab->_enable_gui(false);
    EXPECT_FALSE(tab->button_retry()->isEnabled());
    EXPECT_FALSE(controls_shown());
    tab->_enable_gui(true);
    EXPECT_TRUE(tab->button_retry()->isEnabled());
    EXPECT_FALSE(controls_shown());

    // "Retry" once the server can be used: the controls come, with the channels.
    env.set("VELMORA_DMS_API_URL", simulation->servers().dms_api_url());
    if (c.token != simulation->servers().token()) {
      tab->button_retry()->click();
      EXPECT_FALSE(tab->channels_read());  // the token is still refused
      EXPECT_FALSE(controls_shown());
    } else {
      tab->button_retry()->click();
      EXPECT_TRUE(tab->channels_read());
      EXPECT_TRUE(controls_shown());
      EXPECT_EQ(tab->channels().at(1), "nimba");
      EXPECT_TRUE(tab->label_unavailable()->text().isEmpty());
    }
    gui.reset();
  }
}

}  // namespace
