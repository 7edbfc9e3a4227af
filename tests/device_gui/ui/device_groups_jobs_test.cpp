// The Device groups tab while other tabs run jobs and with a groups file it
// cannot read: a typed group name survives the window being disabled and
// enabled (so "Save" saves under that name, not over the first group), and
// an unreadable file is told in the tab. Real window, offscreen, beside the
// real scan panel on an emulated dongle.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>

#include <fstream>

#include "device_gui/ui/device_groups_module.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/tab_fixture.hpp"

namespace fs = std::filesystem;
namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;

namespace {

using velmora::test::read_file;

class DeviceGroupsJobsTest : public velmora::test::TabFixture {
 protected:
  void SetUp() override {
    config = fresh_dir("velmora_groups_jobs") / "groups.cfg";
    world.add_dongle();
  }
  void start_window() {
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    open_window({velmora::test::device_groups_tab(config)}, settings, [this] { return world.ports(); });
    tab = dynamic_cast<ui::DeviceGroupsFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
  }

  velmora::sim::World world;
  fs::path config;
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
