// The Download tab in the real main window (offscreen) against the
// simulated world: its widgets and their enable rules, the empty selection,
// and "Download" on two sensors on two dongles (one ready for download, one
// still logging) down to the files, the rows and the status line.
#include "device_gui/ui/download_module.hpp"
#include "device_gui/ui/plot_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/download.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/tab_fixture.hpp"

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

namespace {

// A simulated sensor in the given status, with the given number of recorded hours.
sim::SensorSetup sensor(sim::DeviceStatus status, double hours) {
  sim::SensorSetup s;
  s.status = status;
  s.recorded_hours = hours;
  return s;
}

class DownloadTabTest : public velmora::test::TabFixture {
 protected:
  // XDG_CONFIG_HOME points at the test's own directory, and the retry wait is shortened before the
  // window is built. The simulation has two dongles and a link time scale of 0.2.
  void start(std::vector<sim::SensorSetup> sensors) {
    dir = fresh_dir("download_tab_test");
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("VELMORA_DOWNLOAD_RETRY_WAIT_S", "0.05");
    sim::SimulationOptions options;
    options.dongles = 2;
    options.sensors = std::move(sensors);
    options.link.time_scale = 0.2;
    start_simulation(options);
    open_window({velmora::test::download_tab()}, velmora::test::quick_device_settings(1));
    tab = dynamic_cast<ui::DownloadFrame*>(gui->tab_frames().at(0));
    ASSERT_NE(tab, nullptr);
    // Files go to dir/files, which the two-dongle test lists to count what was saved.
    tab->set_save_folder(dir / "files");
  }

  std::string status_line() const { return tab->status_label()->text().toStdString(); }

  std::vector<std::string> row_messages(std::size_t sensor) { return row_history(*tab->device_table(), sensor); }

  // True only for the idle layout: Download and Preview are shown, Cancel and the progress widgets
  // are hidden, and the folder controls are enabled.
  bool idle_layout() const {
    return tab->download_button()->isVisibleTo(tab) && tab->preview_button()->isVisibleTo(tab) &&
           !tab->cancel_button()->isVisibleTo(tab) && tab->folder_field()->isEnabled() &&
           tab->browse_button()->isEnabled() && !tab->progress_bar()->isVisibleTo(tab) &&
           !tab->progress_title()->isVisibleTo(tab);
  }

  std::filesystem::path dir;
  ui::DownloadFrame* tab = nullptr;
};

TEST_F(DownloadTabTest, WidgetsAndTheirStatesWhileAnyTabWorks) {
  start({sensor(sim::DeviceStatus::READY, 0.0)});
  EXPECT_EQ(gui->notebook()->tabText(0), "Download");
  EXPECT_EQ(tab->download_button()->text(), "Download");
  EXPECT_EQ(tab->preview_button()->text(), "Download Preview");
  EXPECT_EQ(tab->cancel_button()->text(), "Cancel");
  EXPECT_EQ(tab->browse_button()->text(), "Browse...");
  EXPECT_EQ(tab->show_data_button()->text(), "Show data");
  EXPECT_FALSE(tab->show_data_button()->isEnabled());  // nothing saved yet
  EXPECT_TRUE(tab->folder_field()->isReadOnly());
  EXPECT_TRUE(idle_layout());
  EXPECT_EQ(ops::default_savepath().filename(), "Dovrana_Velmora");

  // _enable_gui(false) is called directly to get the busy layout without a job. The Cancel click
  // that follows can therefore only set the request flag.
  tab->_enable_gui(false);
  EXPECT_FALSE(tab->download_button()->isVisibleTo(tab));
  EXPECT_FALSE(tab->preview_button()->isVisibleTo(tab));
  EXPECT_TRUE(tab->cancel_button()->isVisibleTo(tab));
  EXPECT_FALSE(tab->folder_field()->isEnabled());
  EXPECT_FALSE(tab->browse_button()->isEnabled());
  EXPECT_TRUE(tab->progress_bar()->isVisibleTo(tab));
  EXPECT_TRUE(tab->progress_title()->isVisibleTo(tab));
  tab->cancel_button()->click();
  EXPECT_TRUE(tab->cancel_requested());
  tab->_enable_gui(true);
  EXPECT_TRUE(idle_layout());

  // Nothing selected: only the status line changes.
  tab->download_button()->click();
  EXPECT_EQ(status_line(), "No device(s) selected");
  EXPECT_TRUE(idle_layout());
}

TEST_F(DownloadTabTest, DownloadOfTwoSensorsOnTwoDongles) {
  start({sensor(sim::DeviceStatus::DOWNLOAD_READY, 0.1), sensor(sim::DeviceStatus::LOGGING, 0.1)});
  select({0, 1});
  // A timer polls every 10 ms because progress titles can change between event-loop checks. Only a
  // title that differs from the last one recorded is kept.
  std::vector<std::string> titles;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const auto t = tab->progress_title()->text().toStdString();
    if (!t.empty() && (titles.empty() || titles.back() != t)) titles.push_back(t);
  });
  watch.start(10);
  tab->download_button()->click();
  EXPECT_FALSE(tab->download_button()->isVisibleTo(tab));
  // The status line is already set when click() returns, before any sensor has been reached.
  EXPECT_TRUE(status_line().starts_with("Starting data download..."));
  ASSERT_TRUE(velmora::test::process_events_until([&] { return status_line() == "Download finished"; }, 120s))
      << status_line();
  watch.stop();
  EXPECT_TRUE(idle_layout());
  // The download-ready sensor ends up READY after its download; the logging sensor is not
  // downloaded and stays LOGGING.
  EXPECT_EQ(model(0)->status(), sim::DeviceStatus::READY);
  EXPECT_EQ(model(1)->status(), sim::DeviceStatus::LOGGING);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "files")) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  // Three files in total: two carry sensor 0's address, and the logging sensor contributes one
  // (its preview, per the row check below).
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  const auto address0 = [&] {
    std::string a = model(0)->address_text();
    // Colons are stripped because saved file names contain the address without them.
    a.erase(std::remove(a.begin(), a.end(), ':'), a.end());
    return a;
  }();
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [&](const auto& f) { return f.find(address0) != std::string::npos; }),
            2);

  const auto ready_rows = row_messages(0);
  EXPECT_EQ(ready_rows.back(), ops::DOWNLOAD_COMPLETE_TEXT);
  const auto logging_rows = row_messages(1);
  // The logging sensor's row ends by saying it is not download-ready, yet its history also shows a
  // completed preview.
  EXPECT_EQ(logging_rows.back(), ops::NOT_DOWNLOAD_READY_TEXT);
  EXPECT_NE(std::find(logging_rows.begin(), logging_rows.end(), ops::PREVIEW_COMPLETE_TEXT), logging_rows.end());
  EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                          [](const auto& t) { return t.starts_with("Download progress for ") && t.find("(Device ") != std::string::npos; }))
      << ::testing::PrintToString(titles);
  // The server received one upload for each saved file.
  EXPECT_EQ(simulation->servers().uploads().size(), 3u);

  // "Show data" opens every saved file in the viewer.
  ASSERT_TRUE(tab->show_data_button()->isEnabled());
  ASSERT_EQ(tab->saved_files().size(), 3u);
  for (const auto& file : tab->saved_files()) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  tab->show_data_button()->click();
  const auto viewers = tab->findChildren<ui::PlotViewWindow*>();
  EXPECT_EQ(viewers.size(), 3);
  for (auto* viewer : viewers) viewer->close();
}

// The upload refused during a download: the file is saved, the row says
// why it was not uploaded, and the tab counts it as not uploaded until
// "Retry upload" has sent it.
TEST_F(DownloadTabTest, FilesNotUploadedAreCountedUntilRetrySendsThem) {
  start({sensor(sim::DeviceStatus::LOGGING, 0.1)});
  EXPECT_FALSE(tab->pending_uploads_label()->isVisibleTo(tab));
  EXPECT_FALSE(tab->retry_upload_button()->isVisibleTo(tab));
  sim::DmsFaults refuse;
  // Every upload is refused with 503. The download or preview itself still runs, so the file stays
  // on disk.
  refuse.errors[sim::Endpoint::UPLOAD] = sim::ErrorFault{503, -1};
  simulation->servers().set_faults(refuse);
  select({0});
  tab->preview_button()->click();
  ASSERT_TRUE(velmora::test::process_events_until([&] { return status_line() == "Download Preview finished"; }, 120s))
      << status_line();
  ASSERT_EQ(tab->saved_files().size(), 1u);
  const auto file = tab->saved_files().front();
  const auto rows = row_messages(0);
  // The row's text includes the server's upload URL with "/preview" appended, and the path where
  // the file was kept.
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "Upload failed: 503 Server Error: Service Unavailable for url: " +
                          simulation->servers().upload_url() + "/preview; the file is kept at " + file.string()),
            rows.end())
      << ::testing::PrintToString(rows);
  EXPECT_TRUE(tab->pending_uploads_label()->isVisibleTo(tab));
  EXPECT_EQ(tab->pending_uploads_label()->text(), "1 file(s) not uploaded");
  ASSERT_TRUE(tab->retry_upload_button()->isVisibleTo(tab));
  ASSERT_TRUE(tab->retry_upload_button()->isEnabled());

  // Faults are cleared before the retry, so it can succeed. The button is disabled straight after
  // the click, while the retry runs.
  simulation->servers().clear_faults();
  tab->retry_upload_button()->click();
  EXPECT_FALSE(tab->retry_upload_button()->isEnabled());
  ASSERT_TRUE(velmora::test::process_events_until(
      [&] { return status_line().ends_with("Upload finished: 1 of 1 file(s) sent"); }, 30s))
      << status_line();
  EXPECT_NE(status_line().find("Uploaded " + file.string()), std::string::npos) << status_line();
  EXPECT_FALSE(tab->pending_uploads_label()->isVisibleTo(tab));
  EXPECT_FALSE(tab->retry_upload_button()->isVisibleTo(tab));
  const auto uploads = simulation->servers().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The retried upload is still sent as a preview.
  EXPECT_TRUE(uploads[0].preview);
}

}  // namespace
