// The Cloud tab in the main window (offscreen, real widgets): the button
// hands the configured address to the system's URL opener (caught here by a
// URL handler, as a browser would get it) and follows the window's
// enabling; an address that is not configured opens nothing.
#include "device_gui/ui/cloud_module.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include "device_gui/ui/scan_module.hpp"
#include "simulator/world.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;

namespace {

// Receives what QDesktopServices would hand to the browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

class CloudTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    world.add_dongle();
    QDesktopServices::setUrlHandler("https", &catcher, "open");
  }
  // The address is read when the tab is built.
  void build() {
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.2;
    gui = std::make_unique<ui::DeviceGui>(
        "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
        std::vector<ui::TabDefinition>{{ui::CLOUD_TAB_LABEL,
                                        [](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
                                          return new ui::CloudFrame(notebook, assets);
                                        }}},
        settings, [this] { return world.ports(); });
    tab = dynamic_cast<ui::CloudFrame*>(gui->tab_frames().at(0));
  }
  void TearDown() override {
    gui.reset();
    QDesktopServices::unsetUrlHandler("https");
    env.restore();
  }
  velmora::test::ScopedEnv env;

  sim::World world;
  UrlCatcher catcher;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::CloudFrame* tab = nullptr;
};

TEST_F(CloudTabTest, OpensTheCloudAppAndFollowsTheWindowsEnabling) {
  env.set("VELMORA_CLOUD_APP_URL", "https://cloud.example.org/app?x=1");
  build();
  ASSERT_NE(tab, nullptr);
  EXPECT_TRUE(tab->cloud_button()->isEnabled());
  EXPECT_TRUE(tab->cloud_button()->toolTip().isEmpty());
  tab->cloud_button()->click();
  ASSERT_EQ(catcher.opened.size(), 1u);
  EXPECT_EQ(catcher.opened[0].toString(), "https://cloud.example.org/app?x=1");
  // Opened: nothing to tell in the tab.
  EXPECT_FALSE(tab->status_label()->isVisible());
  EXPECT_EQ(tab->address_label()->text(), "https://cloud.example.org/app?x=1");

  // Another tab's job disables the whole window: the button goes with it.
  gui->assets().enable_devicegui(false);
  EXPECT_FALSE(tab->cloud_button()->isEnabled());
  tab->cloud_button()->click();
  EXPECT_EQ(catcher.opened.size(), 1u);
  gui->assets().enable_devicegui(true);
  EXPECT_TRUE(tab->cloud_button()->isEnabled());
  tab->cloud_button()->click();
  EXPECT_EQ(catcher.opened.size(), 2u);
}

TEST_F(CloudTabTest, AnAddressThatIsNotConfiguredOpensNothing) {
  for (const char* address : {"", "https://cloud example"}) {
    SCOPED_TRACE(address);
    velmora::test::LogCapture log;
    env.set("VELMORA_CLOUD_APP_URL", address);
    build();
    ASSERT_NE(tab, nullptr);
    // Disabled, saying why, also once the window is enabled after a job.
    EXPECT_FALSE(tab->cloud_button()->isEnabled());
    EXPECT_EQ(tab->cloud_button()->toolTip().toStdString(), "No cloud address configured (VELMORA_CLOUD_APP_URL).");
    gui->assets().enable_devicegui(false);
    gui->assets().enable_devicegui(true);
    EXPECT_FALSE(tab->cloud_button()->isEnabled());
    tab->cloud_button()->click();
    tab->open_cloud_app();
    EXPECT_TRUE(catcher.opened.empty());
    EXPECT_EQ(log.count("clouds_module: VELMORA_CLOUD_APP_URL is not configured"), 1u);
    gui.reset();
  }
}

}  // namespace

#include "cloud_module_test.moc"
