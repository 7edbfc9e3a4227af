// What a new user meets in the `velmora` window (offscreen, simulated world):
// cut texts shown whole on hover and rows copied, the star after a state
// explained, dialogs that neither clip their text nor take an empty "OK",
// the state list leaving "Factory reset" once a reset is declined, and tabs
// that say what a press did.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractProxyModel>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/set_status.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ui/cloud_module.hpp"
#include "device_gui/ui/device_groups_module.hpp"
#include "device_gui/ui/device_settings.hpp"
#include "device_gui/ui/hr_pairing.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "device_gui/ui/utilities_module.hpp"
#include "device_gui/ui/velmora_window.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/simulation.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

// What a tooltip shows, its markup read as the label reads it.
QString shown(const QString& tip) { return QTextDocumentFragment::fromHtml(tip).toPlainText(); }

// The tooltip a hover over `pos` of `view`'s viewport brings up, as shown.
QString hover(QAbstractItemView* view, const QPoint& pos) {
  // Hiding any earlier tooltip first means the visibility check below reflects only this hover,
  // not one left over from a previous call.
  QToolTip::hideText();
  // The event carries both the viewport point and its screen point, as a real hover would; the
  // view finds the item under the viewport point.
  QHelpEvent event(QEvent::ToolTip, pos, view->viewport()->mapToGlobal(pos));
  QApplication::sendEvent(view->viewport(), &event);
  // An empty string means the view showed no tooltip at that point.
  return QToolTip::isVisible() ? shown(QToolTip::text()) : QString();
}

// Each test starts with a window over a simulated world of one dongle and two sensors, the second
// one marked occupied, after a scan has listed both and stopped.
class FirstHourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    // The directory is named per process and cleared first, so leftovers from an earlier run with
    // the same pid cannot leak into this one.
    dir = std::filesystem::temp_directory_path() / ("first_hour_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The config home points into the temporary directory, so any settings the window writes land
    // there and go in TearDown.
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    sim::SimulationOptions options;
    options.dongles = 1;
    options.sensors = {sim::SensorSetup{}, sim::SensorSetup{}};
    simulation = std::make_unique<sim::Simulation>(options);
    // Each variable the simulation needs is set through `env`, so `restore()` in TearDown undoes
    // them all.
    for (const auto& [name, value] : simulation->environment()) env.set(name, value);
    // Another central holds the second sensor's data channel.
    simulation->sensors().at(1)->set_bytestream_occupied(true);
    qfa::DeviceSettings settings;
    // Short timeouts and no retries keep the tests quick: a scan pass ends after 0.3 s and a
    // connect gives up after 1 s.
    settings.scan_timeout = 0.3;
    settings.connect_timeout = 1.0;
    settings.connect_retries = 0;
    // The port list is copied once and captured by value, so the lambda does not reach back into
    // the simulation.
    const auto ports = simulation->world().ports();
    gui = std::make_unique<ui::DeviceGui>("Velmora", ui::velmora_scan_panel(),
                                          ui::velmora_tab_definitions(simulation->servers().token(), false), settings,
                                          [ports] { return ports; });
    // `dynamic_cast` gives null when a frame is not of the expected type; the assertion below then
    // stops the test.
    scan = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
    utilities = dynamic_cast<ui::UtilitiesFrame*>(gui->tab_frames().at(0));
    ASSERT_TRUE(scan && utilities);
    gui->root()->show();
    // Waiting for both sensors and then stopping the scan means each test starts with a list that
    // no longer changes.
    ASSERT_TRUE(velmora::test::process_events_until([&] { return scan->_list_devices()->count() == 2; }));
    scan->scan_stop_cb();
    // `scan_stop_cb` only asks the scan to stop; it ends later, hence the wait.
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !scan->scanning(); }));
  }

  void TearDown() override {
    // The window goes before the simulation it talks to, so it never uses dongles or servers that
    // are already gone.
    gui.reset();
    simulation.reset();
    env.restore();
    std::filesystem::remove_all(dir);
  }

  // Makes tab `index` current, and so visible, then returns its frame as `Tab`, or null if the
  // frame is of another type; `at` throws on an index out of range.
  template <typename Tab>
  Tab* tab(int index) {
    gui->notebook()->setCurrentIndex(index);
    return dynamic_cast<Tab*>(gui->tab_frames().at(static_cast<std::size_t>(index)));
  }

  std::filesystem::path dir;
  velmora::test::ScopedEnv env;
  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<ui::DeviceGui> gui;
  ui::ScanFrame* scan = nullptr;
  ui::UtilitiesFrame* utilities = nullptr;
};

// Only the second sensor's channel is occupied, so exactly one row must carry the star. Every
// tooltip begins with the row's text, and only the starred row's tooltip explains the star.
TEST_F(FirstHourTest, ScanRowsShowWholeOnHoverAndExplainTheStar) {
  auto* list = scan->_list_devices()->listbox();
  int starred = 0;
  for (int i = 0; i < list->count(); ++i) {
    const auto* item = list->item(i);
    const bool star = item->text().endsWith('*');
    // The bool adds 0 or 1.
    starred += star;
    const auto tip = shown(item->toolTip());
    EXPECT_TRUE(tip.startsWith(item->text())) << tip.toStdString();
    EXPECT_EQ(tip.contains(QString::fromUtf8(ui::OCCUPIED_STAR_TEXT)), star) << item->text().toStdString();
  }
  EXPECT_EQ(starred, 1);
}

TEST_F(FirstHourTest, LogTreeShowsCutTextsWholeAndCopiesRows) {
  auto* table = utilities->_device_table();
  auto* tree = table->treeview();
  const auto device = gui->scanned_devices().at(0);
  const std::string message = "Connecting to the sensor failed after three attempts; it may be out of reach";
  // A name that looks like markup is shown as it is.
  const std::string device_name = "<b>" + device->name().value_or("") + "</b>";
  const qfa::DeviceRef ref{device_name, device->address(), {}};
  table->add_message(ref, "Connecting");
  // Two messages for one device make one row with two lines of history; the row shows the latest,
  // `message`.
  table->add_message(ref, message);
  // Columns of 80 and 90 px cut both the name and the status, so only the tooltip can show them
  // whole.
  tree->setColumnWidth(0, 80);
  tree->setColumnWidth(1, 90);
  // Lets the view lay out the new widths before any rectangle is read.
  QApplication::processEvents();

  auto* row = table->row_item(0);
  const auto name = row->text(0);
  EXPECT_EQ(name.toStdString(), device_name + " (" + device->address() + ")");
  // The offset of (10, 3) from the row's top-left corner lands inside column 0 rather than on its
  // edge.
  EXPECT_EQ(hover(tree, tree->visualItemRect(row).topLeft() + QPoint(10, 3)), name);
  const auto status = tree->visualRect(tree->model()->index(0, 1));
  EXPECT_EQ(hover(tree, status.center()).toStdString(), message);

  // A whole row, or a row with one line of its history, goes to the clipboard.
  tree->clearSelection();
  row->setSelected(true);
  tree->setCurrentItem(row);
  // Clearing the clipboard first ensures that any text found after `trigger` came from this copy.
  QApplication::clipboard()->clear();
  auto* copy = tree->findChild<QAction*>("copy_rows");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(tree->contextMenuPolicy(), Qt::ActionsContextMenu);
  EXPECT_TRUE(tree->actions().contains(copy));
  EXPECT_EQ(copy->shortcut(), QKeySequence(QKeySequence::Copy));
  copy->trigger();
  // A collapsed row is copied as one line: its name, a tab, then its latest status.
  EXPECT_EQ(QApplication::clipboard()->text(), name + "\t" + QString::fromStdString(message));
  row->setExpanded(true);
  // The top row stays selected, so the copy has two lines, the row first and then this child; the
  // child's first column is its own text and its last column is `message`.
  row->child(1)->setSelected(true);
  copy->trigger();
  const auto lines = QApplication::clipboard()->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith("\t" + QString::fromStdString(message))) << lines[1].toStdString();
  EXPECT_EQ(lines[1].split('\t').at(0), row->child(1)->text(0));
}

TEST_F(FirstHourTest, ViewFileDialogShowsWholeFileNamesOnHover) {
  const std::string long_name = "NIMBA_C6-55-44-33-AB-CD_2026-12-14_09-05-07_recording_of_the_whole_night.csv";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // dialog lists the folder.
  std::ofstream(dir / long_name) << "x\n";
  const std::unique_ptr<QFileDialog> dialog(ui::new_view_file_dialog(nullptr));
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  dialog->setDirectory(QString::fromStdString(dir.string()));
  auto* model = dialog->proxyModel();
  ASSERT_NE(model, nullptr);
  QModelIndex file;
  // The file system model fills in its rows asynchronously, so the folder is searched again on
  // each poll until the file appears.
  ASSERT_TRUE(velmora::test::process_events_until([&] {
    // The folder's index is taken from the source model and mapped into the proxy, because the
    // rows are read through the proxy that the view shows.
    const auto folder = model->mapFromSource(
        static_cast<const QFileSystemModel*>(model->sourceModel())->index(QString::fromStdString(dir.string())));
    for (int r = 0; r < model->rowCount(folder); ++r) {
      const auto index = model->index(r, 0, folder);
      if (index.data().toString().toStdString() == long_name) file = index;
    }
    return file.isValid();
  }));
  EXPECT_EQ(shown(file.data(Qt::ToolTipRole).toString()).toStdString(), long_name);
}

TEST_F(FirstHourTest, HrPairingDialogKeepsItsTextInsideWithRoomAround) {
  ui::HrPairingDialog dialog(gui->root());
  dialog.show();
  QApplication::processEvents();
  auto* label = dialog.findChild<QLabel*>("help_label");
  ASSERT_NE(label, nullptr);
  // As shown, and when the user narrows it as far as it goes.
  for (const int width : {dialog.width(), 100}) {
    dialog.resize(width, dialog.height());
    QApplication::processEvents();
    SCOPED_TRACE(width);
    // The label's rectangle in dialog coordinates, so that it can be compared with
    // `dialog.rect()`.
    const QRect text(label->mapTo(&dialog, QPoint(0, 0)), label->size());
    // A label at least as large as its size hint has room for all of its text.
    EXPECT_GE(label->width(), label->sizeHint().width());
    EXPECT_GE(label->height(), label->sizeHint().height());
    const int room = 10;
    // Example: in a 400 x 200 dialog, the text must lie within (10, 10) to (390, 190).
    EXPECT_TRUE(dialog.rect().adjusted(room, room, -room, -room).contains(text))
        << text.x() << "," << text.y() << " " << text.width() << "x" << text.height() << " in " << dialog.width()
        << "x" << dialog.height();
  }
  dialog.close();
}

TEST_F(FirstHourTest, DeclinedFactoryResetLeavesTheStateListAndContactsNoSensor) {
  auto* list = utilities->_combobox_dev_status()->combobox();
  list->setCurrentIndex(list->findText("Factory reset"));
  ASSERT_EQ(list->currentText(), "Factory reset");
  gui->set_device_selection({0});
  std::vector<std::string> asked;
  QTimer answer;
  // A timer answers the box because it is modal while the click is being handled; each 10 ms tick
  // finds the active message box, if there is one, records its question and presses No.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Ticks with no modal box do nothing, so the timer can run for the whole test.
    if (!box) return;
    asked.push_back(box->text().toStdString());
    box->button(QMessageBox::No)->click();
  });
  answer.start(10);
  utilities->button("Set state")->click();
  // The title showing the abort text marks the end of the declined run.
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return utilities->_label_update_title()->text() == QString::fromUtf8(ops::USER_ABORTED_TEXT.data()); }));
  EXPECT_EQ(asked.size(), 1u);
  // Once the reset is declined, the list returns to its first entry.
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_NE(list->currentText(), "Factory reset");
  // An empty device table means no sensor was contacted.
  EXPECT_EQ(utilities->_device_table()->n_rows(), 0);
}

TEST_F(FirstHourTest, CloudTabShowsItsAddressAndSaysWhenNoBrowserStarted) {
  // `tab` also makes the cloud tab current, so the visibility checks below refer to a shown tab.
  auto* cloud = tab<ui::CloudFrame>(3);
  ASSERT_NE(cloud, nullptr);
  const auto address = QString::fromStdString(ops::setting_value(ops::Setting::CLOUD_APP_URL));
  // An empty address would make the label comparison pass trivially.
  ASSERT_FALSE(address.isEmpty());
  EXPECT_EQ(cloud->address_label()->text(), address);
  EXPECT_TRUE(cloud->address_label()->isVisible());
  EXPECT_FALSE(cloud->status_label()->isVisible());
  // The offscreen platform has no browser to start.
  cloud->cloud_button()->click();
  // Checked right after the click, with no events processed, so the status must be set as the
  // press is handled.
  EXPECT_TRUE(cloud->status_label()->isVisible());
  EXPECT_EQ(cloud->status_label()->text(), QString::fromUtf8(ui::NO_BROWSER_TEXT));
}

TEST_F(FirstHourTest, SavingAGroupIsConfirmedAndAFailedSaveSaysSo) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    QString expected;
  };
  // A folder that is a file cannot take the groups file.
  std::ofstream(dir / "not_a_folder") << "x";
  // The second path lies under a regular file, so its folder cannot be created, and the expected
  // text names that full path.
  const std::vector<Case> cases{
      {"written", dir / "groups.cfg", "Group 'Team A' saved with 1 device(s)."},
      {"not written", dir / "not_a_folder" / "groups.cfg",
       QString::fromStdString("Group 'Team A' could not be saved to " + (dir / "not_a_folder" / "groups.cfg").string() +
                              ".")},
  };
  // One selected device gives "1 device(s)" in the confirmation.
  gui->set_device_selection({1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh frame for its own path and deletes it at the end, so the result
    // label starts empty every time.
    auto* groups = new ui::DeviceGroupsFrame(gui->notebook(), gui->assets(), c.path);
    EXPECT_TRUE(groups->label_result()->text().isEmpty());
    auto* field = groups->findChild<QComboBox*>();
    ASSERT_NE(field, nullptr);
    field->setEditText("Team A");
    groups->save_group();
    EXPECT_EQ(groups->label_result()->text(), c.expected);
    // Only the case that writes may leave a groups file behind.
    EXPECT_EQ(std::filesystem::exists(c.path), std::string(c.name) == "written");
    delete groups;
  }
}

}  // namespace
