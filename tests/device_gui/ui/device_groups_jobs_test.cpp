// The Device groups tab while other tabs run jobs and with a groups file it
// cannot read: a typed group name survives the window being disabled and
// enabled (so "Save" saves under that name, not over the first group), and
// an unreadable file is told in the tab. Real window, offscreen, beside the
// real scan panel on an emulated dongle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QLabel>

#include <fstream>
#include <sstream>

#include "device_gui/ui/device_groups_module.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"

namespace fs = std::filesystem;
namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class DeviceGroupsJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    std::string pattern = (fs::temp_directory_path() / "velmora_groups_jobs_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
    config = dir / "groups.cfg";
    world.add_dongle();
  }
  void TearDown() override {
    gui.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start_window() {
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    const auto path = config;
    gui = std::make_unique<ui::DeviceGui>(
        "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
        std::vector<ui::TabDefinition>{{ui::DEVICE_GROUPS_TAB_LABEL,
                                        [path](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
                                          return new ui::DeviceGroupsFrame(notebook, assets, path);
                                        }}},
        settings, [this] { return world.ports(); });
    tab = dynamic_cast<ui::DeviceGroupsFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
  }

  velmora::sim::World world;
  fs::path dir;
  fs::path config;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::DeviceGroupsFrame* tab = nullptr;
};

TEST_F(DeviceGroupsJobsTest, ATypedNameSurvivesAJobAndSaveKeepsTheOtherGroups) {
  const std::string before = "[Team A]\nC6:55:44:33:AB:01\n\n[Team B]\nC6:55:44:33:AB:02\n\n";
  std::ofstream(config) << before;
  start_window();
  ASSERT_FALSE(tab->label_read_error()->isVisibleTo(tab));
  for (const char* typed : {"Team C", "", "Team"}) {
    SCOPED_TRACE(typed);
    tab->combobox_group()->combobox()->setEditText(QString::fromUtf8(typed));
    // A job of another tab disables the whole window and enables it again.
    gui->_enable_devicegui(false);
    EXPECT_EQ(tab->combobox_group()->input(), typed);
    gui->_enable_devicegui(true);
    EXPECT_EQ(tab->combobox_group()->input(), typed);
    EXPECT_TRUE(tab->combobox_group()->combobox()->isEditable());
  }
  tab->combobox_group()->combobox()->setEditText("Team C");
  gui->_enable_devicegui(false);
  gui->_enable_devicegui(true);
  tab->save_button()->click();
  EXPECT_EQ(read_file(config), before + "[Team C]\n\n");
}

TEST_F(DeviceGroupsJobsTest, AnUnreadableFileIsToldInTheTab) {
  fs::create_directory(config);  // in the file's place: it cannot be read
  start_window();
  EXPECT_TRUE(tab->label_read_error()->isVisibleTo(tab));
  EXPECT_EQ(tab->label_read_error()->text().toStdString(),
            "groups.cfg could not be read: it is a directory. Changes are not saved until it is fixed.");
  tab->combobox_group()->combobox()->setEditText("g");
  tab->save_button()->click();
  EXPECT_TRUE(fs::is_directory(config));
}

}  // namespace
