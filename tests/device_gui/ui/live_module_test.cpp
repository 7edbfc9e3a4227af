// The Live tab over a simulated world: rows appear from the scan panel's
// passes without any connection, an alert turns its row red and the title
// counts it, thresholds are kept between runs and "Record to file" writes
// every reading.
#include "device_gui/ui/live_module.hpp"

#include <gtest/gtest.h>

#include <QTabWidget>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>

#include "device_gui/ui/plot_view.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/qt_events.hpp"
#include "tests/support/tab_fixture.hpp"

namespace {

namespace ui = device_gui::ui;
namespace sim = velmora::sim;
using velmora::test::process_events_until;

class LiveTab : public velmora::test::TabFixture {
 protected:
  void open(const std::filesystem::path& folder, std::function<double()> now = {}) {
    std::vector<sim::SensorSetup> sensors(3);
    start_simulation(sensors, 2);
    ui::LiveOptions options;
    options.save_folder = folder;
    options.settings_file = QString::fromStdString((folder / "live.ini").string());
    options.now = std::move(now);
    open_window({{ui::LIVE_TAB_LABEL,
                  [options](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
                    return new ui::LiveFrame(notebook, assets, options);
                  }}},
                velmora::test::quick_device_settings(1));
    tab = dynamic_cast<ui::LiveFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
  }
  QString tab_text() const {
    auto* tabs = qobject_cast<QTabWidget*>(tab->parentWidget()->parentWidget());
    return tabs ? tabs->tabText(tabs->indexOf(tab)) : QString();
  }
  int row_of(const std::string& address) const {
    for (int r = 0; r < tab->table()->rowCount(); ++r) {
      if (tab->table()->item(r, ui::LiveFrame::ADDRESS)->text().toStdString() == address) return r;
    }
    return -1;
  }

  ui::LiveFrame* tab = nullptr;
};

TEST_F(LiveTab, RowsFromTheScanAndAnAlertTurnsARowRedAndIsCounted) {
  velmora::test::qt_app();
  const auto folder = fresh_dir("live");
  open(folder);
  ASSERT_TRUE(process_events_until([&] { return tab->table()->rowCount() == 3; }));
  EXPECT_EQ(tab_text(), "Live");
  for (std::size_t i = 0; i < 3; ++i) {
    const int row = row_of(model(i)->address_text());
    ASSERT_GE(row, 0);
    EXPECT_EQ(tab->table()->item(row, ui::LiveFrame::NAME)->text().toStdString(), model(i)->name());
    EXPECT_EQ(tab->table()->item(row, ui::LiveFrame::STATE)->text(), "ready");
  }
  // The selected sensor's core temperature over the session.
  tab->table()->selectRow(row_of(model(1)->address_text()));
  ASSERT_EQ(tab->plots().size(), 1u);
  ASSERT_TRUE(process_events_until([&] { return tab->plots()[0]->has_data(); }));
  EXPECT_EQ(tab->plots()[0]->toolTip().toStdString(), model(1)->name() + " " + model(1)->address_text());
  // Every simulated wearer is above 30 °C: with no hold, the next pass fires.
  tab->record_box()->setChecked(true);
  tab->hold_box()->setValue(0);
  tab->below_box()->setValue(30.0);
  tab->above_box()->setValue(30.5);
  ASSERT_TRUE(process_events_until([&] { return tab->monitor().firing_count() == 3; }));
  ASSERT_TRUE(process_events_until([&] { return tab_text() == "Live (3)"; }));
  const int row = row_of(model(0)->address_text());
  EXPECT_EQ(tab->table()->item(row, ui::LiveFrame::CORE)->background().color(), QColor(255, 205, 205));

  // The thresholds are there for the next run.
  QSettings settings(QString::fromStdString((folder / "live.ini").string()), QSettings::IniFormat);
  const auto kept = ui::load_live_thresholds(settings);
  EXPECT_EQ(kept.above_c, 30.5);
  EXPECT_EQ(kept.below_c, 30.0);
  EXPECT_EQ(kept.hold_s, 0.0);

  // Every reading since the box was ticked is in the session's file.
  tab->record_box()->setChecked(false);
  ASSERT_FALSE(tab->record_path().empty());
  EXPECT_EQ(tab->record_path().parent_path(), folder);
  std::ifstream in(tab->record_path());
  std::string header, line;
  std::getline(in, header);
  EXPECT_EQ(header, "time,address,name,state,core_temp_c,quality,rssi_dbm");
  std::set<std::string> addresses;
  while (std::getline(in, line)) addresses.insert(line.substr(25, 17));
  EXPECT_EQ(addresses.size(), 3u);
}

TEST_F(LiveTab, ASessionStartedInTheSameSecondAsAnotherKeepsTheOthersFile) {
  velmora::test::qt_app();
  const auto folder = fresh_dir("live");
  // Two sessions (two windows) ticking "Record to file" in the same second.
  const double now = 1'766'019'600.0;
  open(folder, [now] { return now; });
  tab->record_box()->setChecked(true);
  const auto first = tab->record_path();
  ASSERT_FALSE(first.empty());
  { std::ofstream(first, std::ios::app) << "the first session's readings\n"; }
  auto* second = new ui::LiveFrame(nullptr, gui->assets(),
                                   ui::LiveOptions{folder, QString::fromStdString((folder / "live.ini").string()),
                                                   [now] { return now; }});
  second->record_box()->setChecked(true);
  EXPECT_NE(second->record_path(), first);
  EXPECT_EQ(second->record_path().parent_path(), folder);
  const auto kept = velmora::test::read_file(first);
  EXPECT_NE(kept.find("the first session's readings"), std::string::npos) << kept;
  delete second;
}

// A job stops the scan panel and borrows dongles: the tab goes on with its
// own passes on the dongle left free, says when the job holds them all (the
// rows too), goes on when one is free again, and after the job until the
// scan panel scans again.
TEST_F(LiveTab, WhileAJobHoldsTheDonglesTheTabScansOnAFreeOneAndSaysWhenNoneIs) {
  velmora::test::qt_app();
  const auto folder = fresh_dir("live");
  open(folder);
  ASSERT_TRUE(process_events_until([&] { return tab->table()->rowCount() == 3; }));
  // Every sensor heard after `t`; the newest reading's time.
  auto heard_since = [&](double t) {
    for (const auto& [address, sensor] : tab->monitor().sensors())
      if (sensor.last.time_s <= t) return false;
    return true;
  };
  auto newest = [&] {
    double t = 0;
    for (const auto& [address, sensor] : tab->monitor().sensors()) t = std::max(t, sensor.last.time_s);
    return t;
  };
  auto* panel = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
  ASSERT_NE(panel, nullptr);
  auto& pool = gui->assets().ble_work_executor();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  auto hold = [released, &holding](quarnel_firmware_api::BleBlueGigaClient&) {
    ++holding;
    released.wait();
  };

  // A job starts: the panel stops, the job holds one dongle of two.
  gui->_stop_scanning_cb();
  ASSERT_TRUE(process_events_until([&] { return !panel->scanning(); }));
  const double job_started = newest();
  tab->_enable_gui(false);
  auto first = pool.submit("hold", hold);
  ASSERT_TRUE(process_events_until([&] { return heard_since(job_started); }));
  EXPECT_EQ(holding, 1);
  EXPECT_EQ(tab->scan_label()->text(), ui::OWN_SCAN_STATUS_TEXT);
  EXPECT_FALSE(tab->paused());

  // It takes the other one too: readings pause and every row says why.
  auto second = pool.submit("hold", hold);
  ASSERT_TRUE(process_events_until([&] { return holding == 2 && tab->paused(); }));
  EXPECT_EQ(tab->scan_label()->text(), ui::PAUSED_STATUS_TEXT);
  for (int r = 0; r < tab->table()->rowCount(); ++r)
    EXPECT_EQ(tab->table()->item(r, ui::LiveFrame::AGE)->text(), ui::PAUSED_ROW_TEXT) << r;

  // Both are given back: the readings come again.
  const double paused_at = newest();
  release.set_value();
  first.result();
  second.result();
  ASSERT_TRUE(process_events_until([&] { return !tab->paused() && heard_since(paused_at); }));
  EXPECT_NE(tab->table()->item(0, ui::LiveFrame::AGE)->text(), ui::PAUSED_ROW_TEXT);

  // The job ends; the tab goes on by itself until the panel scans again.
  tab->_enable_gui(true);
  EXPECT_EQ(tab->scan_label()->text(), ui::AFTER_JOB_STATUS_TEXT);
  const double job_ended = newest();
  ASSERT_TRUE(process_events_until([&] { return heard_since(job_ended); }));
  panel->scan_cb();
  ASSERT_TRUE(process_events_until([&] { return tab->scan_label()->text().isEmpty(); }));
}

TEST(LiveThresholds, AFileWithThresholdsThatMakeNoSenseGivesTheDefaults) {
  velmora::test::qt_app();
  const auto path = std::filesystem::temp_directory_path() / ("live_" + std::to_string(::getpid()) + ".ini");
  {
    QSettings settings(QString::fromStdString(path.string()), QSettings::IniFormat);
    settings.setValue("live/alert_above_c", 35.0);
    settings.setValue("live/alert_below_c", 36.0);
    settings.sync();
  }
  QSettings settings(QString::fromStdString(path.string()), QSettings::IniFormat);
  const auto t = ui::load_live_thresholds(settings);
  EXPECT_EQ(t.above_c, 39.0);
  EXPECT_EQ(t.below_c, 35.0);
  EXPECT_EQ(t.hold_s, 60.0);
  std::filesystem::remove(path);
}

}  // namespace
