// The settings, wearer and pairing dialogs on the offscreen platform, driven
// with real key and mouse events while they run modally, and their buttons
// in the Utilities tab of the real main window against simulated sensors of
// the right firmware generations over emulated dongles.
//
// A dialog is driven from a timer that fires inside its own event loop
// (`drive`); error boxes over a dialog are answered by `BoxAnswerer`.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/hr_pairing.hpp"
#include "device_gui/ui/device_settings.hpp"
#include "device_gui/ui/hr_pairing.hpp"
#include "device_gui/ui/user_settings.hpp"
#include "device_gui/ui/utilities_module.hpp"
#include "firmware_api/core/json_text.hpp"
#include "simulator/simulation.hpp"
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

// Runs `steps` on the dialog once it is the active modal window; each step
// runs once the one before has returned and the events it caused have been
// handled.
template <typename Dialog>
void drive(std::vector<std::function<void(Dialog&)>> steps) {
  // Steps live in a shared vector so they outlive `drive`, which returns before the dialog is even
  // opened.
  auto pending = std::make_shared<std::vector<std::function<void(Dialog&)>>>(std::move(steps));
  // The timer has no parent; it deletes itself once every step has run.
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, pending] {
    // The cast gives null while another modal window, such as an error box, is on top, so steps
    // wait until that box is answered.
    auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    // Checked before visibility, so the timer is removed on the tick after the last step even when
    // that step closed the dialog.
    if (pending->empty()) {
      timer->deleteLater();
      return;
    }
    if (!dialog || !dialog->isVisible()) return;
    // The step is removed before it runs, so a re-entry of this slot from a modal loop the step
    // opens cannot run it twice.
    auto step = pending->front();
    pending->erase(pending->begin());
    step(*dialog);
  });
  timer->start();
}

void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }
// Focus first, so the key reaches this widget: Return on a focused button presses it.
void press_return(QWidget* widget) {
  widget->setFocus();
  QTest::keyClick(widget, Qt::Key_Return);
}
// Picks list entry `index` with the arrow keys, from no selection.
void choose(QComboBox* list, int index) {
  list->setFocus();
  for (int i = 0; i <= index; ++i) QTest::keyClick(list, Qt::Key_Down);
}
// Replaces an entry's text by typing.
void type(QLineEdit* entry, const QString& text) {
  entry->setFocus();
  QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(entry, Qt::Key_Delete);
  QTest::keyClicks(entry, text);
}

std::vector<std::string> items(const QComboBox* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->itemText(i).toStdString());
  return out;
}

// "none" stands for a dialog that returned nothing, so every result compares as one string.
std::string dumped(const std::optional<qfa::Json>& value) { return value ? qfa::dump_json(*value) : "none"; }

// Dialogs get a fresh parent per test that is never shown.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    parent_widget = std::make_unique<QWidget>();
    parent = parent_widget.get();
  }
  std::unique_ptr<QWidget> parent_widget;
  QWidget* parent = nullptr;
};

// ---------------------------------------------------------------- device settings

TEST_F(DialogTest, SettingsDialogVariantsStartWithoutSelection) {
  // ADVANCED mode has the standby and Moxy lists and no algorithm list; ALGO mode is the reverse.
  ui::DeviceSettingsDialog advanced(parent, ops::UiMode::ADVANCED);
  EXPECT_EQ(advanced.windowTitle(), "Enter advanced settings");
  EXPECT_TRUE(advanced.isModal());
  ASSERT_NE(advanced.standby_list(), nullptr);
  ASSERT_NE(advanced.moxy_list(), nullptr);
  EXPECT_EQ(advanced.algo_list(), nullptr);
  EXPECT_EQ(items(advanced.standby_list()), (std::vector<std::string>{"allowed", "disabled"}));
  EXPECT_EQ(items(advanced.moxy_list()),
            (std::vector<std::string>{"Core on tHb and SmO2", "Core on tHb, skin on SmO2", "Disabled"}));
  for (auto* list : {advanced.standby_list(), advanced.moxy_list()}) {
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_FALSE(list->isEditable());
  }
  // With no choice made no key is returned, giving an empty object.
  EXPECT_EQ(dumped(advanced.get_values()), "{}");

  ui::DeviceSettingsDialog algo(parent, ops::UiMode::ALGO);
  EXPECT_EQ(algo.windowTitle(), "Enter algorithm mode");
  EXPECT_EQ(algo.standby_list(), nullptr);
  EXPECT_EQ(algo.moxy_list(), nullptr);
  ASSERT_NE(algo.algo_list(), nullptr);
  EXPECT_EQ(items(algo.algo_list()), (std::vector<std::string>{"Switch upon HR availability", "Switch upon HR threshold",
                                                               "Always low activity", "Always high activity"}));
  EXPECT_EQ(algo.algo_list()->currentIndex(), -1);
}

// Each case runs its steps in a fresh dialog and compares what `run` returns as JSON text.
TEST_F(DialogTest, SettingsDialogChoicesOkCancelReturnAndClosing) {
  using D = ui::DeviceSettingsDialog;
  struct Case {
    std::string name;
    ops::UiMode mode;
    std::vector<std::function<void(D&)>> steps;
    std::string result;
  };
  const std::vector<Case> cases{
      {"only disabled, OK clicked", ops::UiMode::ADVANCED,
       {[](D& d) { choose(d.standby_list(), 1); }, [](D& d) { click(d.ok_button()); }}, "{\"standby\": false}"},
      {"only the second Moxy entry, Return on OK", ops::UiMode::ADVANCED,
       {[](D& d) { choose(d.moxy_list(), 1); }, [](D& d) { press_return(d.ok_button()); }}, "{\"antmox\": 2}"},
      {"both, in key order", ops::UiMode::ADVANCED,
       {[](D& d) { choose(d.moxy_list(), 2); }, [](D& d) { choose(d.standby_list(), 0); },
        [](D& d) { click(d.ok_button()); }},
       "{\"standby\": true, \"antmox\": 1}"},
      {"always high activity", ops::UiMode::ALGO,
       {[](D& d) { choose(d.algo_list(), 3); }, [](D& d) { click(d.ok_button()); }}, "{\"hrmode\": 3}"},
      {"OK waits for a choice, then closing", ops::UiMode::ALGO,
       {[](D& d) {
          // OK stays disabled until a mode is chosen, so clicking it leaves the dialog open;
          // closing then gives no result.
          EXPECT_FALSE(d.ok_button()->isEnabled());
          EXPECT_EQ(d.algo_list()->placeholderText(), "(choose a mode)");
          click(d.ok_button());
          EXPECT_TRUE(d.isVisible());
          d.close();
        }},
       "none"},
      {"Cancel", ops::UiMode::ALGO,
       {[](D& d) { choose(d.algo_list(), 1); }, [](D& d) { click(d.cancel_button()); }}, "none"},
      {"Return on Cancel", ops::UiMode::ADVANCED,
       {[](D& d) { choose(d.standby_list(), 0); }, [](D& d) { press_return(d.cancel_button()); }}, "none"},
      {"Return in a list does nothing, then closing", ops::UiMode::ALGO,
       {[](D& d) { choose(d.algo_list(), 0); }, [](D& d) { QTest::keyClick(d.algo_list(), Qt::Key_Return); },
        [](D& d) {
          // Return in a list neither accepts nor closes the dialog.
          EXPECT_TRUE(d.isVisible());
          d.close();
        }},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::DeviceSettingsDialog dialog(parent, c.mode);
    // Queued before `run`, which blocks in the dialog's own loop where the timer then fires.
    drive<D>(c.steps);
    EXPECT_EQ(dumped(dialog.run()), c.result);
  }
}

// Equal minimum and maximum sizes mean the dialog cannot be resized; closing it yields no result.
TEST_F(DialogTest, SettingsDialogIsNotResizable) {
  ui::DeviceSettingsDialog dialog(parent, ops::UiMode::ADVANCED);
  drive<ui::DeviceSettingsDialog>({[](ui::DeviceSettingsDialog& d) {
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_EQ(QApplication::activeModalWidget(), &d);
    d.close();
  }});
  EXPECT_EQ(dialog.run(), std::nullopt);
}

// ---------------------------------------------------------------- wearer

TEST_F(DialogTest, WearerDialogOpensWithTheDefaultsAndSavesThem) {
  using D = ui::UserSettingsDialog;
  // Defaults: empty id, age, weight and height at 0, "male" and "chest".
  ui::UserSettingsDialog dialog(parent);
  EXPECT_EQ(dialog.windowTitle(), "Enter user information");
  EXPECT_EQ(dialog.id_entry()->text(), "");
  for (auto* entry : {dialog.age_entry(), dialog.weight_entry(), dialog.height_entry()}) EXPECT_EQ(entry->text(), "0");
  EXPECT_EQ(dialog.sex_list()->currentText(), "male");
  EXPECT_EQ(dialog.position_list()->currentText(), "chest");
  EXPECT_EQ(items(dialog.position_list()), (std::vector<std::string>{"wrist", "arm", "chest"}));
  // A weight and a height of 0 are no wearer's: saved only once filled in.
  BoxAnswerer boxes;
  // The first Save fails on weight and height 0 and raises one box listing both; the dialog stays
  // open for the second step to fill them.
  drive<D>({[](D& d) {
              EXPECT_EQ(d.minimumSize(), d.maximumSize());
              click(d.save_button());
            },
            [](D& d) {
              type(d.weight_entry(), "70");
              type(d.height_entry(), "180");
              click(d.save_button());
            }});
  // Sex and position are saved as list indexes: "male" is 0, "chest" is 2 in [wrist, arm, chest].
  EXPECT_EQ(dumped(dialog.run()), "{\"id\": \"\", \"age\": 0, \"weight\": 70, \"height\": 180, \"sex\": 0, \"pos\": 2}");
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Error: Some entries are invalid.\n"
                                                   "Weight (kg): must be a whole number from 1 to 650\n"
                                                   "Height (cm): must be a whole number from 20 to 300"}));

  // set_values skips what is missing or null.
  dialog.set_values({{"id", "P-1"}, {"age", 30}, {"weight", nullptr}, {"sex", 1}, {"pos", 0}});
  // Null or missing keys leave the entry as it was: weight keeps 70, height keeps 180; sex 1 shows
  // "female", position 0 "wrist".
  EXPECT_EQ(dialog.id_entry()->text(), "P-1");
  EXPECT_EQ(dialog.age_entry()->text(), "30");
  EXPECT_EQ(dialog.weight_entry()->text(), "70");
  EXPECT_EQ(dialog.sex_list()->currentText(), "female");
  EXPECT_EQ(dialog.position_list()->currentText(), "wrist");
}

// Numbers accept surrounding spaces and a leading '+', while the id is saved with its spaces; Down
// moves sex from male to 1, Up moves position from chest to 1.
TEST_F(DialogTest, WearerDialogTakesNumbersAsTypedAndKeepsInvalidInputOpen) {
  using D = ui::UserSettingsDialog;
  {
    ui::UserSettingsDialog dialog(parent);
    drive<D>({[](D& d) {
                type(d.id_entry(), " subject 7 ");
                type(d.age_entry(), " 42 ");
                type(d.weight_entry(), "+65");
                type(d.height_entry(), "180 ");
                d.sex_list()->setFocus();
                QTest::keyClick(d.sex_list(), Qt::Key_Down);
                d.position_list()->setFocus();
                QTest::keyClick(d.position_list(), Qt::Key_Up);
              },
              [](D& d) { press_return(d.save_button()); }});
    EXPECT_EQ(dumped(dialog.run()),
              "{\"id\": \" subject 7 \", \"age\": 42, \"weight\": 65, \"height\": 180, \"sex\": 1, \"pos\": 1}");
  }
  // Each wrong entry is named; the dialog stays open with the input.
  struct Case {
    // A pointer to the entry's getter lets one table cover every entry.
    QLineEdit* (D::*entry)() const;
    QString typed;
    std::string line;
  };
  const std::vector<Case> cases{
      {&D::age_entry, "4.2", "Age: must be a whole number from 0 to 120"},
      {&D::age_entry, "-5", "Age: must be a whole number from 0 to 120"},
      {&D::age_entry, "70000", "Age: must be a whole number from 0 to 120"},
      {&D::weight_entry, "0", "Weight (kg): must be a whole number from 1 to 650"},
      {&D::height_entry, "forty", "Height (cm): must be a whole number from 20 to 300"},
      {&D::id_entry, QString(200, 'x'), "Id: too long for the sensor (at most 32 bytes; a character outside ASCII "
                                        "takes 2 to 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ui::UserSettingsDialog dialog(parent);
    BoxAnswerer boxes;
    drive<D>({[&c](D& d) {
                // Weight and height are made valid first, so the box lists only the case's entry.
                type(d.weight_entry(), "70");
                type(d.height_entry(), "180");
                type((d.*c.entry)(), c.typed);
              },
              [](D& d) { click(d.save_button()); },
              [&boxes, &c](D& d) {
                // The box has been answered; the dialog is still there with the input.
                EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Error: Some entries are invalid.\n" + c.line}));
                // After the box is answered the entry still holds exactly what was typed.
                EXPECT_EQ((d.*c.entry)()->text(), c.typed);
                click(d.cancel_button());
              }});
    // Cancel after a failed save returns no result.
    EXPECT_EQ(dialog.run(), std::nullopt);
  }
}

// ---------------------------------------------------------------- pairing

TEST_F(DialogTest, PairingDialogParsesTheEntryAndKeepsInvalidIdsOpen) {
  using D = ui::HrPairingDialog;
  ui::HrPairingDialog dialog(parent);
  EXPECT_EQ(dialog.windowTitle(), "HRM pairing");
  EXPECT_EQ(dialog.help_label()->text().toStdString(),
            "Enter HRM ANT ID or BLE address/name.\nExamples ANT: '123', BLE: '12:34:56:78:AB:CD(Polar HRM)'\n"
            "Separate multiple entries by comma, leave empty to clear");
  BoxAnswerer boxes;
  // "0" is refused with one box and the dialog stays open; the second entry is then accepted with
  // Return on OK.
  drive<D>({[](D& d) {
              // Resizable in width only.
              EXPECT_EQ(d.minimumHeight(), d.maximumHeight());
              EXPECT_GT(d.maximumWidth(), d.minimumWidth());
              type(d.entry(), "0");
            },
            [](D& d) { click(d.ok_button()); },
            [](D& d) { type(d.entry(), "123, 12:34:56:78:AB:CD(Chest strap)"); },
            [](D& d) { press_return(d.ok_button()); }});
  const auto input = dialog.run();
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Error: Some IDs are invalid."}));
  ASSERT_TRUE(input);
  // The dialog returns what the shared parser makes of the same text.
  EXPECT_EQ(*input, ops::parse_pairing_input("123, 12:34:56:78:AB:CD(Chest strap)"));

  // Empty is a valid input (it clears); Cancel and Return on Cancel are none.
  drive<D>({[](D& d) { type(d.entry(), ""); }, [](D& d) { click(d.ok_button()); }});
  const auto empty = dialog.run();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  drive<D>({[](D& d) { type(d.entry(), "5"); }, [](D& d) { press_return(d.cancel_button()); }});
  EXPECT_EQ(dialog.run(), std::nullopt);
}

// ---------------------------------------------------------------- in the tab

sim::SensorSetup sensor(sim::FirmwareProfile profile) {
  // Only the firmware profile is set; status and hours keep their defaults.
  sim::SensorSetup s;
  s.profile = profile;
  return s;
}

class TabDialogTest : public velmora::test::TabFixture {
 protected:
  void start(std::vector<sim::SensorSetup> sensors) {
    // The HR poll and pairing spacing are shortened to 0.02 and 0.01 so discovery and pairing runs
    // end quickly; they are set before the simulation and window are made.
    env.set(std::string(ops::HR_POLL_SETTING), "0.02");
    env.set(std::string(ops::HR_PAIR_SPACING_SETTING), "0.01");
    start_simulation(std::move(sensors), 2);
    open_window({velmora::test::utilities_tab(simulation->servers().token())},
                velmora::test::quick_device_settings(0));
    tab = dynamic_cast<ui::UtilitiesFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
  }
  std::string status_line() const { return tab->_label_update_title()->text().toStdString(); }
  bool finished(const std::string& result) {
    return velmora::test::process_events_until([&] { return status_line() == result; }, 60s);
  }
  std::vector<std::string> row_messages(std::size_t sensor) { return row_history(*tab->_device_table(), sensor); }
  std::string connecting(std::size_t sensor) { return "Connecting to device '" + model(sensor)->name() + "'"; }
  // Reads the sensor's state straight from its model, not over a dongle.
  qfa::Json get(std::size_t sensor, const std::string& uri) { return model(sensor)->handle(sim::Method::GET, uri).body; }

  ui::UtilitiesFrame* tab = nullptr;
};

// The older firmware has only standby settings: it gets "disabled" for standby and reports that
// the rest was skipped, while the current one takes the whole settings.
TEST_F(TabDialogTest, AdvancedSettingsFallBackToStandbyOnOlderFirmware) {
  start({sensor(sim::FirmwareProfile::NoDeviceSettings), sensor(sim::FirmwareProfile::Current)});
  // Both sensors start with standby allowed, so `false` afterwards shows the write arrived.
  ASSERT_TRUE(model(0)->handle(sim::Method::PUT, "/standby/settings", {{"allowed", true}}).is_ok());
  ASSERT_TRUE(model(1)->handle(sim::Method::PUT, "/device/settings", {{"standby", true}}).is_ok());
  select({0, 1});
  using D = ui::DeviceSettingsDialog;
  // Steps are queued before the click, so the timer is already running when the dialog opens.
  drive<D>({[](D& d) {
              EXPECT_EQ(d.mode(), ops::UiMode::ADVANCED);
              choose(d.standby_list(), 1);
            },
            [](D& d) { click(d.ok_button()); }});
  tab->button("Advanced settings")->click();
  ASSERT_TRUE(finished("Device settings finished")) << status_line();
  EXPECT_EQ(row_messages(0), (std::vector<std::string>{connecting(0), "Transferring settings {\"standby\": false}",
                                                       "Updated only 'standby' (other settings not supported)."}));
  EXPECT_EQ(row_messages(1), (std::vector<std::string>{connecting(1), "Transferring settings {\"standby\": false}",
                                                       "Settings successfully updated."}));
  EXPECT_EQ(get(0, "/standby/settings")["allowed"], false);
  EXPECT_EQ(get(1, "/device/settings")["standby"], false);
}

TEST_F(TabDialogTest, AlgorithmModeAndItsCancelledForms) {
  start({sensor(sim::FirmwareProfile::Current)});
  select({0});
  using D = ui::DeviceSettingsDialog;
  // OK without a choice (which does nothing), Cancel and closing contact no device.
  const std::vector<std::function<void(D&)>> cancels{[](D& d) {
                                                        click(d.ok_button());
                                                        d.close();
                                                      },
                                                      [](D& d) { click(d.cancel_button()); },
                                                      [](D& d) { d.close(); }};
  for (const auto& cancel : cancels) {
    // Each pass queues anew, as every `drive` timer removes itself after its steps.
    drive<D>({cancel});
    tab->button("Algorithm mode")->click();
    ASSERT_TRUE(finished("Cancelled by user")) << status_line();
    EXPECT_EQ(tab->_device_table()->n_rows(), 0);
  }
  // The mode is still 0 after the three cancels.
  EXPECT_EQ(get(0, "/device/settings")["hrmode"], 0);

  drive<D>({[](D& d) { choose(d.algo_list(), 3); }, [](D& d) { click(d.ok_button()); }});
  tab->button("Algorithm mode")->click();
  ASSERT_TRUE(finished("Device settings finished")) << status_line();
  EXPECT_EQ(row_messages(0).back(), "Settings successfully updated.");
  EXPECT_EQ(get(0, "/device/settings")["hrmode"], 3);
}

TEST_F(TabDialogTest, SubjectInfoIsWrittenAndACancelAfterAFailedSaveWritesNothing) {
  start({sensor(sim::FirmwareProfile::Current)});
  select({0});
  using D = ui::UserSettingsDialog;
  {
    BoxAnswerer boxes;
    // An age of "4.2" makes Save fail with one box; Cancel then ends the run with nothing written.
    drive<D>({[](D& d) { type(d.age_entry(), "4.2"); }, [](D& d) { click(d.save_button()); },
              [](D& d) { click(d.cancel_button()); }});
    tab->button("Set subject info")->click();
    ASSERT_TRUE(finished("Cancelled by user")) << status_line();
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(tab->_device_table()->n_rows(), 0);
  }
  drive<D>({[](D& d) {
              type(d.id_entry(), "S-12");
              // Spaces around the age are dropped, so the sensor gets 42.
              type(d.age_entry(), " 42 ");
              type(d.weight_entry(), "70");
              type(d.height_entry(), "180");
            },
            [](D& d) { click(d.save_button()); }});
  tab->button("Set subject info")->click();
  ASSERT_TRUE(finished("User settings finished")) << status_line();
  EXPECT_EQ(row_messages(0), (std::vector<std::string>{connecting(0), "User settings successfully updated."}));
  EXPECT_EQ(get(0, "/user/settings")["id"], "S-12");
  EXPECT_EQ(get(0, "/user/settings")["age"], 42);
  // The default position "chest" (2) is written to the sensor's cbta settings.
  EXPECT_EQ(get(0, "/cbta/settings")["pos"], 2);
}

TEST_F(TabDialogTest, PairedMonitorsShowInTheDeviceInfoOfTheSameSensor) {
  start({sensor(sim::FirmwareProfile::Current), sensor(sim::FirmwareProfile::AntOnlyHrNoClear)});
  select({0, 1});
  using D = ui::HrPairingDialog;
  // Two ANT ids and one BLE monitor; the ANT-only firmware pairs only the ANT ids.
  drive<D>({[](D& d) { type(d.entry(), "70000, 40000, 12:34:56:78:AB:CD(Chest strap)"); },
            [](D& d) { click(d.ok_button()); }});
  tab->button("Pair HRM")->click();
  ASSERT_TRUE(finished("HR pairing finished")) << status_line();
  EXPECT_EQ(row_messages(0).back(), "HRMs successfully paired.");
  EXPECT_EQ(row_messages(1), (std::vector<std::string>{connecting(1),
                                                       "FW version does not support BLE HRMs, only pairing ANT.",
                                                       "HRMs successfully paired."}));

  tab->button("Get device info")->click();
  ASSERT_TRUE(finished("Device info fetched")) << status_line();
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const auto current = row_messages(0);
  EXPECT_TRUE(has(current, "Paired ANT HRMs: [70000, 40000]"));
  EXPECT_TRUE(has(current, "Paired BLE HRMs: ['12:34:56:78:AB:CD(Chest strap)']"));
  const auto ant_only = row_messages(1);
  EXPECT_TRUE(has(ant_only, "Paired ANT HRMs: [70000, 40000]"));
  // The ANT-only sensor shows no BLE line at all.
  EXPECT_FALSE(std::any_of(ant_only.begin(), ant_only.end(),
                           [](const std::string& l) { return l.rfind("Paired BLE HRMs", 0) == 0; }));
}

TEST_F(TabDialogTest, DiscoveryOnAntOnlyFirmwareMovesTheBarInTenths) {
  start({sensor(sim::FirmwareProfile::AntOnlyHr)});
  select({0});
  std::vector<int> values;
  // Collects every value the bar takes during the run.
  QObject::connect(tab->_progressbar_update(), &QProgressBar::valueChanged, [&](int value) { values.push_back(value); });
  tab->button("Discover HRM")->click();
  ASSERT_TRUE(finished("HR scanning finished")) << status_line();
  const auto lines = row_messages(0);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "FW version does not support BLE HRMs, only scanning ANT.");
  EXPECT_EQ(lines[2], "ANT scan finished");
  EXPECT_EQ(lines.back().rfind("Discovered HRMs: ", 0), 0u);
  EXPECT_EQ(lines.back().find("BLE"), std::string::npos);
  // Four polls of a tenth each, handed to the GUI thread, then back to 0.
  const std::vector<int> steps{100, 200, 300, 400, 0};
  ASSERT_GE(values.size(), steps.size());
  // Only the last five values are compared, as earlier changes may come before them.
  EXPECT_EQ(std::vector<int>(values.end() - static_cast<long>(steps.size()), values.end()), steps);
}

}  // namespace
