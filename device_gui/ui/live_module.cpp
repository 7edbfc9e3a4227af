/*
 * Live temperature tab: turns BLE scan passes into readings, feeds them to a monitor that tracks
 * alert thresholds, and shows a sorted table with sparklines plus plots of up to four selected
 * sensors. Passes reach the tab either from the scan panel, through a listener in the assets, or
 * from the tab's own passes on the BLE work executor, which a timer runs once a job has started
 * until the panel delivers a pass while no job runs. Each reading can be appended to a CSV file of
 * its own for the session, which a timer flushes. Thresholds are loaded from and saved to
 * QSettings, and a one-second timer redraws the table, the plots and the tab title.
 */
#include "device_gui/ui/live_module.hpp"

#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

#include "device_gui/ops/download.hpp"
#include "device_gui/ops/plot_model.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "device_gui/ui/plot_view.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace qfa = quarnel_firmware_api;

namespace device_gui::ui {

namespace {

// The table is redrawn this often even without new passes, so ages and staleness keep moving.
constexpr int REFRESH_MS = 1000;
// A recording loses at most this much on a crash.
constexpr int FLUSH_MS = 5000;
// Sparkline pixmap size; also the table's icon size, so the whole line shows.
constexpr int SPARK_W = 120;
constexpr int SPARK_H = 22;
// Selected rows past the first four in table order get no plot.
constexpr std::size_t MAX_PLOTS = 4;

// Grey text marks stale sensors; a red or blue background marks an alert above or below.
const QColor STALE_COLOR(150, 150, 150);
const QColor ABOVE_COLOR(255, 205, 205);
const QColor BELOW_COLOR(205, 220, 255);

double unix_now() {
  using namespace std::chrono;
  // Wall-clock seconds since the epoch, the default clock that reading times are compared against.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The last 30 minutes up to the newest point (drawn again only when a point
// comes: a hundred antialiased lines every second cost more than the rest
// of the tab).
QPixmap sparkline(const std::deque<ops::TemperaturePoint>& points) {
  QPixmap pixmap(SPARK_W, SPARK_H);
  // Transparent, so the row's alert colour shows through the sparkline.
  pixmap.fill(Qt::transparent);
  // With fewer than two points no line can be drawn, and the empty pixmap is returned.
  if (points.size() < 2) return pixmap;
  double low = points.front().core_c, high = low;
  for (const auto& p : points) {
    low = std::min(low, p.core_c);
    high = std::max(high, p.core_c);
  }
  // A flat range is widened to 0.5 °C around its middle, which avoids dividing by zero and keeps
  // small noise from filling the height: 37.0 to 37.2 becomes 36.85 to 37.35.
  if (high - low < 0.5) {
    const double mid = (high + low) / 2;
    low = mid - 0.25;
    high = mid + 0.25;
  }
  // x maps t0 to pixel 1 and the newest point to SPARK_W - 1; points older than the span land left
  // of the pixmap and are clipped.
  const double t0 = points.back().time_s - ops::SPARKLINE_SPAN_S;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(40, 40, 40), 1.2));
  QPolygonF line;
  for (const auto& p : points) {
    const double x = (p.time_s - t0) / ops::SPARKLINE_SPAN_S * (SPARK_W - 2) + 1;
    // y is inverted so the highest temperature sits at the top, with a 2 px margin top and bottom.
    const double y = (high - p.core_c) / (high - low) * (SPARK_H - 4) + 2;
    line << QPointF(x, y);
  }
  painter.drawPolyline(line);
  return pixmap;
}

QString session_stamp(double now) {
  // Local time formatted as YYYYMMDD_HHMMSS.
  const auto t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return QString::fromStdString(fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// A new file of its own for this session: another session (another window)
// started in the same second keeps its file.
std::filesystem::path claim_session_file(const std::filesystem::path& folder, const std::string& stamp) {
  // Tries live_<stamp>.csv, then _2 up to _999; O_EXCL creates the file only if it is absent, so
  // two processes can never claim the same name.
  for (int n = 1; n < 1000; ++n) {
    const auto path = folder / ("live_" + stamp + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".csv");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any error other than "already exists" ends the search, and an empty path means nothing could
    // be claimed.
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

ops::AlertThresholds load_live_thresholds(QSettings& settings) {
  // Each key falls back to the AlertThresholds default.
  ops::AlertThresholds t;
  t.above_c = settings.value("live/alert_above_c", t.above_c).toDouble();
  t.below_c = settings.value("live/alert_below_c", t.below_c).toDouble();
  t.hold_s = settings.value("live/hold_s", t.hold_s).toDouble();
  // A file edited by hand must not turn every reading into an alert.
  if (!(t.below_c < t.above_c) || !(t.hold_s >= 0)) t = {};
  return t;
}

void save_live_thresholds(QSettings& settings, const ops::AlertThresholds& thresholds) {
  settings.setValue("live/alert_above_c", thresholds.above_c);
  settings.setValue("live/alert_below_c", thresholds.below_c);
  settings.setValue("live/hold_s", thresholds.hold_s);
  // Written at once, not when the QSettings object is destroyed.
  settings.sync();
}

LiveFrame::LiveFrame(QWidget* notebook, MyDeviceGuiAssets& assets, LiveOptions options)
    : TabFrame(notebook), assets_(assets), options_(std::move(options)) {
  // The options may bring their own clock; otherwise wall time is used.
  if (!options_.now) options_.now = unix_now;
  if (options_.save_folder.empty()) options_.save_folder = ops::default_savepath();
  // Without a settings file, the per-user INI store is used.
  settings_ = options_.settings_file.isEmpty()
                  ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Dovrana", "Velmora")
                  : std::make_unique<QSettings>(options_.settings_file, QSettings::IniFormat);
  // Loaded before the spin boxes are built, so the boxes start from the stored values.
  monitor_.set_thresholds(load_live_thresholds(*settings_));

  auto* grid = new QGridLayout(this);
  auto spin = [this](double low, double high, double step, int decimals, double value, const QString& suffix) {
    auto* box = new QDoubleSpinBox(this);
    box->setRange(low, high);
    box->setSingleStep(step);
    box->setDecimals(decimals);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
  };
  const auto& t = monitor_.thresholds();
  above_box_ = spin(30.0, 45.0, 0.1, 1, t.above_c, QStringLiteral(" °C"));
  below_box_ = spin(30.0, 45.0, 0.1, 1, t.below_c, QStringLiteral(" °C"));
  hold_box_ = spin(0.0, 3600.0, 5.0, 0, t.hold_s, QStringLiteral(" s"));
  grid->addWidget(new QLabel(QStringLiteral("Alert above"), this), 0, 0);
  grid->addWidget(above_box_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("below"), this), 0, 2);
  grid->addWidget(below_box_, 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("for"), this), 0, 4);
  grid->addWidget(hold_box_, 0, 5);

  sort_box_ = new QComboBox(this);
  // Index 1 means sort by name; refresh checks this index.
  sort_box_->addItems({QStringLiteral("Sort by temperature"), QStringLiteral("Sort by name")});
  record_box_ = new QCheckBox(QString::fromUtf8(RECORD_TO_FILE_TEXT), this);
  record_label_ = new QLabel(this);
  record_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(sort_box_, 1, 0, 1, 2);
  grid->addWidget(record_box_, 1, 2, 1, 2);
  grid->addWidget(record_label_, 2, 0, 1, 3);
  scan_label_ = new QLabel(this);
  grid->addWidget(scan_label_, 2, 3, 1, 3);

  table_ = new QTableWidget(0, COLUMNS, this);
  table_->setHorizontalHeaderLabels({"Name", "Address", "State", "Core °C", "Q", "Signal", "Heard s ago",
                                     "Last 30 min"});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->verticalHeader()->hide();
  table_->setIconSize(QSize(SPARK_W, SPARK_H));
  // Fitted when a sensor joins, not on every change: measuring every cell's
  // text at each reading would cost more than everything else here.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->addWidget(table_, 3, 0, 1, 6);
  grid->setRowStretch(3, 1);
  plot_axis_ = new TimeAxis(this);
  plots_box_ = new QWidget(this);
  auto* plots_layout = new QVBoxLayout(plots_box_);
  plots_layout->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(plots_box_, 4, 0, 1, 6);
  grid->setRowStretch(4, 1);
  // Every selection change rebuilds the plots for the rows now selected.
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { update_plots(); });

  for (auto* box : {above_box_, below_box_, hold_box_}) {
    // Each edit is checked and, if the pair is sound, saved at once.
    connect(box, &QDoubleSpinBox::valueChanged, this, [this] { thresholds_edited(); });
  }
  connect(sort_box_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
  connect(record_box_, &QCheckBox::toggled, this, [this](bool on) { set_recording(on); });

  refresh_timer_ = new QTimer(this);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
  // Runs for the whole life of the tab; the flush timer runs only while recording, and the
  // own-scan timer only once _enable_gui starts it.
  refresh_timer_->start(REFRESH_MS);
  flush_timer_ = new QTimer(this);
  connect(flush_timer_, &QTimer::timeout, this, [this] { flush_record(); });
  own_scan_timer_ = new QTimer(this);
  connect(own_scan_timer_, &QTimer::timeout, this, [this] { own_pass(); });

  // The listener outlives the tab in the assets' list: it checks first.
  assets_.scan_pass_listeners.push_back([frame = QPointer<LiveFrame>(this)](const ops::DiscoveredDevices& found) {
    // The tab may be gone by the time a pass arrives, so the QPointer is checked first.
    if (frame) frame->panel_pass(found);
  });
}

// Writes lines still held in the stream's buffer before the file closes.
LiveFrame::~LiveFrame() { flush_record(); }

void LiveFrame::_enable_gui(bool enable) {
  // True only when a job was running and the GUI is now enabled again, meaning the job has just
  // ended.
  const bool job_ended = job_running_ && enable;
  job_running_ = !enable;
  // After a job the scan panel stays stopped until someone starts it: the
  // tab goes on by itself until then.
  if (enable && !job_ended) return;
  paused_since_.reset();
  scan_label_->setText(QString::fromUtf8(enable ? AFTER_JOB_STATUS_TEXT : OWN_SCAN_STATUS_TEXT));
  if (!own_scan_timer_->isActive()) own_scan_timer_->start(options_.own_pass_every_ms);
  refresh();
}

void LiveFrame::panel_pass(const ops::DiscoveredDevices& found) {
  // A panel pass stops the tab's own passes only while no job runs; during a job, panel passes are
  // taken alongside them.
  if (!job_running_ && own_scan_timer_->isActive()) {
    own_scan_timer_->stop();
    paused_since_.reset();
    scan_label_->clear();
  }
  take_pass(found);
}

void LiveFrame::own_pass() {
  // Only one own pass at a time; timer ticks while one is running are skipped.
  if (own_pass_running_) return;
  std::optional<qfa::Future<ops::DiscoveredDevices>> pass;
  try {
    // try_submit can give no future; a thrown error is logged and treated the same way.
    pass = assets_.ble_work_executor().try_submit(
        "static_scan_devices", [seconds = options_.own_pass_s](qfa::BleBlueGigaClient& client) {
          return ops::scan_pass(client, seconds);
        });
  } catch (const std::exception& e) {
    qfa::log::root()->warn("live: no pass: {}", e.what());
  }
  if (!pass) {
    // The pause time is recorded only on the first refused pass, so rows heard before it keep
    // showing the paused text until a pass succeeds.
    if (!paused_since_) {
      paused_since_ = options_.now();
      scan_label_->setText(QString::fromUtf8(PAUSED_STATUS_TEXT));
      refresh();
    }
    return;
  }
  // Cleared again in both continuations, each of which first checks that the tab still exists.
  own_pass_running_ = true;
  const QPointer<LiveFrame> frame(this);
  assets_.gui_manager.future_then(
      *pass,
      [frame](const ops::DiscoveredDevices& found) {
        if (!frame) return;
        frame->own_pass_running_ = false;
        frame->last_pass_failure_.clear();
        // A successful pass ends the pause, and the label goes back to the text that fits whether
        // a job runs.
        if (frame->paused_since_) {
          frame->paused_since_.reset();
          frame->scan_label_->setText(
              QString::fromUtf8(frame->job_running_ ? OWN_SCAN_STATUS_TEXT : AFTER_JOB_STATUS_TEXT));
        }
        frame->take_pass(found);
      },
      [frame](const std::exception_ptr& error) {
        if (!frame) return;
        frame->own_pass_running_ = false;
        // Said once per kind of failure: a pulled dongle fails every pass.
        const auto text = qfa::error_text(error);
        if (text != frame->last_pass_failure_) qfa::log::root()->warn("live: a pass failed: {}", text);
        frame->last_pass_failure_ = text;
      });
}

void LiveFrame::take_pass(const ops::DiscoveredDevices& found) {
  // One timestamp is shared by every reading of the pass.
  const double now = options_.now();
  std::vector<ops::MonitorReading> readings;
  readings.reserve(found.devices.size());
  for (const auto& device : found.devices) readings.push_back(ops::reading_from(*device, now));
  take(readings);
}

void LiveFrame::take(const std::vector<ops::MonitorReading>& readings) {
  for (const auto& reading : readings) {
    // add returns the alert changes this reading caused; fired ones are logged as warnings, the
    // others as info.
    for (const auto& change : monitor_.add(reading)) {
      const auto text = ops::alert_text(change, monitor_.thresholds());
      if (change.fired) qfa::log::root()->warn("live: {}", text);
      else qfa::log::root()->info("live: {}", text);
    }
    // Lines are only buffered here; the flush timer and flush_record push them to disk.
    if (record_.is_open()) record_ << ops::reading_csv_line(reading) << "\n";
  }
  refresh();
}

void LiveFrame::thresholds_edited() {
  // Braced in field order: above, below, hold.
  ops::AlertThresholds t{above_box_->value(), below_box_->value(), hold_box_->value()};
  if (!(t.below_c < t.above_c)) {
    // Keep the last sound pair; the boxes show it again.
    const auto& kept = monitor_.thresholds();
    // Signals are blocked so that restoring the values does not call this method again.
    const QSignalBlocker a(above_box_), b(below_box_);
    above_box_->setValue(kept.above_c);
    below_box_->setValue(kept.below_c);
    return;
  }
  monitor_.set_thresholds(t);
  save_live_thresholds(*settings_, t);
}

void LiveFrame::set_recording(bool on) {
  // Switching off keeps record_path_, so switching on again appends to the same file.
  if (!on) {
    flush_record();
    record_.close();
    flush_timer_->stop();
    return;
  }
  if (record_path_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.save_folder, ec);
    // A new session claims its own file, truncates it and writes the header only if the open
    // succeeded.
    record_path_ = claim_session_file(options_.save_folder, session_stamp(options_.now()).toStdString());
    if (!record_path_.empty()) record_.open(record_path_, std::ios::out | std::ios::trunc);
    if (record_) record_ << ops::reading_csv_header() << "\n";
  } else {
    // The same session goes on in the same file.
    record_.open(record_path_, std::ios::out | std::ios::app);
  }
  // On failure the box is unchecked with its signals blocked, so set_recording is not called again
  // for the uncheck.
  if (!record_.is_open() || !record_) {
    const auto where = record_path_.empty() ? options_.save_folder : record_path_;
    record_label_->setText(QStringLiteral("Cannot write %1").arg(QString::fromStdString(where.string())));
    qfa::log::root()->error("live: cannot write {}", where.string());
    const QSignalBlocker block(record_box_);
    record_box_->setChecked(false);
    record_.close();
    return;
  }
  // The header, or the reopened file, reaches disk at once.
  record_.flush();
  record_label_->setText(QStringLiteral("Recording to %1").arg(QString::fromStdString(record_path_.string())));
  flush_timer_->start(FLUSH_MS);
}

void LiveFrame::flush_record() {
  if (!record_.is_open()) return;
  record_.flush();
  // A failed write stops recording the same way a failed open does, with the box unchecked without
  // re-entering set_recording.
  if (!record_) {
    qfa::log::root()->error("live: writing {} failed", record_path_.string());
    record_label_->setText(QStringLiteral("Writing %1 failed").arg(QString::fromStdString(record_path_.string())));
    record_.close();
    flush_timer_->stop();
    const QSignalBlocker block(record_box_);
    record_box_->setChecked(false);
  }
}

QString LiveFrame::title() const {
  const int firing = monitor_.firing_count();
  // With alerts firing, the count is added in brackets, e.g. two firing sensors give the label
  // followed by " (2)".
  return firing == 0 ? QString::fromUtf8(LIVE_TAB_LABEL)
                     : QStringLiteral("%1 (%2)").arg(QString::fromUtf8(LIVE_TAB_LABEL)).arg(firing);
}

void LiveFrame::update_title() {
  // Walks up the parents to the first QTabWidget, since the page need not be its direct child, and
  // stops there whether or not the tab is found.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      const int index = tabs->indexOf(this);
      if (index >= 0) tabs->setTabText(index, title());
      return;
    }
  }
}

void LiveFrame::refresh() {
  const double now = options_.now();
  // order holds sensor addresses in display order.
  const auto order = sort_box_->currentIndex() == 1 ? monitor_.by_name() : monitor_.by_temperature();
  // Selection follows the sensor, not the row.
  std::set<QString> selected;
  for (const auto& index : table_->selectionModel()->selectedRows())
    selected.insert(table_->item(index.row(), ADDRESS)->text());
  // Compared before setRowCount changes the count.
  const bool grown = static_cast<int>(order.size()) > table_->rowCount();
  table_->setRowCount(static_cast<int>(order.size()));
  int row = 0;
  for (const auto& address : order) {
    const auto& sensor = *monitor_.sensor(address);
    const auto& r = sensor.last;
    // Cells in column order; the age cell shows the paused text for readings no newer than the
    // start of the pause, and the last cell is left for the sparkline icon.
    const QString cells[COLUMNS] = {
        QString::fromStdString(r.name),
        QString::fromStdString(r.address),
        QString::fromUtf8(ops::status_name(r.state).data(), static_cast<int>(ops::status_name(r.state).size())),
        QString::fromStdString(ops::core_temp_text(r)),
        QString::number(r.quality),
        r.rssi ? QStringLiteral("%1 dBm").arg(*r.rssi) : QString(),
        paused_since_ && r.time_s <= *paused_since_
            ? QString::fromUtf8(PAUSED_ROW_TEXT)
            : QString::number(static_cast<int>(sensor.seconds_since_heard(now))),
        QString()};
    // An invalid colour, meaning no alert, gives the default brush.
    QColor background;
    if (sensor.alert) background = *sensor.alert == ops::AlertSide::Above ? ABOVE_COLOR : BELOW_COLOR;
    const bool stale = sensor.stale(now);
    for (int c = 0; c < COLUMNS; ++c) {
      auto* item = table_->item(row, c);
      if (!item) {
        item = new QTableWidgetItem;
        table_->setItem(row, c, item);
      }
      item->setText(cells[c]);
      item->setBackground(background.isValid() ? QBrush(background) : QBrush());
      item->setForeground(stale ? QBrush(STALE_COLOR) : QBrush());
      if (c == SPARKLINE) {
        const double newest = sensor.recent.empty() ? -1.0 : sensor.recent.back().time_s;
        // The cache for each address keeps the time of the newest point with its icon, and the
        // icon is redrawn only when that time changes; -1 stands for an empty history.
        auto& cached = sparklines_[address];
        if (cached.first != newest || cached.second.isNull()) cached = {newest, QIcon(sparkline(sensor.recent))};
        item->setIcon(cached.second);
      }
    }
    if (stale) table_->item(row, AGE)->setToolTip(QStringLiteral("Not heard for %1 s").arg(static_cast<int>(ops::STALE_AFTER_S)));
    ++row;
  }
  // Columns are fitted only when rows were added, not on every refresh.
  if (grown) table_->resizeColumnsToContents();
  {
    // Signals are blocked so that reselecting row by row does not rebuild the plots each time;
    // update_plots runs once afterwards.
    const QSignalBlocker block(table_);
    table_->clearSelection();
    for (int i = 0; i < table_->rowCount(); ++i) {
      if (selected.contains(table_->item(i, ADDRESS)->text()))
        table_->selectionModel()->select(table_->model()->index(i, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  update_plots();
  update_title();
}

void LiveFrame::update_plots() {
  std::vector<std::string> addresses;
  for (int row = 0; row < table_->rowCount() && addresses.size() < MAX_PLOTS; ++row) {
    if (table_->selectionModel()->isRowSelected(row, {}))
      addresses.push_back(table_->item(row, ADDRESS)->text().toStdString());
  }
  // Plot widgets are deleted or created to match the number of selected sensors.
  while (plots_.size() > addresses.size()) {
    delete plots_.back();
    plots_.pop_back();
  }
  while (plots_.size() < addresses.size()) {
    auto* plot = new SignalPlot(ops::Signal::CoreTemperature, plot_axis_, plots_box_);
    plots_box_->layout()->addWidget(plot);
    plots_.push_back(plot);
  }
  double first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto* sensor = monitor_.sensor(addresses[i]);
    // Builds an in-memory recording from the session points in microseconds and milli-degrees:
    // 37.25 °C at 1000.5 s becomes 37250 at 1000500000.
    auto file = std::make_shared<ops::RecordingFile>();
    file->path = sensor->last.name + " " + sensor->last.address;
    file->column_names = {"cbt [mC]"};
    file->columns.resize(1);
    for (const auto& point : sensor->session.points()) {
      file->time_us.push_back(static_cast<std::int64_t>(point.time_s * 1e6));
      file->columns[0].push_back(point.core_c * 1000.0);
    }
    if (!file->time_us.empty()) {
      first = any ? std::min(first, static_cast<double>(file->time_us.front())) : file->time_us.front();
      last = any ? std::max(last, static_cast<double>(file->time_us.back())) : file->time_us.back();
      any = true;
    }
    plots_[i]->set_model(ops::make_plot_model(std::move(file)));
    plots_[i]->setToolTip(QString::fromStdString(sensor->last.name + " " + sensor->last.address));
    // Only the bottom plot shows time labels.
    plots_[i]->set_time_labels(i + 1 == addresses.size());
  }
  if (any) {
    // The shared axis spans from the earliest to the latest point of all plots, at least one
    // second (1e6 µs) wide, so a single point still has a range.
    plot_axis_->set_limits(first, std::max(last, first + 1e6));
    plot_axis_->reset();
  }
}

}  // namespace device_gui::ui
