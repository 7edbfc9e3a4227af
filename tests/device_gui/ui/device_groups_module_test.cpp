// The Device groups tab in the main window (offscreen, real widgets), beside
// the real scan panel listing simulated sensors on an emulated dongle, with
// its groups file in a temporary directory: saving the panel's selection,
// loading it back through the panel, deleting, restarts, and broken or
// unreadable files.
#include "device_gui/ui/device_groups_module.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <algorithm>
#include <fstream>

#include "device_gui/ui/scan_module.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/world.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/tab_fixture.hpp"

namespace fs = std::filesystem;
namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

// Each simulated peripheral advertises this service UUID; SetUp turns the text into bytes with
// uuid_text_to_bytes before adding it.
constexpr const char* BYTE_STREAM_SERVICE = "00004200-F366-40B2-AC37-70CCE0AA83B1";

using velmora::test::read_file;

// Each test gets its own groups.cfg in a new directory, and three simulated peripherals behind one
// emulated dongle. The tab and the scan panel are only set once start_window has run.
class DeviceGroupsTest : public velmora::test::TabFixture {
 protected:
  void SetUp() override {
    // The directory is new for each test, so groups.cfg starts out absent; the first-start test
    // depends on that when it checks the file was never created.
    dir = fresh_dir("velmora_groups_ui");
    config = dir / "groups.cfg";
    world.add_dongle();
    // Only the first address byte and the name change from one sensor to the next. For example,
    // last = 0x02 gives the name "NIMBA AB:02", because std::to_string promotes the uint8_t to
    // int.
    for (std::uint8_t last : {0x01, 0x02, 0x03}) {
      sim::SimPeripheral::Config c;
      c.address = {last, 0xAB, 0x33, 0x44, 0x55, 0xC6};
      c.address_type = 0;
      c.name = "NIMBA AB:0" + std::to_string(last);
      // A short advertising interval lets the scan panel list all three sensors well within its
      // wait.
      c.adv_interval = std::chrono::milliseconds(20);
      auto p = std::make_shared<sim::SimPeripheral>(c);
      p->set_manufacturer_data({0xF6, 0x0B, 0x00, 0x01, 0x8B, 0x90});
      p->add_advertised_service(sim::uuid_text_to_bytes(BYTE_STREAM_SERVICE));
      world.add_peripheral(p);
    }
  }


  // Builds the window (the scan panel starts scanning) and waits for the
  // three sensors; the scan is stopped so the rows stay put.
  void start_window(bool wait_for_sensors = true) {
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    open_window({velmora::test::device_groups_tab(config)}, settings, [this] { return world.ports(); });
    tab = dynamic_cast<ui::DeviceGroupsFrame*>(gui->tab_frames().at(0));
    scan = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
    // BrokenFilesFailTheWindow passes false: opening the window throws there, so there is no tab
    // or sensor to wait for.
    if (!wait_for_sensors) return;
    ASSERT_TRUE(velmora::test::process_events_until(
        [&] { return scan->found_label()->text() == QStringLiteral("Devices found: 3"); }));
    scan->scan_stop_cb();
    // Rows are read only after the panel reports it is no longer scanning. That keeps the row
    // indices used by save, load and select_rows fixed for the rest of the test.
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !scan->scanning(); }));
  }

  void restart() {
    // The old window is destroyed first, so the new tab has to read the groups back from
    // groups.cfg. This is what proves that changes persist.
    gui.reset();
    start_window();
  }

  // The address of each row, in row order.
  std::vector<std::string> row_addresses() const {
    std::vector<std::string> out;
    // Row order is taken from the window's scanned devices. Expected file contents are built from
    // these addresses by row index.
    for (const auto& device : gui->scanned_devices()) out.push_back(device->address());
    return out;
  }
  std::vector<int> selected_rows() const {
    std::vector<int> out;
    auto* list = scan->_list_devices()->listbox();
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->isSelected()) out.push_back(i);
    }
    return out;
  }
  // An empty vector clears the panel's selection.
  void select_rows(const std::vector<int>& rows) { scan->_list_devices()->set_selection(rows); }
  void type(const std::string& name) { tab->combobox_group()->combobox()->setEditText(QString::fromStdString(name)); }
  // The selection is set before the click because Save stores whatever the panel has selected at
  // that moment under the typed name.
  void save(const std::string& name, const std::vector<int>& rows) {
    select_rows(rows);
    type(name);
    tab->save_button()->click();
  }
  void load(const std::string& name) {
    type(name);
    tab->load_button()->click();
  }
  QString selected_label() const { return scan->label_num_selected()->text(); }

  fs::path dir;
  fs::path config;
  sim::World world;
  ui::DeviceGroupsFrame* tab = nullptr;
  ui::ScanFrame* scan = nullptr;
};

// With no file, the combo box holds a single empty entry, the log reports 0 groups, and Save,
// Delete and Load with an empty name must all leave the disk alone.
TEST_F(DeviceGroupsTest, FirstStartWithoutFileShowsOneEmptyEntryAndWritesNothing) {
  velmora::test::LogCapture log;
  start_window();
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->combobox_group()->values(), std::vector<std::string>{""});
  EXPECT_EQ(tab->combobox_group()->input(), "");
  EXPECT_EQ(log.count("device_groups_module: loaded 0 groups from file " + config.string()), 1u);
  // An empty name saves nothing.
  save("", {0});
  tab->delete_button()->click();
  tab->load_button()->click();
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(DeviceGroupsTest, SavesTheSelectionAndLoadsItBackThroughTheScanPanel) {
  start_window();
  const auto rows = row_addresses();
  ASSERT_EQ(rows.size(), 3u);
  // An empty selection: the header and one empty line.
  save("Team A", {});
  EXPECT_EQ(read_file(config), "[Team A]\n\n");
  // Members in row order, whatever order they were picked in.
  save("pair", {2, 0});
  // Replacing keeps the group's place; "team a" is another group.
  save("Team A", {1, 2});
  save("team a", {0});
  // The result: "Team A" keeps its first position with its new members (rows 1 and 2), "pair" is
  // unchanged, and "team a" is appended as a separate, case-distinct group.
  EXPECT_EQ(read_file(config), "[Team A]\n" + rows[1] + "\n" + rows[2] + "\n\n[pair]\n" + rows[0] + "\n" + rows[2] +
                                   "\n\n[team a]\n" + rows[0] + "\n\n");
  // The leading empty entry stays in the combo box's values alongside the saved names.
  EXPECT_EQ(tab->combobox_group()->values(), (std::vector<std::string>{"", "Team A", "pair", "team a"}));

  // The selection is cleared first, so rows {1, 2} after loading can only have come from the
  // group.
  select_rows({});
  load("Team A");
  EXPECT_EQ(selected_rows(), (std::vector<int>{1, 2}));
  EXPECT_EQ(selected_label(), "Devices selected: 2");
  load("team a");
  EXPECT_EQ(selected_rows(), (std::vector<int>{0}));
  EXPECT_EQ(selected_label(), "Devices selected: 1");
  // Not a group (case counts): the selection stays.
  load("TEAM A");
  EXPECT_EQ(selected_rows(), (std::vector<int>{0}));
}

TEST_F(DeviceGroupsTest, LoadingAGroupOfUnlistedSensorsSelectsNothing) {
  // No address in this group matches a row as the panel lists it. Loading therefore replaces the
  // selection of rows 0 and 1 with nothing.
  std::ofstream(config) << "[away]\n00:07:80:12:34:56\nc6:55:44:33:ab:01\n\n";
  start_window();
  select_rows({0, 1});
  load("away");
  EXPECT_TRUE(selected_rows().empty());
  EXPECT_EQ(selected_label(), "Devices selected: 0");
}

TEST_F(DeviceGroupsTest, DeletedGroupStaysDeletedAfterARestart) {
  start_window();
  save("a", {0});
  save("b", {1});
  const auto before = read_file(config);
  const auto written = fs::last_write_time(config);
  // Not a group: nothing changes, not even the file.
  type("c");
  tab->delete_button()->click();
  EXPECT_EQ(read_file(config), before);
  EXPECT_EQ(fs::last_write_time(config), written);
  EXPECT_EQ(tab->combobox_group()->values(), (std::vector<std::string>{"", "a", "b"}));

  type("a");
  tab->delete_button()->click();
  // After a real deletion, the values hold only "b" (the empty entry is gone too), while the edit
  // field still shows the deleted name "a".
  EXPECT_EQ(tab->combobox_group()->values(), std::vector<std::string>{"b"});
  EXPECT_EQ(tab->combobox_group()->input(), "a");
  EXPECT_EQ(read_file(config), "[b]\n" + row_addresses()[1] + "\n\n");

  restart();
  EXPECT_EQ(tab->groups().names(), std::vector<std::string>{"b"});
  EXPECT_EQ(tab->combobox_group()->values(), std::vector<std::string>{"b"});
  // After a restart nothing has been typed yet, so the input is empty even though "b" is the only
  // value.
  EXPECT_EQ(tab->combobox_group()->input(), "");
  load("b");
  EXPECT_EQ(selected_rows(), (std::vector<int>{1}));
}

TEST_F(DeviceGroupsTest, BrokenFilesFailTheWindow) {
  // The three texts are: an address before any group header, a group header that appears twice,
  // and the same address twice in one group. Each must make the window fail and leave the file
  // byte for byte as it was.
  for (const char* text : {"C6:55:44:33:AB:01\n[g]\n", "[g]\n[h]\n[g]\n", "[g]\nAA\nAA\n"}) {
    SCOPED_TRACE(text);
    std::ofstream(config) << text;
    EXPECT_THROW(start_window(false), ops::GroupsFileError);
    EXPECT_EQ(read_file(config), text);
  }
}

TEST_F(DeviceGroupsTest, UnreadableFileIsNeverOverwritten) {
  velmora::test::LogCapture log;
  // Saving still adds "g" to the in-memory groups, but the directory standing where the file
  // should be is left untouched, and an ERROR is logged.
  fs::create_directory(config);  // in the file's place: cannot be read
  start_window();
  save("g", {0});
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_TRUE(tab->groups().contains("g"));
  const auto errors = log.messages("ERROR");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
    return m.find("device_groups_module: groups not saved") != std::string::npos;
  }));
}

TEST_F(DeviceGroupsTest, FailedWriteIsLoggedAndKeepsTheGroupsInMemory) {
  velmora::test::LogCapture log;
  start_window();
  save("a", {0});
  // The file's directory goes away under the running program.
  fs::remove_all(dir);
  save("b", {1});
  EXPECT_EQ(tab->groups().names(), (std::vector<std::string>{"a", "b"}));
  const auto errors = log.messages("ERROR");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
    return m.find("device_groups_module: cannot save groups: ") != std::string::npos;
  }));
}

TEST_F(DeviceGroupsTest, DisabledWhileTheWindowWorks) {
  start_window();
  gui->_enable_devicegui(false);
  for (auto* button : {tab->save_button(), tab->load_button(), tab->delete_button()}) {
    EXPECT_FALSE(button->isEnabled());
  }
  EXPECT_FALSE(tab->combobox_group()->combobox()->isEnabled());
  gui->_enable_devicegui(true);
  for (auto* button : {tab->save_button(), tab->load_button(), tab->delete_button()}) {
    EXPECT_TRUE(button->isEnabled());
  }
  // After re-enabling, the combo box must still accept typed text. The save that follows shows the
  // tab works again.
  EXPECT_TRUE(tab->combobox_group()->combobox()->isEditable());
  save("x", {2});
  EXPECT_EQ(read_file(config), "[x]\n" + row_addresses()[2] + "\n\n");
}

}  // namespace
