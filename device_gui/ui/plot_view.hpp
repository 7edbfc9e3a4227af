// The data viewer: a recording file (Download or Record tab) shown as
// stacked plots of core temperature, skin temperature, heart rate, heat flux
// and battery over one shared time axis in the recording's local time (the
// offset of its header), with the file's integrity report beside them.
//
// Drawing: each plot is our own QPainter widget. A redraw decimates the
// visible samples to the pixels on screen (`ops::SeriesDecimator` over the
// file's `ops::PlotModel`), so a 30-day file costs a few thousand points per
// plot whatever its length. Two samples further apart than twice the median
// interval, and missing values, break the line: gaps are drawn as gaps.
//
// Interaction: the mouse wheel zooms the time axis around the mouse, a drag
// pans it; every plot follows because they share one `TimeAxis`. Moving the
// mouse shows a cursor line on every plot and a readout of the values at
// that time. Double click (or "Reset zoom") shows the whole recording.
// "Open file...", "Export PNG..." and "Export SVG..." are on the tool bar;
// an export renders the plots (not the report) at their size on screen.
//
// Threads: widgets on the GUI thread only. A file is read on a thread of its
// own (`open_file`), with the progress in the status bar; the result is
// handed over through a poll on the GUI thread, and closing the window
// cancels the read and waits for that thread. The decimation and the model
// behind the plots are in `ops/plot_model`.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/plot_model.hpp"
#include "device_gui/ops/recording_file.hpp"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QTimer;
class QAction;
class QPainter;

namespace device_gui::ui {

// ------------------------------------------------------------- widgets

// The shared time axis: the visible range in UTC microseconds, and the
// limits of the recording.
class TimeAxis : public QObject {
  Q_OBJECT
 public:
  explicit TimeAxis(QObject* parent = nullptr) : QObject(parent) {}
  double t0() const { return t0_; }
  double t1() const { return t1_; }
  void set_limits(double first_us, double last_us);
  // A range wider than the recording shows all of it; any other may run
  // past either end of the recording by up to half its width.
  void set_range(double t0_us, double t1_us);
  void reset() { set_range(first_, last_); }
  // Zooms by `factor` (< 1 zooms in) keeping `anchor_us` in place.
  void zoom(double factor, double anchor_us);
  // Moves the range by `delta_us` (also when it shows the whole
  // recording), within the same bounds as `set_range`.
  void pan(double delta_us);
  // The cursor time (NaN: none).
  double cursor() const { return cursor_; }
  void set_cursor(double t_us);
  double first() const { return first_; }
  double last() const { return last_; }

 Q_SIGNALS:
  void range_changed();
  void cursor_changed();

 private:
  void place(double t0_us, double span_us);

  double first_ = 0, last_ = 1, t0_ = 0, t1_ = 1;
  double cursor_ = std::numeric_limits<double>::quiet_NaN();
};

// One plot of the stack.
class SignalPlot : public QWidget {
  Q_OBJECT
 public:
  static constexpr int LEFT_MARGIN = 64;
  static constexpr int RIGHT_MARGIN = 12;

  SignalPlot(ops::Signal signal, TimeAxis* axis, QWidget* parent = nullptr);
  void set_model(std::shared_ptr<const ops::PlotModel> model);
  // Whether this plot draws the time labels under it (the bottom one).
  void set_time_labels(bool on);

  ops::Signal signal() const { return signal_; }
  bool has_data() const { return decimator_ != nullptr; }
  // The plot area inside the widget.
  QRect plot_area() const;
  // Points drawn by the last paint (after decimation), and the visible
  // range it was drawn for.
  std::size_t drawn_points() const { return drawn_points_; }
  std::pair<double, double> drawn_range() const { return drawn_range_; }
  // The value shown by the readout at the cursor, in display units.
  std::optional<double> value_at(double t_us) const;
  QString unit() const;
  // Paints into any device (screen, image, SVG) at `size`; `for_export`
  // draws the lines wider and smoother (slower).
  void paint_to(QPainter& painter, const QSize& size, bool for_export = false);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  double time_at(double x) const;

  ops::Signal signal_;
  TimeAxis* axis_;
  std::shared_ptr<const ops::PlotModel> model_;
  std::optional<ops::SignalColumn> column_;
  std::unique_ptr<ops::SeriesDecimator> decimator_;
  bool time_labels_ = false;
  std::optional<QPoint> drag_from_;
  double drag_t0_ = 0;
  std::size_t drawn_points_ = 0;
  std::pair<double, double> drawn_range_{0, 0};
};

// The viewer window.
class PlotViewWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit PlotViewWindow(QWidget* parent = nullptr);
  ~PlotViewWindow() override;

  // Reads `path` on a thread of its own and shows it when done. A file that
  // cannot be shown says so in a message box in this window (window-modal,
  // it does not block the caller), in the report pane and the status bar,
  // and by `file_failed`.
  void open_file(const QString& path);
  // Shows a file already read (tests, benchmarks).
  void show_file(std::shared_ptr<const ops::RecordingFile> file);

  // True while a file is being read.
  bool loading() const { return loader_.joinable(); }
  // The last error text ("" when the last open succeeded).
  QString last_error() const { return last_error_; }
  // The message box of the last file that could not be shown, while open.
  QWidget* error_box() const { return error_box_; }
  const std::vector<SignalPlot*>& plots() const { return plots_; }
  TimeAxis* axis() const { return axis_; }
  QString readout_text() const;
  QString report_text() const;
  std::shared_ptr<const ops::PlotModel> model() const { return model_; }

  // The plots as one picture at their on-screen size (`scale` 2 for a
  // sharper PNG). False with the reason in `error` when writing fails.
  QImage render_image(double scale = 1.0) const;
  bool export_png(const QString& path, QString* error = nullptr) const;
  bool export_svg(const QString& path, QString* error = nullptr) const;

 Q_SIGNALS:
  // A file read by `open_file` is shown.
  void file_shown(const QString& path);
  // A file read by `open_file` could not be shown: "Cannot show <path>:
  // <Kind>: <text>", the text of the message box.
  void file_failed(const QString& path, const QString& message);

 private:
  void poll_loader();
  void finish_loading();
  void cancel_loading();
  void apply_model(std::shared_ptr<const ops::PlotModel> model);
  void paint_export(QPainter& painter, const QSize& size);
  void update_readout();
  void choose_file();
  void choose_export(bool svg);

  struct LoadState {
    std::string path;
    std::atomic<double> fraction{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::shared_ptr<const ops::PlotModel> model;
    std::string error;
  };

  TimeAxis* axis_ = nullptr;
  QWidget* plots_box_ = nullptr;
  std::vector<SignalPlot*> plots_;
  QLabel* readout_ = nullptr;
  QPlainTextEdit* report_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* poll_ = nullptr;
  QAction* export_png_ = nullptr;
  QAction* export_svg_ = nullptr;
  std::shared_ptr<const ops::PlotModel> model_;
  std::shared_ptr<LoadState> load_;
  std::thread loader_;
  QString last_error_;
  QPointer<QWidget> error_box_;
};

// Opens one viewer window per path (deleted when closed); returns them.
std::vector<PlotViewWindow*> open_viewer_windows(const QStringList& paths, QWidget* parent = nullptr);

// `velmora --view FILE...`: one window per file, then the GUI event loop
// until every window is closed or `stop_requested` (polled on the GUI
// thread) turns true, which closes them. Every file that cannot be shown
// also gets its box's line on standard error ("velmora: Cannot show ...").
// Returns 0 when a file was shown or is still being read, 2 when none of
// the files could be shown. Needs the QApplication; GUI thread only.
int run_viewer(const QStringList& paths, const std::function<bool()>& stop_requested);

}  // namespace device_gui::ui
