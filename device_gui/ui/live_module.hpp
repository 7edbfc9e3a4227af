// The Live tab (`LiveFrame`): every wearer's core temperature from the
// sensors' advertisements, without connecting to any. One row per sensor the
// scan panel's passes hear (name, address, state, core temperature with one
// decimal, quality, signal strength, seconds since last heard, a sparkline
// of the last 30 minutes), sorted by temperature (highest first) or by name.
// Stale rows are grey, rows with an alert firing red (upper threshold) or
// blue (lower); the tab's title counts the alerts firing, and every alert
// that fires or clears goes into the log. Thresholds and hold time are
// edited in the tab and kept between runs. "Record to file" writes every
// reading to a CSV file in the save folder, one file per session, flushed
// at least every 10 s.
//
// Below the table, the core temperature of the selected sensors (the first
// four) over the session, one plot each on a shared time axis, drawn by the
// data viewer's plot widget.
//
// The rules (readings, alerts with hold time, histories) are `ops::Monitor`.
// The readings come from the scan panel's passes. From the start of a tab's
// job (the scan panel is stopped for it) until the scan panel scans again,
// the tab scans by itself, one short pass at a time on a dongle no call is
// using, never queuing ahead of a job's calls; when a job holds every
// dongle, readings pause and the rows say so ("paused (dongle in use)")
// until a dongle is free again.
//
// Threads: GUI thread only. Ownership: a child of the notebook; it listens
// to the scan through the assets for as long as it lives.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QIcon>
#include <QLabel>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/ops/monitor.hpp"
#include "device_gui/ui/main_window.hpp"

namespace device_gui::ui {

class SignalPlot;
class TimeAxis;

inline constexpr const char* LIVE_TAB_LABEL = "Live";
inline constexpr const char* RECORD_TO_FILE_TEXT = "Record to file";
inline constexpr const char* PAUSED_ROW_TEXT = "paused (dongle in use)";
inline constexpr const char* PAUSED_STATUS_TEXT = "Readings paused: a job uses every dongle.";
inline constexpr const char* OWN_SCAN_STATUS_TEXT = "A job is running: readings come from the dongles it leaves free.";
inline constexpr const char* AFTER_JOB_STATUS_TEXT = "The scan panel is stopped: this tab scans by itself.";

// Where the thresholds live between runs: a small pair of functions so the
// place can move (a settings file) without touching the tab.
ops::AlertThresholds load_live_thresholds(QSettings& settings);
void save_live_thresholds(QSettings& settings, const ops::AlertThresholds& thresholds);

struct LiveOptions {
  // The folder "Record to file" writes into; empty: the Download tab's default.
  std::filesystem::path save_folder;
  // The thresholds' settings file; empty: the user's settings of the program.
  QString settings_file;
  // The clock the readings are stamped with (Unix seconds).
  std::function<double()> now;
  // While a job runs: how long one of the tab's own passes scans, and how
  // often the tab tries to start one.
  double own_pass_s = 1.0;
  int own_pass_every_ms = 500;
};

class LiveFrame : public quarnel_firmware_api::device_gui::TabFrame {
  Q_OBJECT
 public:
  enum Column { NAME, ADDRESS, STATE, CORE, QUALITY, RSSI, AGE, SPARKLINE, COLUMNS };

  LiveFrame(QWidget* notebook, MyDeviceGuiAssets& assets, LiveOptions options = {});
  ~LiveFrame() override;

  // The tab watches, never works on sensors: nothing to disable. A job
  // starts (false) or ends (true): the tab's own passes start or stop.
  void _enable_gui(bool enable) override;

  // Takes one scan pass (the scan panel's or the tab's own).
  void take_pass(const ops::DiscoveredDevices& found);
  // A pass of the scan panel: the tab's own passes end unless a job runs.
  void panel_pass(const ops::DiscoveredDevices& found);
  // Takes readings directly (a pass is turned into these).
  void take(const std::vector<ops::MonitorReading>& readings);

  const ops::Monitor& monitor() const { return monitor_; }
  QTableWidget* table() const { return table_; }
  QComboBox* sort_box() const { return sort_box_; }
  QDoubleSpinBox* above_box() const { return above_box_; }
  QDoubleSpinBox* below_box() const { return below_box_; }
  QDoubleSpinBox* hold_box() const { return hold_box_; }
  QCheckBox* record_box() const { return record_box_; }
  // The file of this session's recording (empty before "Record to file").
  const std::filesystem::path& record_path() const { return record_path_; }
  // The plots of the selected sensors, in table order.
  const std::vector<SignalPlot*>& plots() const { return plots_; }
  // "Live" or "Live (2)" with two alerts firing.
  QString title() const;
  // The line above the table: where readings come from while a job runs.
  QLabel* scan_label() const { return scan_label_; }
  // A job holds every dongle: no reading can come.
  bool paused() const { return paused_since_.has_value(); }

 private:
  void thresholds_edited();
  void set_recording(bool on);
  void flush_record();
  void refresh();
  void update_title();
  void update_plots();
  void own_pass();

  MyDeviceGuiAssets& assets_;
  LiveOptions options_;
  std::unique_ptr<QSettings> settings_;
  ops::Monitor monitor_;
  QTableWidget* table_;
  QComboBox* sort_box_;
  QDoubleSpinBox* above_box_;
  QDoubleSpinBox* below_box_;
  QDoubleSpinBox* hold_box_;
  QCheckBox* record_box_;
  QLabel* record_label_;
  QTimer* refresh_timer_;
  QTimer* flush_timer_;
  QTimer* own_scan_timer_;
  QLabel* scan_label_;
  bool own_pass_running_ = false;
  std::string last_pass_failure_;  // logged once until a pass succeeds
  bool job_running_ = false;
  // Since when (the tab's clock) no dongle was free for a pass.
  std::optional<double> paused_since_;
  std::filesystem::path record_path_;
  std::ofstream record_;
  TimeAxis* plot_axis_;
  QWidget* plots_box_;
  std::vector<SignalPlot*> plots_;
  // Per address: the newest point drawn and its sparkline.
  std::map<std::string, std::pair<double, QIcon>> sparklines_;
};

}  // namespace device_gui::ui
